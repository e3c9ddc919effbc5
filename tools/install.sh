#!/usr/bin/env bash
# Builds and installs Kestrova from this checkout, with its dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
export MAKEFLAGS="-j$(nproc 2>/dev/null | awk '{print ($1 > 8 ? 8 : $1)}')"
R CMD INSTALL --preclean --no-multiarch . >/tmp/kestrova-install.log 2>&1 || {
    tail -n 40 /tmp/kestrova-install.log >&2
    exit 1
}
./cleanup
