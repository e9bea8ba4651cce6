#!/usr/bin/env bash
# Re-records tests/golden/piece.sha256: renders the built-in piece with the
# reference build (GCC, Release, no sanitizer) and stores the SHA-256 of the
# WAV file. Run it only in a commit that means to change the sound.
# The build directory is the first argument (default build); it must be, or
# become, a GCC Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE= >/dev/null
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
macros=$(echo | "$compiler" -dM -E -x c++ -)
if ! grep -q '__GNUC__' <<<"$macros" || grep -q '__clang__' <<<"$macros"; then
  echo "update-golden: $build is built with $compiler; the golden hash needs GCC" >&2
  exit 1
fi
cmake --build "$build" -j"$(nproc)" --target velmora
wav=$(mktemp --suffix=.wav)
trap 'rm -f "$wav"' EXIT
"$build/velmora" --wav "$wav"
sha256sum "$wav" | cut -d' ' -f1 > tests/golden/piece.sha256
echo "tests/golden/piece.sha256: $(cat tests/golden/piece.sha256)"
