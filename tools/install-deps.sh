#!/usr/bin/env bash
# Installs what Kestrova needs to build, test and benchmark that the machine
# lacks: Debian's r-cran-* packages where apt-get can install them, CRAN
# otherwise. Installs nothing that is already there.
set -euo pipefail

packages=(Rcpp RcppEigen bigmemory BH cli generics testthat roxygen2 broom tibble "$@")

missing() {
    Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])' "$@"
}

todo=$(missing "${packages[@]}")
if [ -n "$todo" ] && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    debs=()
    for p in $todo; do debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"); done
    apt-get update -qq >/dev/null 2>&1 || true
    available=()
    for d in "${debs[@]}"; do
        if apt-cache show "$d" >/dev/null 2>&1; then available+=("$d"); fi
    done
    if [ ${#available[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${available[@]}" >/dev/null
    fi
    todo=$(missing "${packages[@]}")
fi
if [ -n "$todo" ]; then
    echo "Installing from CRAN: $todo"
    Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org",
                                 Ncpus = min(8L, parallel::detectCores()))' $todo
fi
todo=$(missing "${packages[@]}")
if [ -n "$todo" ]; then
    echo "Could not install: $todo" >&2
    exit 1
fi
