// Render cost of the delay and reverb modules, in nanoseconds per frame for
// one node, each in the stereo set-up the patch uses most.
#include <benchmark/benchmark.h>

#include "engine/module_type.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// Stereo, 338 frames shortened by a block, a fractional right line.
void BM_TunedDelay(benchmark::State& state) {
    NodeArena g;
    Node* node = g.make(ModuleType::TunedDelay, {noise(g), g.flags(0x152c1), g.constant(0.0f, 0.0234375f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_TunedDelay);

// Stereo ping-pong over three quarters of a beat at 128 bpm, damped feedback.
void BM_Echo(benchmark::State& state) {
    NodeArena g;
    Node* node = g.make(ModuleType::Echo, {noise(g), g.flags((15504u << 8) | 0xC0), g.constant(0.0f),
                                           g.constant(0.6f), g.constant(0.7f), g.constant(1.0f), g.constant(0.4f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_Echo);

// Both sides running (width 1).
void BM_Reverb(benchmark::State& state) {
    NodeArena g;
    Node* node = g.make(ModuleType::Reverb, {noise(g), g.constant(0.5f), g.constant(0.8f), g.constant(0.3f),
                                             g.constant(1.0f), g.constant(0.3f), g.constant(1.0f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_Reverb);

}  // namespace
}  // namespace velmora::bench
