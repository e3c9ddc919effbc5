#!/usr/bin/env bash
# Installs what Kestrova needs to build, test, document and benchmark that the
# machine lacks: Debian's r-cran-* / r-bioc-* packages where apt-get can
# install them, otherwise from the repositories R is configured with
# (getOption("repos")). Installs nothing that is already there.
set -euo pipefail

packages=(Rcpp RcppEigen bigmemory BH cli generics matrixStats MatrixGenerics
          testthat roxygen2 broom tibble knitr rmarkdown future data.table DBI
          RSQLite nanoparquet mirai future.mirai withr glmnet sandwich lmtest pkgdown xml2 fixest
          biglm "$@")

missing() {
    Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])' "$@"
}

# Debian's name for an R package: Bioconductor's live under r-bioc-, the
# rest under r-cran-.
debian_name() {
    case "$1" in
        MatrixGenerics|BiocGenerics|Biobase|S4Vectors|IRanges|DelayedArray|HDF5Array)
            echo "r-bioc-$(echo "$1" | tr '[:upper:]' '[:lower:]')" ;;
        *)
            echo "r-cran-$(echo "$1" | tr '[:upper:]' '[:lower:]')" ;;
    esac
}

todo=$(missing "${packages[@]}")
# The vignettes are rendered by rmarkdown through pandoc, which Debian
# packages apart from R.
if ! command -v pandoc >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc >/dev/null
fi
# The site check (tools/site.sh) renders the pages in headless Chromium,
# from Debian's package.
if ! command -v chromium >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null || true
fi
if [ -n "$todo" ] && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    available=()
    for p in $todo; do
        d=$(debian_name "$p")
        if apt-cache show "$d" >/dev/null 2>&1; then available+=("$d"); fi
    done
    if [ ${#available[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${available[@]}" >/dev/null
    fi
    todo=$(missing "${packages[@]}")
fi
if [ -n "$todo" ]; then
    echo "Installing from R's configured repositories: $todo"
    # The repositories are the user's to choose: R's own configuration
    # (Rprofile, R_PROFILE_USER, ...) says where packages come from.
    Rscript -e '
        repos <- getOption("repos")
        if (is.null(repos) || !length(repos) || any(repos == "@CRAN@"))
            stop("no package repository is configured: set one with options(repos = ...) ",
                 "in your .Rprofile, then run this again", call. = FALSE)
        install.packages(commandArgs(TRUE), repos = repos,
                         Ncpus = min(8L, parallel::detectCores()))' $todo
fi
todo=$(missing "${packages[@]}")
if [ -n "$todo" ]; then
    echo "Could not install: $todo" >&2
    exit 1
fi
if ! command -v pandoc >/dev/null 2>&1; then
    echo "pandoc is missing: the vignettes cannot be built without it" >&2
    exit 1
fi
