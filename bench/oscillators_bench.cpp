// Cost of the oscillating and noise sources per frame and node, under inputs
// like the patch's: a stereo band-limited pulse and a mono sawtooth, a
// stereo shared LFO and stereo coloured noise.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "engine/wide_vectors.h"
#include "modules/sources/lfo.h"
#include "modules/sources/noise.h"
#include "modules/sources/oscillator.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

void prepareEngine(Voice* voice) {
    buildWavetables();
    gEngine.tempo = 128.0f;
    gEngine.randomSeed = 1;
    gEngine.currentVoice = voice;
}

void BM_OscillatorStereoPulse(benchmark::State& state) {
    Voice voice{};
    prepareEngine(&voice);
    voice.increment = static_cast<float>(keyIncrement(57));
    NodeArena arena;
    // Sawtooth family, sum mode, stereo (0x8a), slightly detuned right channel.
    Node* osc = arena.wire(ModuleType::Oscillator, {{OscInFlags, arena.flags(0x8a)},
                                                {OscInCoarse, arena.constant(0.0f, 0.0f)},
                                                {OscInFine, arena.constant(0.0f, 0.1f)},
                                                {OscInWidth, arena.constant(0.3f, 0.35f)},
                                                {OscInPhaseMod, arena.constant(0.0f)},
                                                {OscInAmplitude, arena.constant(0.5f)}});
    renderBlocks(state, *osc);
}
BENCHMARK(BM_OscillatorStereoPulse);

// A mono voice oscillator with fixed pitch and width; the benchmark's argument
// 1 lets the wide (AVX2) path run where the processor has it.
void monoOscillator(benchmark::State& state, uint32_t flags, float width) {
    allowWideVectors(state.range(0) != 0);
    Voice voice{};
    prepareEngine(&voice);
    voice.increment = static_cast<float>(keyIncrement(57));
    NodeArena arena;
    Node* osc = arena.wire(ModuleType::Oscillator, {{OscInFlags, arena.flags(flags)},
                                                {OscInCoarse, arena.constant(0.0f)},
                                                {OscInFine, arena.constant(0.0f)},
                                                {OscInWidth, arena.constant(width)},
                                                {OscInPhaseMod, arena.constant(0.0f)},
                                                {OscInAmplitude, arena.constant(0.5f)}});
    renderBlocks(state, *osc);
    allowWideVectors(true);
}

// The most common voice oscillator: one band-limited sawtooth read.
void BM_OscillatorSaw(benchmark::State& state) { monoOscillator(state, 0x02, 0.5f); }
BENCHMARK(BM_OscillatorSaw)->ArgName("wide")->Arg(0)->Arg(1);

// The next most common: a band-limited pulse, the sawtooth family in sum mode.
void BM_OscillatorPulse(benchmark::State& state) { monoOscillator(state, 0x0a, 0.3f); }
BENCHMARK(BM_OscillatorPulse)->ArgName("wide")->Arg(0)->Arg(1);

// The naive pulse (no table read), the mode the piece's basses use.
void BM_OscillatorNaivePulse(benchmark::State& state) { monoOscillator(state, 0x20, 0.5f); }
BENCHMARK(BM_OscillatorNaivePulse)->ArgName("wide")->Arg(0)->Arg(1);

// Sixteen voices' mono sawtooths at different keys, as voices in lockstep
// have them: rendered one at a time (first argument 0) or as a group, set up
// one by one and their phase chains side by side (1); the second argument
// lets the wide paths run. The time is per frame and node.
void BM_OscillatorSixteen(benchmark::State& state) {
    const bool grouped = state.range(0) != 0;
    allowWideVectors(state.range(1) != 0);
    constexpr int kNodes = 16;
    Voice voices[kNodes] = {};
    prepareEngine(nullptr);
    NodeArena arena;
    Node* nodes[kNodes];
    for (int n = 0; n < kNodes; ++n) {
        voices[n].increment = static_cast<float>(keyIncrement(45 + 2 * n));
        nodes[n] = arena.wire(ModuleType::Oscillator, {{OscInFlags, arena.flags(0x02)},
                                                       {OscInCoarse, arena.constant(0.0f)},
                                                       {OscInFine, arena.constant(0.0f)},
                                                       {OscInWidth, arena.constant(0.5f)},
                                                       {OscInPhaseMod, arena.constant(0.0f)},
                                                       {OscInAmplitude, arena.constant(0.5f)}});
    }
    DownwardRounding rounding;
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        for (int n = 0; n < kNodes; ++n) {
            gEngine.currentVoice = &voices[n];
            if (grouped) {
                beginOscillatorBlock(*nodes[n], clock);
            } else {
                nodes[n]->process(*nodes[n], clock);
            }
        }
        if (grouped) renderOscillatorGroup(nodes, kNodes);
        for (Node* node : nodes) benchmark::DoNotOptimize(node->out);
        clock += kBlockFrames;
    }
    gEngine.currentVoice = nullptr;
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames * kNodes,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    allowWideVectors(true);
}
BENCHMARK(BM_OscillatorSixteen)->ArgNames({"group", "wide"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

void BM_LfoStereoSine(benchmark::State& state) {
    prepareEngine(nullptr);
    NodeArena arena;
    Node* lfo = arena.wire(ModuleType::Lfo, {{LfoInFlags, arena.flags(LfoStereo)},
                                         {LfoInRate, arena.constant(0.5f)},
                                         {LfoInShape, arena.constant(0.5f)},
                                         {LfoInOffset, arena.constant(0.0f, 0.25f)},
                                         {LfoInAmplitude, arena.constant(1.0f)},
                                         {LfoInRateWander, arena.constant(0.5f)},
                                         {LfoInAmpWander, arena.constant(0.5f)}});
    renderBlocks(state, *lfo);
}
BENCHMARK(BM_LfoStereoSine);

void BM_NoiseStereoColoured(benchmark::State& state) {
    prepareEngine(nullptr);
    NodeArena arena;
    // Between pink and brown: pink filter and walk both run, both channels.
    Node* noise = arena.wire(ModuleType::Noise, {{NoiseInColour, arena.constant(0.75f)}, {NoiseInAmplitude, arena.constant(-0.5f)}});
    renderBlocks(state, *noise);
}
BENCHMARK(BM_NoiseStereoColoured);

// Mono white noise, the patch's most common noise block, and mono noise
// between pink and brown; the argument 1 lets the wide paths run, 0 runs the
// plain one (a call to the engine's generator for every value).
void BM_NoiseMono(benchmark::State& state) {
    allowWideVectors(state.range(1) != 0);
    prepareEngine(nullptr);
    NodeArena arena;
    const float colour = state.range(0) != 0 ? 0.75f : 0.0f;
    Node* noise = arena.wire(ModuleType::Noise, {{NoiseInColour, arena.constant(colour)}, {NoiseInAmplitude, arena.constant(0.5f)}});
    renderBlocks(state, *noise);
    allowWideVectors(true);
}
BENCHMARK(BM_NoiseMono)->ArgNames({"coloured", "wide"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
}  // namespace velmora::bench
