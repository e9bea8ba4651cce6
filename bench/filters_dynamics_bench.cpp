// Render cost of the filters and dynamics: the Biquad, GraphicEq, Compressor
// and Shaper, one node fed a noise block, as time per frame per node.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "engine/module_type.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/biquad.h"
#include "modules/processors/compressor.h"
#include "modules/processors/graphic_eq.h"
#include "modules/processors/shaper.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// A two-stage stereo low-pass on the exponential scale, swept nowhere.
void BM_BiquadStereoTwoStage(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.wire(ModuleType::Biquad, {{BiquadInSignal, source},
                                            {BiquadInFlags, arena.flags(0x1c0)},
                                            {BiquadInFrequency, arena.constant(0.7f)},
                                            {BiquadInQ, arena.constant(0.05f)}});
    renderBlocks(state, *node);
}
BENCHMARK(BM_BiquadStereoTwoStage);

// One low-pass node on its own, fixed cutoff: first Arg the stages in the
// cascade, second Arg 1 for stereo; third Arg 0 renders every block with the
// guard in the feedback, 1 tries each block without it first (the default).
void BM_BiquadNode(benchmark::State& state) {
    const uint32_t stages = static_cast<uint32_t>(state.range(0));
    const bool stereo = state.range(1) != 0;
    allowUnguardedFeedback(state.range(2) != 0);
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.wire(ModuleType::Biquad,
                            {{BiquadInSignal, source},
                             {BiquadInFlags, arena.flags(LowPass | kBiquadExponentialScale |
                                                         ((stages - 1) << kBiquadCascadeShift) |
                                                         (stereo ? kBiquadStereo : 0u))},
                             {BiquadInFrequency, arena.constant(0.7f)},
                             {BiquadInQ, arena.constant(0.05f)}});
    renderBlocks(state, *node);
    allowUnguardedFeedback(true);
}
BENCHMARK(BM_BiquadNode)->ArgsProduct({{1, 2, 3, 4}, {0, 1}, {0, 1}});

// A stereo one-stage low-pass, as on a channel, fed silence long enough to
// settle: Arg 1 renders each block that repeats one frame from that frame
// (the default), 0 renders every frame.
void BM_BiquadSettledInSilence(benchmark::State& state) {
    allowRepeatedFrames(state.range(0) != 0);
    NodeArena arena;
    Node* silence = arena.constant(0.0f);
    Node* node = arena.wire(ModuleType::Biquad, {{BiquadInSignal, silence},
                                                {BiquadInFlags, arena.flags(LowPass | kBiquadExponentialScale | kBiquadStereo)},
                                                {BiquadInFrequency, arena.constant(0.7f)},
                                                {BiquadInQ, arena.constant(0.05f)}});
    renderBlocks(state, *node);
    allowRepeatedFrames(true);
}
BENCHMARK(BM_BiquadSettledInSilence)->Arg(0)->Arg(1);

// Sixteen voices' filters (two-stage low-pass; first Arg 1: stereo), each
// cutoff a little apart and (second Arg 1) swept every block as an Lfo
// would, rendered one node after another or all sixteen together: time per
// frame per node.
void biquadSixteen(benchmark::State& state, bool together) {
    constexpr int kNodes = 16;
    const bool stereo = state.range(0) != 0;
    const bool swept = state.range(1) != 0;
    NodeArena arena;
    Node* nodes[kNodes];
    Node* cutoffs[kNodes];
    for (int k = 0; k < kNodes; ++k) {
        cutoffs[k] = arena.signal();
        nodes[k] = arena.wire(ModuleType::Biquad,
                              {{BiquadInSignal, noise(arena, 2024 + static_cast<uint32_t>(k))},
                               {BiquadInFlags, arena.flags(LowPass | kBiquadExponentialScale | (1u << kBiquadCascadeShift) |
                                                           (stereo ? kBiquadStereo : 0u))},
                               {BiquadInFrequency, cutoffs[k]},
                               {BiquadInQ, arena.constant(0.1f)}});
    }
    DownwardRounding rounding;
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        for (int k = 0; k < kNodes; ++k) {
            // A slow sweep: a new cutoff every block, as the memo never sees.
            const int step = swept ? clock / kBlockFrames : 0;
            const float f = 0.55f + 0.0001f * static_cast<float>((step + 37 * k) % 1500);
            for (Frame& frame : cutoffs[k]->out) frame = {f, f};
        }
        if (together) {
            processBiquadGroup(nodes, kNodes, clock);
        } else {
            for (Node* node : nodes) node->process(*node, clock);
        }
        clock += kBlockFrames;
        benchmark::DoNotOptimize(nodes[kNodes - 1]->out[0]);
    }
    state.counters["per_node_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames * kNodes,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_BiquadSixteenAlone(benchmark::State& state) { biquadSixteen(state, false); }
void BM_BiquadSixteenTogether(benchmark::State& state) { biquadSixteen(state, true); }
BENCHMARK(BM_BiquadSixteenAlone)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_BiquadSixteenTogether)->ArgsProduct({{0, 1}, {0, 1}});

