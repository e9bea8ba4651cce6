/*
 * Helpers shared by the module benchmarks. A seeded generator fills a held noise block. Two timed
 * loops render one node per iteration with an advancing block clock: one restarts the clock on
 * overflow, the other restores the node's state periodically. Both report time per frame. A ramp
 * sample can be installed in bank slot 0.
 */
#include "support/bench_support.h"

#include <cstdlib>

#include "engine/rounding.h"
#include "player/sample_bank.h"

namespace velmora::bench {

Node* noise(NodeArena& arena, uint32_t seed) {
    Node* n = arena.signal();
    for (Frame& f : n->out) {
        // A linear congruential step runs twice per frame, left then right. Dividing the signed
        // 32-bit value by 2^32 maps INT32_MIN to exactly -0.5.
        seed = seed * 1664525u + 1013904223u;
        const float left = static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f;
        seed = seed * 1664525u + 1013904223u;
        f = {left, static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f};
    }
    return n;
}

void renderBlocks(benchmark::State& state, Node& node) {
    // The rounding object lives for the whole function, so it covers every timed block.
    DownwardRounding rounding;
    constexpr int32_t kClockLimit = 2000000000;  // wraps long before the 32-bit clock would
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        // When the clock restarts, lastBlock goes back to 0 with it, so the node's last-rendered
        // block never lies ahead of the clock.
        if (clock > kClockLimit) clock = kBlockFrames, node.lastBlock = 0;
        benchmark::DoNotOptimize(node.out[0]);
    }
    // Counting iterations × kBlockFrames as a rate and inverting it gives seconds per frame. For
    // example, one million frames in one second shows 1 µs.
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void renderFromState(benchmark::State& state, Node& node) {
    constexpr int kBlocksPerRestart = 256;
    DownwardRounding rounding;
    const StateWords start = node.state;
    int32_t clock = kBlockFrames;
    int blocks = 0;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        benchmark::DoNotOptimize(node.out[0]);
        // Only the state words are restored; the clock keeps growing across restarts.
        if (++blocks == kBlocksPerRestart) {
            blocks = 0;
            node.state = start;
        }
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void installRampSample() {
    constexpr int kFrames = 51520;
    constexpr int kStep = 13;  // a ramp that wraps through the 16-bit range
    // calloc zero-fills every slot field except the two set below.
    auto* slot = static_cast<SampleSlot*>(std::calloc(1, sizeof(SampleSlot)));
    slot->frameCount = kFrames;
    slot->frames = static_cast<int16_t*>(std::calloc(kFrames, sizeof(int16_t)));
    // The product wraps when cast to 16 bits. For example, k = 2521 gives 32773, which is stored
    // as -32763.
    for (int k = 0; k < kFrames; ++k) slot->frames[k] = static_cast<int16_t>(k * kStep);
    // The bank is cleared before slot 0 is assigned.
    clearSampleBank();
    gSampleBank[0] = slot;
}

}  // namespace velmora::bench
