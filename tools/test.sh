#!/usr/bin/env bash
# Every test: the R-level and native tests against the installed package,
# the same under the address and undefined-behaviour sanitizers, then R CMD
# build (which builds the vignettes), the check that the documentation's
# tables match their sources, the package's web site checked in a headless
# browser, and R CMD check of the built tarball.
#
# It installs Kestrova first with tools/install.sh: into KESTROVA_LIB when
# set, else the site library as root, else the user library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# NIST's reference data, where the workplace keeps them beside the checkout.
if [ -z "${KESTROVA_NIST_DIR:-}" ] && [ -f "$root/../shared/data/nist/certified.csv" ]; then
    export KESTROVA_NIST_DIR="$root/../shared/data/nist"
fi
bash tools/install.sh
# R CMD build (for the vignettes) and R CMD check each compile the package
# again, one file at a time unless told otherwise: most of their time.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null | awk '{print ($1 > 8 ? 8 : $1)}')}"
work=$(mktemp -d)
sanitizer=
# A stage that fails ends the run: the sanitizer run beside it goes too,
# with the processes it started.
stop_tree() { local c; for c in $(pgrep -P "$1" 2>/dev/null); do stop_tree "$c"; done; kill "$1" 2>/dev/null || true; }
trap '[ -n "$sanitizer" ] && stop_tree "$sanitizer"; rm -rf "$work"' EXIT

echo "== benchmark smoke run (seconds; the full run is Rscript bench/run.R)"
Rscript bench/run.R --smoke

# The sanitizer build and run touch nothing the other stages use (their own
# copy of the tree, their own library), so they run beside them, which takes
# a third off the whole; their log is shown when they end.
echo "== tests under the address and undefined-behaviour sanitizers (started beside the rest; log at the end)"
bash tools/sanitize.sh >"$work/sanitize.log" 2>&1 &
sanitizer=$!

echo "== tests"
Rscript tools/run-tests.R tests/testthat | tee "$work/tests.log"

echo "== R CMD build, with the vignettes"
(cd "$work" && R CMD build --no-manual "$root" >build.log 2>&1) || {
    cat "$work/build.log" >&2
    echo "R CMD build failed: a vignette that does not build fails the test command" >&2
    exit 1
}
# Listed first: grep -q stopping early would fail tar under pipefail.
built=$(tar -tzf "$work"/Kestrova_*.tar.gz)
for vignette in larger-than-memory accuracy; do
    grep -qx "Kestrova/inst/doc/$vignette.html" <<<"$built" || {
        echo "the built package lacks the vignette $vignette" >&2
        exit 1
    }
done

echo "== the documentation's tables against their sources (tools/doc_tables.R)"
Rscript tools/doc_tables.R --check

echo "== the web site, built by pkgdown and checked in headless Chromium"
bash tools/site.sh

echo "== R CMD check"
# R CMD check's folder is kept, outside the folder this script removes on
# exit, so that the log paths it prints can still be opened.
check=$(mktemp -d -t kestrova-check.XXXXXX)
cp "$work"/Kestrova_*.tar.gz "$check"/
(cd "$check" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual Kestrova_*.tar.gz >check.log 2>&1) || true
cat "$check/check.log"
echo "(R CMD check's folder, with its logs, is kept in $check)"
if grep -E -q '^Status: .*(ERROR|WARNING)' "$check/check.log" || ! grep -q '^Status:' "$check/check.log"; then
    tail -n 60 "$check"/Kestrova.Rcheck/00install.out 2>/dev/null | grep -v Wignored || true
    cat "$check"/Kestrova.Rcheck/tests/testthat.Rout.fail 2>/dev/null || true
    echo "R CMD check failed" >&2
    exit 1
fi
echo "== the sanitizer run"
status=0
wait "$sanitizer" || status=$?
sanitizer=
cat "$work/sanitize.log"
if [ "$status" != 0 ]; then
    echo "the sanitizer run failed" >&2
    exit 1
fi
# The count of the tests proper, last, for whoever reads the end of the log.
tail -n 1 "$work/tests.log"
