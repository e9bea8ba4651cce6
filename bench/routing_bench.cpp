// Render cost of the arithmetic and routing modules, per frame of one node.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/module_type.h"
#include "engine/wide_vectors.h"
#include "sequencer/sequencer.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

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

// A bus of the output stage: sixteen signals, each with its own gain; the
// argument 1 lets the wide (AVX2) path run where the processor has it, 0
// runs the plain one.
void BM_Mixer(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    NodeArena g;
    std::vector<Node*> inputs;
    for (uint32_t k = 0; k < 16; ++k) inputs.push_back(noise(g, k + 1));
    for (int k = 0; k < 16; ++k) inputs.push_back(g.constant(0.05f * static_cast<float>(k)));
    renderBlocks(state, *g.make(ModuleType::Mixer, inputs));
    allowWideVectors(true);
}
BENCHMARK(BM_Mixer)->ArgName("wide")->Arg(0)->Arg(1);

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

}  // namespace
}  // namespace velmora::bench
