// Render cost of the delay and reverb modules, in nanoseconds per frame for
// one node, each in the stereo set-up the patch uses most.
#include <benchmark/benchmark.h>

#include "engine/module_type.h"
#include "engine/wide_vectors.h"
#include "modules/processors/delays.h"
#include "modules/processors/reverb.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// Stereo, 338 frames shortened by a block, a fractional right line.
void BM_TunedDelay(benchmark::State& state) {
    NodeArena g;
    Node* node = g.wire(ModuleType::TunedDelay,
                        {{DelayInSignal, noise(g)}, {DelayInFlags, g.flags(0x152c1)}, {DelayInModulation, g.constant(0.0f, 0.0234375f)}});
    renderBlocks(state, *node);
}
BENCHMARK(BM_TunedDelay);

// Stereo ping-pong over three quarters of a beat at 128 bpm, damped feedback.
void BM_Echo(benchmark::State& state) {
    NodeArena g;
    Node* node = g.wire(ModuleType::Echo, {{DelayInSignal, noise(g)},
                                           {DelayInFlags, g.flags((15504u << 8) | 0xC0)},
                                           {DelayInModulation, g.constant(0.0f)},
                                           {EchoInFeedback, g.constant(0.6f)},
                                           {EchoInDamping, g.constant(0.7f)},
                                           {EchoInDry, g.constant(1.0f)},
                                           {EchoInWet, g.constant(0.4f)}});
    renderBlocks(state, *node);
}
BENCHMARK(BM_Echo);

// Both sides running (width 1); the argument 1 lets the wide (AVX2) path
// run where the processor has it, 0 runs the plain one.
void BM_Reverb(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena g;
    Node* node = g.wire(ModuleType::Reverb, {{ReverbInSignal, noise(g)},
                                             {ReverbInGain, g.constant(0.5f)},
                                             {ReverbInSize, g.constant(0.8f)},
                                             {ReverbInDamping, g.constant(0.3f)},
                                             {ReverbInDry, g.constant(1.0f)},
                                             {ReverbInWet, g.constant(0.3f)},
                                             {ReverbInWidth, g.constant(1.0f)}});
    renderBlocks(state, *node);
    allowWideVectors(true);
}
BENCHMARK(BM_Reverb)->ArgName("wide")->Arg(0)->Arg(1);

}  // namespace
}  // namespace velmora::bench
