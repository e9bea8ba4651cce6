#!/usr/bin/env bash
# The 32-bit Windows build, checked under Wine: builds velmora.exe (GUI
# subsystem), its console twin velmora.com and the engine tests with
# mingw-w64; checks both programs' subsystems in their PE headers; runs the
# tests; checks that both programs print what the Linux build prints for the
# command-line uses, with the same exit codes, and that cmd.exe finds the
# twin for `velmora`; renders the piece with `velmora.exe --wav` and compares
# it byte for byte with the Linux build's render; plays velmora.exe through
# Wine's PulseAudio driver into a null sink of a private server and compares
# the recording with the render (the RecordedPlayback test of the Linux
# player tests); and starts the windowed program under Xvfb: its window must
# appear and a real Escape key must end it with exit code 0.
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
host_targets=(--target velmora --target velmora_player_tests)
grep -q '^velmora-datac:' build/Makefile 2>/dev/null && host_targets+=(--target velmora-datac)
cmake --build build -j"$jobs" "${host_targets[@]}"

echo "== Windows build (mingw-w64 i686)"
host_tool=()
[ -x build/velmora-datac ] && host_tool=(-DVELMORA_HOST_TOOL="$root/build/velmora-datac")
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release "${host_tool[@]}" > /dev/null
cmake --build build-win -j"$jobs" --target velmora velmora_console velmora_tests

echo "== PE subsystems"
# The Subsystem field of a PE image's optional header: 2 for the GUI
# subsystem, 3 for the console.
pe_subsystem() {
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  [ "$(od -An -tx1 -j"$header" -N4 "$1" | tr -d ' ')" = 50450000 ] || { echo "not a PE image"; return; }
  od -An -tu2 -j$((header + 24 + 68)) -N2 "$1" | tr -d ' '
}
for check in "velmora.exe 2" "velmora.com 3"; do
  set -- $check
  found=$(pe_subsystem "build-win/$1")
  if [ "$found" != "$2" ]; then
    echo "FAIL: build-win/$1 has subsystem $found, not $2" >&2
    exit 1
  fi
  echo "$1: subsystem $found"
done

echo "== Wine prefix"
start=$(date +%s)
wineboot --init > /dev/null 2>&1 || true
wineserver -w
echo "ready in $(seconds_since "$start") s"

echo "== Engine tests under Wine"
(cd build-win && wine tests/velmora_tests.exe --gtest_brief=1)

echo "== Command-line uses: velmora.exe and velmora.com against the Linux build"
# Under Wine both programs write to the standard handles they inherit from
# this shell, GUI subsystem or not; what a Windows console shows is the
# README's matter. Checked here: the same messages, the same exit codes.
console_dir=build-win/console-check
rm -rf "$console_dir" && mkdir -p "$console_dir"
run_case() {  # run_case NAME PROGRAM... : stdout, stderr (without CRs) and the exit code
  local name=$1 status=0
  shift
  "$@" > "$console_dir/$name.out" 2> "$console_dir/$name.err" < /dev/null || status=$?
  sed -i 's/\r$//' "$console_dir/$name.out" "$console_dir/$name.err"
  echo "$status" > "$console_dir/$name.status"
}
console_cases=(
  "0|--version"
  "0|--help"
  "1|--patch no-such.patch --song no-such.song"
  "nonzero|--patch no-such.patch"
  "nonzero|--no-such-option"
)
start=$(date +%s)
for i in "${!console_cases[@]}"; do
  expected=${console_cases[$i]%%|*}
  read -r -a arguments <<< "${console_cases[$i]#*|}"
  run_case "$i-linux" build/velmora "${arguments[@]}"
  for program in velmora.exe velmora.com; do
    run_case "$i-$program" wine "build-win/$program" "${arguments[@]}"
    for part in out err status; do
      if ! cmp -s "$console_dir/$i-linux.$part" "$console_dir/$i-$program.$part"; then
        echo "FAIL: $program ${arguments[*]}: its $part differs from the Linux build's" >&2
        diff "$console_dir/$i-linux.$part" "$console_dir/$i-$program.$part" >&2 || true
        exit 1
      fi
    done
  done
  status=$(cat "$console_dir/$i-linux.status")
  if { [ "$expected" = nonzero ] && [ "$status" = 0 ]; } || { [ "$expected" != nonzero ] && [ "$status" != "$expected" ]; }; then
    echo "FAIL: velmora ${arguments[*]} ended with $status, expected $expected" >&2
    exit 1
  fi
  echo "${arguments[*]}: exit code $status, $(wc -l < "$console_dir/$i-linux.out") + $(wc -l < "$console_dir/$i-linux.err") lines, the same from all three"
done
echo "$(( ${#console_cases[@]} * 2 )) Wine runs in $(seconds_since "$start") s"
# cmd.exe looks for `velmora` as velmora.com before velmora.exe, waits for a
# console program and passes its exit code on. The velmora.exe beside the
# twin here is an empty file, which could not run: the output shows which
# one cmd started.
mkdir -p "$console_dir/lookup"
cp build-win/velmora.com "$console_dir/lookup/"
: > "$console_dir/lookup/velmora.exe"
status=0
lookup=$(cd "$console_dir/lookup" && wine cmd /c velmora --version 2>&1 | tr -d '\r') || status=$?
if [ "$lookup" != "$(cat "$console_dir/0-linux.out")" ] || [ "$status" != 0 ]; then
  echo "FAIL: cmd /c velmora --version printed \"$lookup\" (status $status), not velmora.com's version line" >&2
  exit 1
fi
status=0
(cd "$console_dir/lookup" && wine cmd /c velmora --patch no-such.patch --song no-such.song > /dev/null 2>&1) || status=$?
if [ "$status" != 1 ]; then
  echo "FAIL: cmd /c velmora with a missing file ended with $status, not 1" >&2
  exit 1
fi
echo "cmd /c velmora runs velmora.com and returns its exit code"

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

echo "== A virtual display (Xvfb) for the last two stages"
# The earlier stages ran Wine without a display; a wineserver (and its
# desktop process) still alive from them would create windows without one.
wineserver -k 2>/dev/null || true
wineserver -w
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2> /dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3 || true
export DISPLAY=":$display"

echo "== velmora.exe heard: Wine's PulseAudio driver into a null sink, recorded and compared with the render"
# On the display, with a wineserver and Wine's desktop already running (a
# first program brings them up), so that the time to the first sound is
# closer to the program's own: Wine's cold start, or a window it fails to
# create without a display, takes seconds on a busy machine.
wineserver -p
wine build-win/velmora.exe --version > /dev/null
VELMORA_WINE_PLAYER="$root/build-win/velmora.exe" build/tests/velmora_player_tests \
  --gtest_filter='RecordedPlayback.WindowsPlayer*' --gtest_brief=0 2>&1 | tee build-win/recorded.log
grep -q '^\[  PASSED  \] 1 test' build-win/recorded.log || { echo "FAIL: the recorded playback under Wine" >&2; exit 1; }
wineserver -k 2>/dev/null || true
wineserver -w

echo "== Windowed program under Xvfb + Wine"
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
