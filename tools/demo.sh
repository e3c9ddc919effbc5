#!/usr/bin/env bash
# The demo: a file-backed big.matrix of a million rows, fitted by both methods
# and by stats::lm.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript tools/demo.R "$@"
