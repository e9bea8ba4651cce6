// Render cost of the Sampler and the Waveguide, per frame of one node.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/node.h"
#include "engine/rounding.h"
#include "player/sample_bank.h"

namespace {

using namespace velmora;

// Nodes made by hand: constant inputs and one module node, freed at the end.
class Graph {
public:
    ~Graph() {
        for (Node* n : nodes_) {
            std::free(n->buffer);
            std::free(n);
        }
    }
    Node* constant(float value) {
        Node* n = alloc();
        n->process = kModuleTable[static_cast<int>(ModuleType::Constant)].process;
        n->shared = 1;
        for (Frame& f : n->out) f = {value, value};
        return n;
    }
    Node* module(ModuleType type, std::initializer_list<Node*> inputs) {
        const ModuleEntry& entry = kModuleTable[static_cast<int>(type)];
        Node* n = alloc();
        n->process = entry.process;
        n->inputCount = static_cast<uint32_t>(inputs.size());
        if (entry.init != nullptr) entry.init(*n);
        int k = 0;
        for (Node* input : inputs) n->inputs[k++] = input;
        return n;
    }

private:
    Node* alloc() {
        nodes_.push_back(static_cast<Node*>(std::calloc(1, sizeof(Node))));
        return nodes_.back();
    }
    std::vector<Node*> nodes_;
};

void renderBlocks(benchmark::State& state, Node& node) {
    DownwardRounding rounding;
    int32_t clock = 16;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        benchmark::DoNotOptimize(node.out);
    }
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockFrames,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}

// A 51,520-frame sample looped over its whole length a little above its
// stored speed: the loop points are evaluated every frame, the costliest mode.
void BM_Sampler(benchmark::State& state) {
    constexpr int kFrames = 51520;
    auto* slot = static_cast<SampleSlot*>(std::calloc(1, sizeof(SampleSlot)));
    slot->frameCount = kFrames;
    slot->frames = static_cast<int16_t*>(std::calloc(kFrames, sizeof(int16_t)));
    for (int k = 0; k < kFrames; ++k) slot->frames[k] = static_cast<int16_t>(k * 13);
    clearSampleBank();
    gSampleBank[0] = slot;
    Voice voice{};
    voice.keyValue = 50.0f / 128.0f;
    Voice* const previousVoice = gEngine.currentVoice;
    gEngine.currentVoice = &voice;

    Graph graph;
    Node* node = graph.module(ModuleType::Sampler,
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

    Graph graph;
    Node* node = graph.module(ModuleType::Waveguide, {graph.constant(0.4f), graph.constant(0.6f),
                                                      graph.constant(1.0f), graph.constant(0.01f),
                                                      graph.constant(0.1f)});
    renderBlocks(state, *node);
    gEngine.currentVoice = previousVoice;
}
BENCHMARK(BM_Waveguide);

}  // namespace
