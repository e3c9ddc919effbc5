#!/usr/bin/env bash
# The demo: installs Kestrova from this checkout, then fits a model on a
# file-backed big.matrix of a few GB (KESTROVA_DEMO_GB, default 2.5) built in
# the temporary directory, and compares it with lm() on a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript tools/demo.R "$@"
