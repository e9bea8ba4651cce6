#!/usr/bin/env bash
# velmora against Csound on one workload (bench/csound/): installs Debian's
# csound if missing, builds the renderer and the workload's writer, then runs
# both engines in turn, five runs each, and prints the medians and the ratio.
# Arguments go to bench/csound/side_by_side.py (--runs N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/install-deps.sh --bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target velmora-tool velmora_csound_workload >/dev/null
python3 bench/csound/side_by_side.py --build build "$@"
