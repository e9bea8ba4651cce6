#!/usr/bin/env bash
# Renders the built-in piece from data/, measures it with `velmora-tool
# report` and writes the measured part of docs/the-piece.md (between its
# "measured" markers): the report's loudness picture and spectrogram
# (docs/the-piece-loudness.png, docs/the-piece.png), the shape targets read
# off the report's short-term curve, the report's table of the whole piece
# and its sections, and, from `report --channels` on the sources, each
# channel's loudness per section (docs/the-piece-channels.png) and the
# balance rules. Run it after every change to the sound (the channels take
# one render each, a few minutes in all); the report's JSON stays in
# build/piece-report.json and build/piece-channels.json.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j2 --target velmora velmora-tool >/dev/null
build/velmora --wav build/piece.wav
mkdir -p build/piece-plots
build/velmora-tool report build/piece.wav --score data/piece.score --patch data/piece.patch \
  --plots build/piece-plots --json -o build/piece-report.json
build/velmora-tool report --sources data --channels --plots build/piece-channel-plots --json \
  -o build/piece-channels.json
cp build/piece-plots/loudness.png docs/the-piece-loudness.png
cp build/piece-plots/spectrogram.png docs/the-piece.png
cp build/piece-channel-plots/channels.png docs/the-piece-channels.png
python3 scripts/piece_report_md.py build/piece-report.json data/piece.score docs/the-piece.md \
  the-piece-loudness.png the-piece.png build/piece-channels.json the-piece-channels.png
echo "docs/the-piece.md: measured part rewritten from build/piece-report.json and build/piece-channels.json"
