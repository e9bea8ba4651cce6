// Render cost of the Sampler and the Waveguide, per frame of one node.
#include <benchmark/benchmark.h>

#include <bit>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/node.h"
#include "engine/rounding.h"
#include "player/sample_bank.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// A 51,520-frame sample looped over its whole length a little above its
// stored speed: the loop points are evaluated every frame, the costliest mode.
void BM_Sampler(benchmark::State& state) {
    installRampSample();
    Voice voice{};
    voice.keyValue = 50.0f / 128.0f;
    Voice* const previousVoice = gEngine.currentVoice;
    gEngine.currentVoice = &voice;

    NodeArena graph;
    Node* node = graph.make(ModuleType::Sampler,
                              {graph.constant(std::bit_cast<float>(0x80u)), graph.constant(21.0f / 128.0f),
                               graph.constant(0.0f), graph.constant(0.0f), graph.constant(1.0f),
                               graph.constant(0.5f)});
    renderBlocks(state, *node);
    clearSampleBank();
    gEngine.currentVoice = previousVoice;
}
BENCHMARK(BM_Sampler);

// A bowed A 220 with the inputs of a sustained note.
void BM_Waveguide(benchmark::State& state) {
    Voice voice{};
    voice.increment = static_cast<float>(220.0 / 44100.0);
    voice.velocityValue = 0.75f;
    Voice* const previousVoice = gEngine.currentVoice;
    gEngine.currentVoice = &voice;

    NodeArena graph;
    Node* node = graph.make(ModuleType::Waveguide, {graph.constant(0.4f), graph.constant(0.6f),
                                                      graph.constant(1.0f), graph.constant(0.01f),
                                                      graph.constant(0.1f)});
    renderBlocks(state, *node);
    gEngine.currentVoice = previousVoice;
}
BENCHMARK(BM_Waveguide);

}  // namespace
}  // namespace velmora::bench
