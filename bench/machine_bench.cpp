// What one core of this machine can compute, as a yardstick for the render:
// double-precision multiplies and adds (no fused multiply-add, as the engine
// is built) on independent chains, so the figure is the processor's
// throughput and not the latency of one chain; and, beside it, one chain
// whose every step waits for the one before, as a recursive filter does.
// Counters: arithmetic operations per second, counting each lane.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/rounding.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

// The 32-byte values are passed between functions of this unit only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

constexpr int kChains = 12;  // enough independent chains to fill the pipelines
constexpr int kSteps = 256;

// One lane width: Lanes doubles to a value (1 scalar, 2 SSE2, 4 AVX2).
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
template <int Lanes>
struct LaneOf;
template <>
struct LaneOf<1> {
    using Type = double;
};
template <>
struct LaneOf<2> {
    using Type = Pair;
};
template <>
struct LaneOf<4> {
    using Type = Quad;
};
template <int Lanes>
using Lane = typename LaneOf<Lanes>::Type;

template <int Lanes>
[[gnu::always_inline]] inline int64_t runChains(Lane<Lanes>* chains, Lane<Lanes> m, Lane<Lanes> a) {
    // Twelve named chains, so that each lives in a register for the run.
    Lane<Lanes> c0 = chains[0], c1 = chains[1], c2 = chains[2], c3 = chains[3], c4 = chains[4], c5 = chains[5];
    Lane<Lanes> c6 = chains[6], c7 = chains[7], c8 = chains[8], c9 = chains[9], c10 = chains[10], c11 = chains[11];
    auto step = [m, a](Lane<Lanes>& x) {
        x = x * m + a;  // a multiply, then an add
        // The chain stays in a register of its own width: no merging of
        // chains into wider vectors, no folding of steps.
        asm volatile("" : "+x"(x));
    };
    for (int i = 0; i < kSteps; ++i) {
        step(c0), step(c1), step(c2), step(c3), step(c4), step(c5);
        step(c6), step(c7), step(c8), step(c9), step(c10), step(c11);
    }
    chains[0] = c0, chains[1] = c1, chains[2] = c2, chains[3] = c3, chains[4] = c4, chains[5] = c5;
    chains[6] = c6, chains[7] = c7, chains[8] = c8, chains[9] = c9, chains[10] = c10, chains[11] = c11;
    return int64_t{2} * kChains * kSteps * Lanes;
}

template <int Lanes>
void measureThroughput(benchmark::State& state, int64_t (*run)(Lane<Lanes>*, Lane<Lanes>, Lane<Lanes>)) {
    velmora::DownwardRounding downward;
    Lane<Lanes> acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = Lane<Lanes>{} + 0.25 * c;
    const Lane<Lanes> m = Lane<Lanes>{} + 0.999;
    const Lane<Lanes> a = Lane<Lanes>{} + 0.001;
    int64_t ops = 0;
    for (auto _ : state) {
        ops += run(acc, m, a);
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}

int64_t runScalar(Lane<1>* acc, Lane<1> m, Lane<1> a) { return runChains<1>(acc, m, a); }
int64_t runPairs(Lane<2>* acc, Lane<2> m, Lane<2> a) { return runChains<2>(acc, m, a); }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) int64_t runQuads(Lane<4>* acc, Lane<4> m, Lane<4> a) { return runChains<4>(acc, m, a); }
#endif

void BM_MachineMulAddScalar(benchmark::State& state) { measureThroughput<1>(state, runScalar); }
BENCHMARK(BM_MachineMulAddScalar);

void BM_MachineMulAddPairs(benchmark::State& state) { measureThroughput<2>(state, runPairs); }
BENCHMARK(BM_MachineMulAddPairs);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
void BM_MachineMulAddQuads(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2");
        return;
    }
    measureThroughput<4>(state, runQuads);
}
BENCHMARK(BM_MachineMulAddQuads);
#endif

// One chain: each multiply and add waits for the step before (the latency a
// recursive filter's feedback path pays every frame).
void BM_MachineMulAddOneChain(benchmark::State& state) {
    velmora::DownwardRounding downward;
    double acc = 0.5;
    const double m = 0.999, a = 0.001;
    int64_t ops = 0;
    for (auto _ : state) {
        for (int step = 0; step < kSteps; ++step) {
            acc = acc * m + a;
            asm volatile("" : "+x"(acc));
        }
        ops += 2 * kSteps;
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MachineMulAddOneChain);

}  // namespace
