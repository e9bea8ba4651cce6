// Render cost of the Sampler and the Waveguide, per frame of one node.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/node.h"
#include "engine/rounding.h"
#include "player/sample_bank.h"
#include "modules/sources/sampler.h"
#include "modules/sources/waveguide.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// The ramp sample played a little above its stored speed, with the given
// flags.
void playRamp(benchmark::State& state, uint32_t flags, void (*render)(benchmark::State&, Node&)) {
    installRampSample();
    Voice voice{};
    voice.keyValue = 50.0f / 128.0f;
    Voice* const previousVoice = gEngine.currentVoice;
    gEngine.currentVoice = &voice;
    NodeArena graph;
    Node* node = graph.wire(ModuleType::Sampler, {{SamplerInFlags, graph.flags(flags)},
                                             {SamplerInCoarse, graph.constant(21.0f / 128.0f)},
                                             {SamplerInFine, graph.constant(0.0f)},
                                             {SamplerInLoopStart, graph.constant(0.0f)},
                                             {SamplerInLoopEnd, graph.constant(1.0f)},
                                             {SamplerInAmplitude, graph.constant(0.5f)}});
    render(state, *node);
    clearSampleBank();
    gEngine.currentVoice = previousVoice;
}

// Looped over its whole length: the loop points are evaluated every frame,
// the costliest mode.
void BM_Sampler(benchmark::State& state) { playRamp(state, 0x80, renderBlocks); }
BENCHMARK(BM_Sampler);

// Played once forward, put back to its start before it ends.
void BM_SamplerOneShot(benchmark::State& state) { playRamp(state, 0x0, renderFromState); }
BENCHMARK(BM_SamplerOneShot);

// A bowed A 220 with the inputs of a sustained note.
void BM_Waveguide(benchmark::State& state) {
    Voice voice{};
    voice.increment = static_cast<float>(220.0 / 44100.0);
    voice.velocityValue = 0.75f;
    Voice* const previousVoice = gEngine.currentVoice;
    gEngine.currentVoice = &voice;

    NodeArena graph;
    Node* node = graph.wire(ModuleType::Waveguide, {{WaveguideInPosition, graph.constant(0.4f)},
                                               {WaveguideInPressure, graph.constant(0.6f)},
                                               {WaveguideInSpeed, graph.constant(1.0f)},
                                               {WaveguideInDetune, graph.constant(0.01f)},
                                               {WaveguideInOffset, graph.constant(0.1f)}});
    renderBlocks(state, *node);
    gEngine.currentVoice = previousVoice;
}
BENCHMARK(BM_Waveguide);

}  // namespace
}  // namespace velmora::bench
