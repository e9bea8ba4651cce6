#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table: the whole piece first,
# in a process of its own so its peak memory is its own, then the modules
# (nanoseconds per frame per node) and the start-up routines. Arguments go to
# Google Benchmark, e.g. scripts/bench.sh --benchmark_filter=Reverb.
# The raw results stay in build/bench/results/*.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target velmora_bench >/dev/null
results=build/bench/results
mkdir -p "$results"
rm -f "$results"/*.json
echo "running benchmarks (load average now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
if [ $# -eq 0 ]; then
  build/bench/velmora_bench --benchmark_filter='^BM_Piece(Startup|Render/|ToFiles)' \
    --benchmark_out="$results/piece.json" --benchmark_out_format=json >&2
  build/bench/velmora_bench --benchmark_filter='-^BM_Piece' \
    --benchmark_out="$results/modules.json" --benchmark_out_format=json >&2
else
  build/bench/velmora_bench --benchmark_out="$results/selected.json" --benchmark_out_format=json "$@" >&2
fi
python3 scripts/bench_table.py "$results"/*.json
