#!/usr/bin/env bash
# Builds the player and plays the piece (Escape ends it). Arguments are passed
# on to velmora, e.g. scripts/play.sh --wav velmora.wav
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target velmora
exec build/velmora "$@"
