#!/usr/bin/env bash
# Builds the package's web site with pkgdown into docs/ (never committed) and
# checks it in headless Chromium: every reference page and article renders,
# no example or chunk printed an error, every plot is there, and no link is
# broken. Uses the Kestrova installed where R finds it (tools/install.sh, or
# R_LIBS); examples and chunks run on 2 threads.
#
#   bash tools/site.sh              build and check
#   bash tools/site.sh --check      check the site already in docs/
#
# Screenshots of the home page and of an article go to $KESTROVA_SCREENS
# when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."

chromium=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)
if [ -z "$chromium" ]; then
    echo "the site check needs Chromium: run tools/install-deps.sh as root, or apt-get install chromium" >&2
    exit 1
fi

if [ "${1:-}" != "--check" ]; then
    echo "building the site with pkgdown into docs/ ..."
    log=$(mktemp -t kestrova-site.XXXXXX)
    OMP_THREAD_LIMIT=2 Rscript -e '
        options(Kestrova.threads = 2, Kestrova.progress = FALSE, bigmemory.typecast.warning = FALSE)
        # downlit links a package that is not installed (future.batchtools,
        # leaps, ...) by reading a package repository'"'"'s index over the
        # network; the site is built offline, and such a name stays plain text.
        options(repos = character())
        downlit <- asNamespace("downlit")
        unlockBinding("CRAN_urls", downlit)
        assign("CRAN_urls", function() data.frame(Package = character(), URL = character()), downlit)
        pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE, devel = FALSE)' \
        >"$log" 2>&1 || {
        tail -n 40 "$log" >&2
        echo "pkgdown could not build the site (the whole log is $log)" >&2
        exit 1
    }
    rm -f "$log"
fi

KESTROVA_CHROMIUM="$chromium" Rscript tools/site_check.R docs
