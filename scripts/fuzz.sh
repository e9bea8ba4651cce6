#!/usr/bin/env bash
# Long fuzzing campaigns on the sanitizer build (clang, ASan + UBSan).
#
#   scripts/fuzz.sh [--minutes N] [--corpus DIR] [TARGET]
#
# Runs every target of tests/fuzz/ (or the one named, e.g. `render` or
# `render_fuzz`) for N minutes each (default 10; fractions too), one after
# the other. The corpus a target grows is kept in DIR/NAME (default
# build-asan/fuzz/campaign) and starts from the committed seeds in
# tests/fuzz/corpus/NAME; findings go to DIR/NAME-findings/. A target that crashes is started again on the time
# left, up to five times. Prints, for each target, the executions, the
# coverage and the crashes found; exits 1 if anything crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
corpus=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) only=${1%_fuzz}; shift ;;
  esac
done

build=build-asan
corpus=${corpus:-$build/fuzz/campaign}
targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  if [ -z "$only" ] || [ "$only" = "$name" ]; then targets+=("$name"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no target named '$only' in tests/fuzz/" >&2
  exit 2
fi

if [ ! -f $build/CMakeCache.txt ]; then
  cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORA_SANITIZE=address -DVELMORA_BENCH=OFF
fi
cmake --build $build -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

# The options a target's ctest run uses too: common ones, then its own.
options_for() {
  local name=$1
  local options=(-max_len=8192 -rss_limit_mb=2048)
  if [ -f "tests/fuzz/${name}_fuzz.options" ]; then
    # shellcheck disable=SC2207
    options+=($(grep '^-' "tests/fuzz/${name}_fuzz.options"))
  fi
  if [ -f "tests/fuzz/${name}_fuzz.dict" ]; then options+=("-dict=tests/fuzz/${name}_fuzz.dict"); fi
  echo "${options[@]}"
}

summary=()
failed=0
for name in "${targets[@]}"; do
  dir=$corpus/$name
  findings=$corpus/$name-findings
  mkdir -p "$dir" "$findings"
  log=$corpus/$name.log
  : > "$log"
  seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
  left=$seconds
  execs=0
  crashes=0
  runs=0
  start=$(date +%s)
  echo "== $name: $minutes min, corpus $dir"
  while [ "$left" -gt 0 ] && [ "$runs" -lt 6 ]; do
    runs=$((runs + 1))
    run_log=$corpus/$name.run.log
    # shellcheck disable=SC2046
    if ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
        $build/fuzz/${name}_fuzz $(options_for "$name") -max_total_time="$left" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$dir" "tests/fuzz/corpus/$name" > "$run_log" 2>&1; then
      status=0
    else
      status=$?
    fi
    cat "$run_log" >> "$log"
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$run_log" | tail -1 | grep -o '[0-9]*$' || true)
    execs=$((execs + ${n:-0}))
    if [ "$status" -eq 0 ]; then break; fi
    crashes=$((crashes + 1))
    echo "   crash (exit $status): $(grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$run_log" | tail -1)"
    left=$((seconds - ($(date +%s) - start)))
  done
  rm -f "$corpus/$name.run.log"
  elapsed=$(($(date +%s) - start))
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  units=$(find "$dir" -type f | wc -l)
  rate=$((execs / (elapsed > 0 ? elapsed : 1)))
  line=$(printf '%-10s %12d execs in %5d s (%7d/s)  coverage %6d edges, %6d features  corpus %6d  crashes %d' \
    "$name" "$execs" "$elapsed" "$rate" "$cov" "$ft" "$units" "$crashes")
  echo "$line"
  summary+=("$line")
  if [ "$crashes" -gt 0 ]; then
    failed=1
    echo "   findings in $findings/, log $log"
  fi
done

echo
echo "== fuzzing summary ($minutes min per target)"
printf '%s\n' "${summary[@]}"
exit $failed
