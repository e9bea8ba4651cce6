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
