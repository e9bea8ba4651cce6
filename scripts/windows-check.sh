#!/usr/bin/env bash
# The 32-bit Windows build, checked under Wine: builds velmora.exe and the
# engine tests with mingw-w64, runs the tests, renders the piece with
# `velmora.exe --wav` and compares it byte for byte with the Linux build's
# render, and starts the windowed program under Xvfb: its window must appear
# and a real Escape key must end it with exit code 0.
# Uses build/ (the Linux build; made here if missing) and build-win/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows
jobs=$(nproc)
root=$PWD
caption="velmora by mulk / tarnquist"

# A private Wine prefix, no Mono or Gecko installers, no debug chatter.
export WINEPREFIX=${VELMORA_WINEPREFIX:-$root/build-win/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export WINEARCH=win32
xvfb_pid=""
player_pid=""
cleanup() {
  [ -z "$player_pid" ] || kill "$player_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

seconds_since() { echo "$(( $(date +%s) - $1 ))"; }

echo "== Linux player (the reference render and the host data compiler)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
host_targets=(--target velmora)
grep -q '^velmora-datac:' build/Makefile 2>/dev/null && host_targets+=(--target velmora-datac)
cmake --build build -j"$jobs" "${host_targets[@]}"

echo "== Windows build (mingw-w64 i686)"
host_tool=()
[ -x build/velmora-datac ] && host_tool=(-DVELMORA_HOST_TOOL="$root/build/velmora-datac")
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release "${host_tool[@]}" > /dev/null
cmake --build build-win -j"$jobs" --target velmora velmora_tests

echo "== Wine prefix"
start=$(date +%s)
wineboot --init > /dev/null 2>&1 || true
wineserver -w
echo "ready in $(seconds_since "$start") s"

echo "== Engine tests under Wine"
(cd build-win && wine tests/velmora_tests.exe --gtest_brief=1)

echo "== Render: velmora --wav (Linux) against velmora.exe --wav (Wine)"
start=$(date +%s)
build/velmora --wav build/velmora-linux.wav
echo "Linux render: $(seconds_since "$start") s"
start=$(date +%s)
(cd build-win && wine velmora.exe --wav velmora-windows.wav)
echo "Wine render: $(seconds_since "$start") s"
if ! cmp build/velmora-linux.wav build-win/velmora-windows.wav; then
  echo "FAIL: the Windows render differs from the Linux render" >&2
  exit 1
fi
echo "identical: $(sha256sum < build-win/velmora-windows.wav | cut -c1-64)"

echo "== Windowed program under Xvfb + Wine"
# The earlier stages ran Wine without a display; a wineserver (and its
# desktop process) still alive from them would create windows without one.
wineserver -k 2>/dev/null || true
wineserver -w
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2> /dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3 || true
export DISPLAY=":$display"
wine build-win/velmora.exe > build-win/windowed.log 2>&1 &
player_pid=$!
window=""
for _ in $(seq 1 120); do
  window=$(xdotool search --name "^$caption\$" 2> /dev/null | head -n1) || true
  [ -n "$window" ] && break
  kill -0 "$player_pid" 2> /dev/null || break
  sleep 0.5
done
if [ -z "$window" ]; then
  echo "FAIL: no window captioned \"$caption\" appeared" >&2
  cat build-win/windowed.log >&2
  exit 1
fi
echo "window \"$(xdotool getwindowname "$window")\" is up"
# Escape is examined once start-up (five seconds of head start for the render
# thread) is over; a key pressed earlier may or may not be remembered, so the
# check presses it again until the program ends.
sleep 6
status=""
for _ in $(seq 1 10); do
  xdotool windowfocus --sync "$window" 2> /dev/null || true
  xdotool key Escape
  for _ in $(seq 1 20); do
    kill -0 "$player_pid" 2> /dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$player_pid" 2> /dev/null; then
    status=0
    wait "$player_pid" || status=$?
    player_pid=""
    break
  fi
done
if [ "$status" != "0" ]; then
  echo "FAIL: Escape did not end velmora.exe with exit code 0 (status: ${status:-still running})" >&2
  cat build-win/windowed.log >&2
  exit 1
fi
echo "Escape ended it with exit code 0"
grep -q "no audio device" build-win/windowed.log && echo "(no sound device under Wine: it ran silently)"
echo "Windows checks passed"