void BM_GraphicEq(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    auto band = [&](int k) { return arena.constant(0.7f + 0.01f * static_cast<float>(k)); };
    std::vector<std::pair<int, Node*>> inputs = {{GraphicEqInSignal, source}};
    for (int k = 0; k < kGraphicEqBands; ++k) inputs.push_back({GraphicEqInFirstBand + k, band(k)});
    inputs.push_back({GraphicEqInGain, arena.constant(0.75f)});
    Node* node = arena.wire(ModuleType::GraphicEq, inputs);
    renderBlocks(state, *node);
}
BENCHMARK(BM_GraphicEq);

// A ducking compressor: threshold -17 units, ratio 1/32, its own signal as
// the detector; the argument 1 lets the wide (AVX2) path run where the
// processor has it, 0 runs the plain one.
void BM_Compressor(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.wire(ModuleType::Compressor, {{CompressorInSignal, source},
                                                {CompressorInDetector, source},
                                                {CompressorInThreshold, arena.constant(0.6171875f)},
                                                {CompressorInRatio, arena.constant(-0.5f)},
                                                {CompressorInAttack, arena.constant(0.0078125f)},
                                                {CompressorInRelease, arena.constant(1.0f)}});
    renderBlocks(state, *node);
    allowWideVectors(true);
}
BENCHMARK(BM_Compressor)->ArgName("wide")->Arg(0)->Arg(1);

// The same compressor releasing: a silent detector and an envelope that
// starts 12 units up and falls, put back every 256 blocks.
void BM_CompressorRelease(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena arena;
    Node* node = arena.wire(ModuleType::Compressor, {{CompressorInSignal, noise(arena)},
                                                {CompressorInDetector, arena.constant(0.0f)},
                                                {CompressorInThreshold, arena.constant(0.6171875f)},
                                                {CompressorInRatio, arena.constant(-0.5f)},
                                                {CompressorInAttack, arena.constant(0.0078125f)},
                                                {CompressorInRelease, arena.constant(0.0625f)}});
    constexpr int kEnvelopeWord = 5;
    node->state.f[kEnvelopeWord] = 12.0f;
    renderFromState(state, *node);
    allowWideVectors(true);
}
BENCHMARK(BM_CompressorRelease)->ArgName("wide")->Arg(0)->Arg(1);

// A mono soft clipper at full rate, the kind most voices use.
void BM_ShaperSoftClip(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.wire(ModuleType::Shaper, {{ShaperInSignal, source},
                                            {ShaperInFlags, arena.flags(0x0)},
                                            {ShaperInRate, arena.constant(1.0f)},
                                            {ShaperInDrive, arena.constant(0.6f)},
                                            {ShaperInCrossMix, arena.constant(0.0f)},
                                            {ShaperInGain, arena.constant(0.75f)}});
    renderBlocks(state, *node);
}
BENCHMARK(BM_ShaperSoftClip);

}  // namespace
}  // namespace velmora::bench
