#!/usr/bin/env bash
# Remakes the renderer target's seeds in tests/fuzz/corpus/render from the
# patches and the score here (and the built-in piece's patch and samples):
# each seed is a patch, a song and sample records joined as render_input.h
# lays them out. Usage: tests/fuzz/seeds/make-render-seeds.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../../.."
tool=${1:-build}/velmora-tool
out=tests/fuzz/corpus/render
seeds=tests/fuzz/seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" song build $seeds/early.score -o "$work/early.song"
"$tool" samples build data/samples/*.wav --rate 2000 -o "$work/samples.bin"
printf '\0\0\0\0' > "$work/none.bin"
join() {  # patch song samples out
  python3 - "$@" <<'PY'
import struct, sys
patch, song, samples = (open(p, 'rb').read() for p in sys.argv[1:4])
open(sys.argv[4], 'wb').write(struct.pack('<II', len(patch), len(song)) + patch + song + samples)
PY
}
for patch in data/piece.patch $seeds/modules.patch $seeds/tiny.patch; do
  name=$(basename "$patch" .patch)
  "$tool" patch build "$patch" -o "$work/$name.bin"
  samples="$work/samples.bin"
  [ "$name" = tiny ] && samples="$work/none.bin"
  join "$work/$name.bin" "$work/early.song" "$samples" "$out/seed-$name.bin"
done
ls -l $out
