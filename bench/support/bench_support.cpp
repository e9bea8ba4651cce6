#include "support/bench_support.h"

#include "engine/rounding.h"

namespace velmora::bench {

Node* noise(NodeArena& arena, uint32_t seed) {
    Node* n = arena.signal();
    for (Frame& f : n->out) {
        seed = seed * 1664525u + 1013904223u;
        const float left = static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f;
        seed = seed * 1664525u + 1013904223u;
        f = {left, static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f};
    }
    return n;
}

void renderBlocks(benchmark::State& state, Node& node) {
    DownwardRounding rounding;
    constexpr int32_t kClockLimit = 2000000000;  // wraps long before the 32-bit clock would
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        if (clock > kClockLimit) clock = kBlockFrames, node.lastBlock = 0;
        benchmark::DoNotOptimize(node.out[0]);
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace velmora::bench
