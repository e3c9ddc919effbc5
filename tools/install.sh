#!/usr/bin/env bash
# Builds and installs Kestrova from this checkout, with its dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
export MAKEFLAGS="-j$(nproc 2>/dev/null | awk '{print ($1 > 8 ? 8 : $1)}')"
log=$(mktemp -t kestrova-install.XXXXXX)
R CMD INSTALL --preclean --no-multiarch . >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "(the whole install log is $log)" >&2
    exit 1
}
rm -f "$log"
./cleanup
