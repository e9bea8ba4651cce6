// Render cost of the arithmetic and routing modules, and of the voice
// machinery: building and taking apart a voice instance, and a VoiceManager
// mixing its sounding voices. Times per frame are per node (per voice for
// the VoiceManager).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "modules/sources/envelope.h"
#include "sequencer/sequencer.h"
#include "support/bench_support.h"
#include "voices/voice_manager.h"

namespace velmora::bench {
namespace {

void reportPerFrame(benchmark::State& state, double nodes) {
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames * nodes,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Mul(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::Mul, {noise(g, 1), noise(g, 2)}));
}
BENCHMARK(BM_Mul);

void BM_Add(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::Add, {noise(g, 1), noise(g, 2)}));
}
BENCHMARK(BM_Add);

void BM_Crossfade(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::Crossfade, {noise(g, 1), noise(g, 2), g.constant(0.3f)}));
}
BENCHMARK(BM_Crossfade);

void BM_Clip(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::Clip, {noise(g, 1), g.constant(0.25f)}));
}
BENCHMARK(BM_Clip);

// A bus of the output stage: sixteen signals, each with its own gain.
void BM_Mixer(benchmark::State& state) {
    NodeArena g;
    std::vector<Node*> inputs;
    for (uint32_t k = 0; k < 16; ++k) inputs.push_back(noise(g, k + 1));
    for (int k = 0; k < 16; ++k) inputs.push_back(g.constant(0.05f * static_cast<float>(k)));
    renderBlocks(state, *g.make(ModuleType::Mixer, inputs));
}
BENCHMARK(BM_Mixer);

void BM_Pan(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::Pan, {noise(g, 1), g.constant(0.3f)}));
}
BENCHMARK(BM_Pan);

void BM_DcBlocker(benchmark::State& state) {
    NodeArena g;
    renderBlocks(state, *g.make(ModuleType::DcBlocker, {noise(g, 1)}));
}
BENCHMARK(BM_DcBlocker);

void BM_Controller(benchmark::State& state) {
    NodeArena g;
    resetControllerTable();
    renderBlocks(state, *g.make(ModuleType::Controller, {g.flags(7), g.constant(1.0f)}));
}
BENCHMARK(BM_Controller);

// A voice template of the usual shape and size: key and velocity tracking,
// two detuned partials mixed and filtered, shaped by a stage-reporting
// amplitude node. The "envelope" is an Add holding a stage word, so the
// voice machinery is measured apart from the sound modules.
struct VoicePatch {
    ChannelLayout layout;
    Patch patch;

    VoicePatch() {
        PatchBuilder& b = layout.builder;
        const auto one = b.constant(1.0f);
        const auto key = b.node(ModuleType::KeyTrack, {one}, false);
        const auto velocity = b.node(ModuleType::VelocityTrack, {one}, false);
        const auto detuned = b.node(ModuleType::Add, {key, b.constant(0.01f)}, false);
        const auto partials = b.node(ModuleType::Crossfade, {key, detuned, b.constant(0.5f)}, false);
        const auto filtered = b.node(ModuleType::Biquad,
                                     {partials, b.flags(0x40), b.constant(0.6f), b.constant(0.05f)}, false);
        const auto level = b.node(ModuleType::Mul, {filtered, velocity}, false);
        const auto stage = b.node(ModuleType::Add, {one, b.zero()}, false);
        layout.setZone(0, 0, b.node(ModuleType::VoiceAmp, {level, stage}, false));
        patch = layout.builder.build();
    }
};

constexpr double kVoiceTemplateNodes = 8.0;

// Building a voice's instance when its note starts and taking it apart when
// it ends: the only allocation while the piece renders.
void BM_VoiceBuildAndFree(benchmark::State& state) {
    VoicePatch voice;
    initEngine(voice.patch);
    const int32_t templateWord = gEngine.words[voiceManagerWord(0) + 1];
    for (auto _ : state) {
        ++gEngine.instanceStamp;
        Node* instance = buildInstance(templateWord);
        benchmark::DoNotOptimize(instance);
        freeInstance(instance);
    }
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kVoiceTemplateNodes,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    shutdownEngine();
}
BENCHMARK(BM_VoiceBuildAndFree);

// One channel with N sounding voices, pulled through its VoiceManager.
void BM_VoiceManager(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    VoicePatch voice;
    initEngine(voice.patch);
    for (int v = 0; v < voices; ++v) noteOn(0, 48 + 3 * v, 100);
    Node& manager = *gEngine.nodes[voiceManagerWord(0)];
    Voice* slots = static_cast<Voice*>(manager.buffer);
    DownwardRounding rounding;
    int32_t clock = kBlockFrames;
    manager.process(manager, clock);  // builds the instances
    for (int v = 0; v < voices; ++v) {
        slots[v].instance->inputs[1]->state.i[0] = StageSustain;  // sustaining from now on
        slots[v].state = voiceStateOfStage(StageSustain);
    }
    for (auto _ : state) {
        clock += kBlockFrames;
        manager.process(manager, clock);
        benchmark::DoNotOptimize(manager.out);
    }
    reportPerFrame(state, static_cast<double>(voices));
    shutdownEngine();
}
BENCHMARK(BM_VoiceManager)->Arg(1)->Arg(8)->Arg(16);

}  // namespace
}  // namespace velmora::bench
