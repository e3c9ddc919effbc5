#!/bin/sh
# Builds Kestrova with the undefined-behaviour sanitizer and runs every test
# under it. Any undefined behaviour (signed overflow
# in the element types' wrap-around arithmetic, misaligned or out-of-bounds
# access, ...) aborts the run, so the script fails.
#
# Usage: tools/sanitize.sh   (from anywhere; the worktree is not written to)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Build from a copy, so that no instrumented object is left in src/ for a
# later ordinary build to pick up.
mkdir "$work/Kestrova" "$work/lib"
(cd "$root" && tar --exclude='*.o' --exclude='*.so' --exclude=.git -cf - .) | (cd "$work/Kestrova" && tar -xf -)

cat > "$work/Makevars" <<'FLAGS'
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=undefined -fno-sanitize-recover=all
LDFLAGS = -fsanitize=undefined
FLAGS

R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j8 \
    R CMD INSTALL --no-test-load -l "$work/lib" "$work/Kestrova" >"$work/install.log" 2>&1 || {
    grep -v Wignored-attributes "$work/install.log" | tail -n 40 >&2
    exit 1
}

# R itself is not built with the sanitizer, so its runtime is loaded first.
LD_PRELOAD=$(g++ -print-file-name=libubsan.so) \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
    Rscript "$root/tools/run-tests.R" "$root/tests/testthat"
echo "sanitizer run passed"
