// Engine start-up costs.
#include <benchmark/benchmark.h>

#include "engine/wavetables.h"

namespace {

void BM_WavetableBuild(benchmark::State& state) {
    for (auto _ : state) {
        velmora::gWavetables.builtTables = 0;  // force a rebuild
        velmora::buildWavetables();
        benchmark::DoNotOptimize(velmora::gWavetables.band[0][1]);
    }
}
BENCHMARK(BM_WavetableBuild)->Unit(benchmark::kMillisecond);

}  // namespace
