#!/usr/bin/env bash
# Builds Kestrova from this checkout with its vignettes and installs it, with
# the dependencies it lacks.
#
# Where it installs: $KESTROVA_LIB when set; as root, R's site library (the
# first of .libPaths()); otherwise the user library, the first directory of
# R_LIBS_USER, created when missing. It prints the library it used.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/install-deps.sh
export MAKEFLAGS="-j$(nproc 2>/dev/null | awk '{print ($1 > 8 ? 8 : $1)}')"

if [ -n "${KESTROVA_LIB:-}" ]; then
    lib=$KESTROVA_LIB
elif [ "$(id -u)" = 0 ]; then
    lib=$(Rscript -e 'cat(.libPaths()[1])')
else
    lib=$(Rscript -e 'cat(strsplit(path.expand(Sys.getenv("R_LIBS_USER")), .Platform$path.sep)[[1]][1])')
fi
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)

work=$(mktemp -d -t kestrova-install.XXXXXX)
keep_log() {
    # The log outlives the build folder, so that the path printed stays valid.
    local log
    log=$(mktemp -t kestrova-install-log.XXXXXX)
    cat "$work"/*.log >"$log" 2>/dev/null || true
    tail -n 40 "$log" >&2
    echo "(the whole log is $log)" >&2
}
trap 'rm -rf "$work"' EXIT
# R CMD build installs the package in a temporary library to knit the
# vignettes, then packs them, built, into the tarball.
(cd "$work" && R CMD build --no-manual "$root" >build.log 2>&1) || {
    keep_log; echo "R CMD build failed: the vignettes could not be built" >&2; exit 1; }
(cd "$work" && R CMD INSTALL --no-multiarch -l "$lib" Kestrova_*.tar.gz >install.log 2>&1) || {
    keep_log; echo "R CMD INSTALL failed" >&2; exit 1; }
./cleanup
echo "Kestrova installed, with its vignettes, in $lib"
case ":$(Rscript -e 'cat(.libPaths(), sep = ":")'):" in
    *":$lib:"*) ;;
    *) echo "That library is not on R's search path: add it to R_LIBS (export R_LIBS=$lib)" ;;
esac
