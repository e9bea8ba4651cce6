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
# What the text cannot say, for the unusual seed: bit 7 on every descriptor,
# and bytes after the patch's last word and after the song's last stream.
unusual() {  # patch song
  python3 - "$@" <<'PY'
import struct, sys
patch = bytearray(open(sys.argv[1], 'rb').read())
mono = struct.unpack_from('<I', patch, 4)[0]
w = 0
while w < mono:
    d = struct.unpack_from('<H', patch, 16 + 2 * w)[0]
    struct.pack_into('<H', patch, 16 + 2 * w, d | 0x80)
    w += 1 + ((d >> 8) & 0x7F)
open(sys.argv[1], 'wb').write(patch + b'\x5a\xa5')
open(sys.argv[2], 'ab').write(b'\x01\x02\x03')
PY
}
cp "$work/early.song" "$work/unusual.song"
for patch in data/piece.patch $seeds/modules.patch $seeds/tiny.patch $seeds/unusual.patch; do
  name=$(basename "$patch" .patch)
  "$tool" patch build "$patch" -o "$work/$name.bin"
  samples="$work/samples.bin"
  song="$work/early.song"
  [ "$name" = tiny ] && samples="$work/none.bin"
  [ "$name" = unusual ] && song="$work/unusual.song" && unusual "$work/$name.bin" "$song"
  join "$work/$name.bin" "$song" "$samples" "$out/seed-$name.bin"
done
ls -l $out
