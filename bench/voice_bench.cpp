// Cost of the voice machinery: building and taking apart a voice instance,
// a VoiceManager mixing its sounding voices (per frame and voice), a
// channel gate following a playing or a silent channel (per frame, with its
// state put back every few hundred blocks), and a bus of sixteen gates.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/biquad.h"
#include "modules/processors/routing.h"
#include "modules/sources/envelope.h"
#include "support/bench_support.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora::bench {
namespace {

void reportPerFrame(benchmark::State& state, double nodes) {
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames * nodes,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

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
        const auto key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, one}}, false);
        const auto velocity = b.wire(ModuleType::VelocityTrack, {{VoiceTrackInScale, one}}, false);
        const auto detuned = b.wire(ModuleType::Add, {{OperandInA, key}, {OperandInB, b.constant(0.01f)}}, false);
        const auto partials = b.wire(ModuleType::Crossfade, {{CrossfadeInA, key}, {CrossfadeInB, detuned}, {CrossfadeInMix, b.constant(0.5f)}}, false);
        const auto filtered = b.wire(ModuleType::Biquad,
                                     {{BiquadInSignal, partials},
                                      {BiquadInFlags, b.flags(LowPass | kBiquadExponentialScale)},
                                      {BiquadInFrequency, b.constant(0.6f)},
                                      {BiquadInQ, b.constant(0.05f)}},
                                     false);
        const auto level = b.wire(ModuleType::Mul, {{OperandInA, filtered}, {OperandInB, velocity}}, false);
        const auto stage = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, b.zero()}}, false);
        layout.setZone(0, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, level}, {VoiceAmpInEnvelope, stage}}, false));
        patch = layout.builder.build();
    }
};

constexpr double kVoiceTemplateNodes = 8.0;

// Building a voice's instance when its note starts and taking it apart when
// it ends: the only allocation while the piece renders.
void BM_VoiceBuildAndFree(benchmark::State& state) {
    VoicePatch voice;
    initEngine(voice.patch);
    const int32_t templateWord = gEngine.words[voiceManagerWord(0) + 1 + VmInZoneTemplate];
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

// The gate of a channel whose voices sum to a varying signal, or to silence.
void gateOn(benchmark::State& state, bool silent) {
    NodeArena arena;
    Node* signal = arena.constant(0.0f);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float x = silent ? 0.0f : 0.125f * static_cast<float>(i % 5) - 0.25f;
        signal->out[i] = {x, -0.5f * x};
    }
    Node* gate = arena.wire(ModuleType::ChannelGate, {{GateInSignal, signal}, {GateInGain, arena.constant(1.0f)}});
    gate->state.f[GateLevel] = 1.0f;
    gate->state.f[GateAwake] = 1.0f;
    renderFromState(state, *gate);
}

void BM_ChannelGatePlaying(benchmark::State& state) { gateOn(state, false); }
BENCHMARK(BM_ChannelGatePlaying);

void BM_ChannelGateSilent(benchmark::State& state) { gateOn(state, true); }
BENCHMARK(BM_ChannelGateSilent);

// A bus of sixteen playing channels: the mixer renders the gates and runs
// their level followers, four to a register with the wide paths (argument
// 1) or one gate at a time (0). The time is per frame of the whole bus.
void BM_MixerOfGates(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena arena;
    std::vector<std::pair<int, Node*>> inputs;
    for (int k = 0; k < kMixerSends; ++k) {
        Node* gate = arena.wire(ModuleType::ChannelGate, {{GateInSignal, noise(arena, static_cast<uint32_t>(k + 1))},
                                                          {GateInGain, arena.constant(1.0f)}});
        gate->state.f[GateLevel] = 1.0f;
        gate->state.f[GateAwake] = 1.0f;
        inputs.push_back({MixerInFirstSignal + k, gate});
        inputs.push_back({MixerInFirstGain + k, arena.constant(0.5f)});
    }
    renderBlocks(state, *arena.wire(ModuleType::Mixer, inputs));
    allowWideVectors(true);
}
BENCHMARK(BM_MixerOfGates)->ArgName("wide")->Arg(0)->Arg(1);

}  // namespace
}  // namespace velmora::bench
