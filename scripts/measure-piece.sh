#!/usr/bin/env bash
# Renders the built-in piece with `velmora --wav` and measures it:
#   render time and peak resident memory (/usr/bin/time -v),
#   integrated loudness (ffmpeg's ebur128 filter; target -14..-9 LUFS),
#   share of samples at the output clip limit (target <= 0.1 %),
#   DC offset per channel (target < 0.001), left/right correlation (< 0.95),
#   the quietest 3-second window before the outro (target >= -50 dBFS RMS)
#   and where the last 3-second window above -50 dBFS ends.
# Usage: scripts/measure-piece.sh [WAV]   (default build/piece.wav; the WAV is
# kept for scripts/draw-spectrogram.sh). ffmpeg is installed here when missing; it
# is not part of the build's dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
wav=${1:-build/piece.wav}

if ! command -v ffmpeg >/dev/null; then
  echo "installing ffmpeg"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends ffmpeg
fi

if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j2 --target velmora >/dev/null

timing=$(mktemp)
trap 'rm -f "$timing"' EXIT
/usr/bin/time -v build/velmora --wav "$wav" 2>"$timing" >/dev/null
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$timing")
user=$(sed -n 's/.*User time (seconds): //p' "$timing")
rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$timing")
echo "render: wall $wall, user ${user} s, max resident $((rss / 1024)) MB ($rss kB)"
python3 - "$wall" <<'EOF'
import sys
parts = [float(p) for p in sys.argv[1].split(':')]
seconds = sum(p * 60 ** (len(parts) - 1 - i) for i, p in enumerate(parts))
print(f"render speed: {315.0 / seconds:.1f}x real time (target >= 30x: 315 s in <= 10.5 s)")
EOF

# ffmpeg may print more than one summary (an empty one for a filter graph it
# configured first); the last one covers the whole file.
loudness=$(ffmpeg -hide_banner -nostats -i "$wav" -filter_complex ebur128=peak=true -f null - 2>&1 |
  awk '/Summary:/ { text = "" } { text = text $0 "\n" } END { printf "%s", text }')
integrated=$(echo "$loudness" | sed -n 's/^ *I: *\(-\?[0-9.]*\) LUFS/\1/p' | head -1)
lra=$(echo "$loudness" | sed -n 's/^ *LRA: *\([0-9.]*\) LU/\1/p' | head -1)
truepeak=$(echo "$loudness" | sed -n 's/^ *Peak: *\(-\?[0-9.inf]*\) dBFS/\1/p' | head -1)
echo "integrated loudness: $integrated LUFS (target -14..-9), loudness range $lra LU, true peak $truepeak dBFS"

python3 - "$wav" <<'EOF'
import array, math, operator, sys, wave

OUTRO_START = 255.0     # bar 136 at 128 bpm: 136 * 4 * 60 / 128 seconds
CLIP_HIGH = 31742       # floor(0.96875 * 32767): the root Clip's limit as a sample
CLIP_LOW = -31743
WINDOW = 3.0            # seconds
HOP = 0.5               # seconds between window starts

w = wave.open(sys.argv[1])
rate, frames = w.getframerate(), w.getnframes()
data = array.array('h', w.readframes(frames))
if sys.byteorder != 'little':
    data.byteswap()
left, right = data[0::2], data[1::2]
n = len(left)

clipped = sum(1 for v in data if v >= CLIP_HIGH or v <= CLIP_LOW)
print(f"samples at the clip limit: {clipped} of {len(data)} = {100.0 * clipped / len(data):.4f} % (target <= 0.1 %)")

dc_left = sum(left) / n / 32768.0
dc_right = sum(right) / n / 32768.0
print(f"DC offset: left {dc_left:+.6f}, right {dc_right:+.6f} (target |DC| < 0.001)")

sl, sr = sum(left), sum(right)
sll = sum(map(operator.mul, left, left))
srr = sum(map(operator.mul, right, right))
slr = sum(map(operator.mul, left, right))
cov = slr - sl * sr / n
var_l, var_r = sll - sl * sl / n, srr - sr * sr / n
corr = cov / math.sqrt(var_l * var_r) if var_l > 0 and var_r > 0 else 1.0
print(f"left/right correlation: {corr:.4f} (target < 0.95)")

hop = int(HOP * rate)
energy = []
for start in range(0, n, hop):
    l, r = left[start:start + hop], right[start:start + hop]
    energy.append(sum(map(operator.mul, l, l)) + sum(map(operator.mul, r, r)))
per_window = int(WINDOW / HOP)
def window_db(i):
    e = sum(energy[i:i + per_window])
    count = 2 * min(per_window * hop, n - i * hop)
    rms = math.sqrt(e / count) / 32768.0 if count > 0 else 0.0
    return 20 * math.log10(rms) if rms > 0 else -200.0
windows = [(i * HOP, window_db(i)) for i in range(len(energy) - per_window + 1)]
before = [(t, db) for t, db in windows if t + WINDOW <= OUTRO_START]
t_min, db_min = min(before, key=lambda x: x[1])
print(f"quietest 3 s window before the outro ({OUTRO_START:.0f} s): {db_min:.1f} dBFS RMS at {t_min:.1f} s (target >= -50)")
loud = [t for t, db in windows if db >= -50.0]
print(f"last 3 s window at or above -50 dBFS RMS ends at {loud[-1] + WINDOW:.1f} s (of {n / rate:.1f} s)")
EOF
