// Render cost of the arithmetic and routing modules, per frame of one node.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/module_type.h"
#include "engine/wide_vectors.h"
#include "sequencer/sequencer.h"
#include "modules/processors/routing.h"
#include "support/bench_support.h"
#include "voices/voice_modules.h"

namespace velmora::bench {
namespace {

void BM_Mul(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::Mul, {{OperandInA, noise(g, 1)}, {OperandInB, noise(g, 2)}}));
}
BENCHMARK(BM_Mul);

void BM_Add(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::Add, {{OperandInA, noise(g, 1)}, {OperandInB, noise(g, 2)}}));
}
BENCHMARK(BM_Add);

void BM_Crossfade(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::Crossfade,
                                {{CrossfadeInA, noise(g, 1)}, {CrossfadeInB, noise(g, 2)}, {CrossfadeInMix, g.constant(0.3f)}}));
}
BENCHMARK(BM_Crossfade);

void BM_Clip(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::Clip, {{ClipInSignal, noise(g, 1)}, {ClipInLimit, g.constant(0.25f)}}));
}
BENCHMARK(BM_Clip);

// A bus of the output stage: sixteen signals, each with its own gain; the
// argument 1 lets the wide (AVX2) path run where the processor has it, 0
// runs the plain one.
void BM_Mixer(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena g;
    std::vector<std::pair<int, Node*>> inputs;
    for (int k = 0; k < kMixerSends; ++k) inputs.push_back({MixerInFirstSignal + k, noise(g, static_cast<uint32_t>(k + 1))});
    for (int k = 0; k < kMixerSends; ++k) inputs.push_back({MixerInFirstGain + k, g.constant(0.05f * static_cast<float>(k))});
    renderBlocks(state, *g.wire(ModuleType::Mixer, inputs));
    allowWideVectors(true);
}
BENCHMARK(BM_Mixer)->ArgName("wide")->Arg(0)->Arg(1);

// The bus as one playing channel leaves it: the first send playing, the other
// fifteen sleeping gates holding silence (gain 1).
void BM_MixerOneSendPlaying(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena g;
    std::vector<std::pair<int, Node*>> inputs;
    for (int k = 0; k < kMixerSends; ++k) {
        Node* gate = g.wire(ModuleType::ChannelGate, {{GateInSignal, g.signal()}, {GateInGain, g.constant(1.0f)}});
        inputs.push_back({MixerInFirstSignal + k, k == 0 ? noise(g, 1) : gate});  // a gate is asleep as built
    }
    for (int k = 0; k < kMixerSends; ++k) inputs.push_back({MixerInFirstGain + k, g.constant(1.0f)});
    renderBlocks(state, *g.wire(ModuleType::Mixer, inputs));
    allowWideVectors(true);
}
BENCHMARK(BM_MixerOneSendPlaying)->ArgName("wide")->Arg(0)->Arg(1);

void BM_Pan(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::Pan, {{PanInSignal, noise(g, 1)}, {PanInPosition, g.constant(0.3f)}}));
}
BENCHMARK(BM_Pan);

void BM_DcBlocker(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.wire(ModuleType::DcBlocker, {{DcBlockerInSignal, noise(g, 1)}}));
}
BENCHMARK(BM_DcBlocker);

void BM_Controller(benchmark::State& state) {
    NodeArena g;
    resetControllerTable();
    renderBlocks(state, *g.wire(ModuleType::Controller, {{ControllerInIndex, g.flags(7)}, {ControllerInScale, g.constant(1.0f)}}));
}
BENCHMARK(BM_Controller);

}  // namespace
}  // namespace velmora::bench
