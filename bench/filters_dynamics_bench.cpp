// Render cost of the filters and dynamics: the Biquad, GraphicEq, Compressor
// and Shaper, one node fed a noise block, as time per frame per node.
#include <benchmark/benchmark.h>

#include "engine/module_type.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// A two-stage stereo low-pass on the exponential scale, swept nowhere.
void BM_BiquadStereoTwoStage(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.make(ModuleType::Biquad,
                            {source, arena.flags(0x1c0), arena.constant(0.7f), arena.constant(0.05f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_BiquadStereoTwoStage);

void BM_GraphicEq(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    auto band = [&](int k) { return arena.constant(0.7f + 0.01f * static_cast<float>(k)); };
    Node* node = arena.make(ModuleType::GraphicEq, {source, band(0), band(1), band(2), band(3), band(4), band(5),
                                                    band(6), band(7), band(8), band(9), arena.constant(0.75f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_GraphicEq);

// A ducking compressor: threshold -17 units, ratio 1/32, its own signal as
// the detector.
void BM_Compressor(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.make(ModuleType::Compressor, {source, source, arena.constant(0.6171875f), arena.constant(-0.5f),
                                                     arena.constant(0.0078125f), arena.constant(1.0f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_Compressor);

// A mono soft clipper at full rate, the kind most voices use.
void BM_ShaperSoftClip(benchmark::State& state) {
    NodeArena arena;
    Node* source = noise(arena);
    Node* node = arena.make(ModuleType::Shaper, {source, arena.flags(0x0), arena.constant(1.0f), arena.constant(0.6f),
                                                 arena.constant(0.0f), arena.constant(0.75f)});
    renderBlocks(state, *node);
}
BENCHMARK(BM_ShaperSoftClip);

}  // namespace
}  // namespace velmora::bench
