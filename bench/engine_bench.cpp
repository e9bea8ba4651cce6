// Engine start-up costs.
#include <benchmark/benchmark.h>

#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"

namespace {

void BM_WavetableBuild(benchmark::State& state) {
    for (auto _ : state) {
        velmora::forgetWavetables();  // force a rebuild
        velmora::buildWavetables();
        benchmark::DoNotOptimize(velmora::gWavetables.band[0][1]);
    }
}
BENCHMARK(BM_WavetableBuild)->Unit(benchmark::kMillisecond);

// What a start builds before the first block: sine and cosine tables, pitch
// map, sine family.
void BM_WavetablePrepare(benchmark::State& state) {
    for (auto _ : state) {
        velmora::forgetWavetables();
        velmora::prepareWavetables();
        benchmark::DoNotOptimize(velmora::gWavetables.band[0][1]);
    }
}
BENCHMARK(BM_WavetablePrepare)->Unit(benchmark::kMillisecond);

// One sawtooth table built on first use, as a render thread does when an
// oscillator first picks it: table 0 has the most harmonics (2,696), 28 is
// the lowest the piece reads (535), 103 has one. The stall of a block.
void BM_BandTableOnFirstUse(benchmark::State& state) {
    const int32_t number = velmora::FamilySawtooth * velmora::kTablesPerFamily + static_cast<int32_t>(state.range(0));
    velmora::DownwardRounding downward;
    for (auto _ : state) {
        state.PauseTiming();
        velmora::forgetWavetables();
        velmora::prepareWavetables();
        state.ResumeTiming();
        velmora::requireBandTable(number);
        benchmark::DoNotOptimize(velmora::gWavetables.band[number][1]);
    }
}
BENCHMARK(BM_BandTableOnFirstUse)->Arg(0)->Arg(28)->Arg(103)->Unit(benchmark::kMicrosecond);

// The per-block exponentials of the modules, under the render's rounding.
void BM_MathExp2(benchmark::State& state) {
    velmora::DownwardRounding downward;
    double x = -3.7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::mathExp2(x));
        x += 0.001;
    }
}
BENCHMARK(BM_MathExp2);

void BM_MathPow(benchmark::State& state) {
    velmora::DownwardRounding downward;
    double y = 0.01;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::mathPow(0.0009765625, y));
        y += 0.0001;
    }
}
BENCHMARK(BM_MathPow);

void BM_MathAtan(benchmark::State& state) {
    velmora::DownwardRounding downward;
    double x = -5.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::mathAtan(x));
        x += 0.0001;
    }
}
BENCHMARK(BM_MathAtan);

}  // namespace
