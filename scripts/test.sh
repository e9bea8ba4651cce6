#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the Release build (the
# reference for the golden output), then the suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the player's threaded tests under
# ThreadSanitizer (both with clang).
# Last, the 32-bit Windows build under Wine (scripts/windows-check.sh).
# VELMORA_SANITIZERS=0 skips the sanitizer passes, VELMORA_WINDOWS=0 the
# Windows stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== Release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${VELMORA_SANITIZERS:-1}" != "0" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORA_SANITIZE=address -DVELMORA_BENCH=OFF
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE no_asan

  echo "== ThreadSanitizer (player)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF
  # Only what the player tests run: the rest is checked in the other builds.
  cmake --build build-tsan -j"$jobs" --target velmora velmora_player_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L player
fi

if [ "${VELMORA_WINDOWS:-1}" != "0" ]; then
  echo "== Windows (mingw-w64 + Wine)"
  scripts/windows-check.sh
fi
