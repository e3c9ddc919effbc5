#!/bin/sh
# Builds Kestrova with the address and undefined-behaviour sanitizers and
# runs every test under them. Any undefined behaviour (signed overflow in the
# element types' wrap-around arithmetic, misaligned access, ...) and any
# out-of-bounds or use-after-free access to memory aborts the run, so the
# script fails. The child R processes of the tests inherit the preloaded
# runtimes, so the cases run there are checked too; so do the worker
# processes in which tools/run-tests.R runs the files, several at once.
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

# CXXFLAGS for the native callers that the tests compile: Eigen aligns its
# own allocations under ASan, so a caller built without it would free the
# library's buffers as plain malloc() blocks. The tests see the same flags
# through R_MAKEVARS_USER below.
cat > "$work/Makevars" <<'FLAGS'
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
LDFLAGS = -fsanitize=address,undefined
FLAGS

R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j8 \
    R CMD INSTALL --no-test-load -l "$work/lib" "$work/Kestrova" >"$work/install.log" 2>&1 || {
    grep -v Wignored-attributes "$work/install.log" | tail -n 40 >&2
    exit 1
}

# R itself is not built with the sanitizers, so their runtimes are loaded
# first, ASan's ahead of UBSan's. R frees nothing at exit, so leaks are not
# looked for; and since R's own binary is not instrumented, ASan must not
# insist on coming first in the link order of every program.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
R_MAKEVARS_USER="$work/Makevars" \
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
    Rscript "$root/tools/run-tests.R" "$root/tests/testthat"
echo "sanitizer run passed (address and undefined behaviour)"
