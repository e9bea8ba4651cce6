#!/usr/bin/env bash
# Draws the spectrogram of the whole built-in piece into docs/the-piece.png.
# Usage: scripts/draw-spectrogram.sh [WAV]   (default build/piece.wav, rendered
# here with `velmora --wav` when it does not exist yet).
set -euo pipefail
cd "$(dirname "$0")/.."
wav=${1:-build/piece.wav}
if [ ! -f "$wav" ]; then
  cmake --build build -j2 --target velmora >/dev/null
  build/velmora --wav "$wav"
fi
# Mono sum, 1,260 pixels for 315 s (4 px a second), 0-11 kHz on 257 rows,
# monochrome to keep the picture small.
sox "$wav" -n remix - rate 22050 spectrogram -x 1260 -y 257 -z 90 -m -t "velmora: 315 s, A minor, 128 bpm" \
  -c "bars 0-15 intro / 16 beat / 32 theme / 64 breakdown / 88 build / 104 climax / 136 outro" -o docs/the-piece.png
ls -l docs/the-piece.png
