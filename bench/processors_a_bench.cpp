// Render cost of the Biquad, GraphicEq, Compressor and Shaper: one node fed
// a noise block, reported as time per frame per node.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "engine/module_type.h"
#include "engine/rounding.h"

namespace {

using velmora::Frame;
using velmora::kBlockFrames;
using velmora::ModuleType;
using velmora::Node;

// Nodes built by hand for one benchmark: constants, a held signal block and
// the node under test, freed with their private memory at the end.
class NodeArena {
public:
    NodeArena() = default;
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;
    ~NodeArena() {
        for (Node* n : nodes_) {
            std::free(n->buffer);
            std::free(n);
        }
    }

    Node* signal() { return allocate(heldProcess); }
    Node* constant(float value) {
        Node* n = allocate(heldProcess);
        for (Frame& f : n->out) f = {value, value};
        return n;
    }
    Node* flags(uint32_t bits) { return constant(std::bit_cast<float>(bits)); }
    Node* make(ModuleType type, std::initializer_list<Node*> inputs) {
        const velmora::ModuleEntry& entry = velmora::kModuleTable[static_cast<int>(type)];
        Node* n = allocate(entry.process);
        n->inputCount = static_cast<uint32_t>(inputs.size());
        if (entry.init != nullptr) entry.init(*n);
        int k = 0;
        for (Node* input : inputs) n->inputs[k++] = input;
        return n;
    }

private:
    static void heldProcess(Node&, int32_t) {}
    Node* allocate(velmora::ProcessFn process) {
        Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
        n->process = process;
        nodes_.push_back(n);
        return n;
    }
    std::vector<Node*> nodes_;
};

void fillNoise(Node& source) {
    uint32_t seed = 2024;
    for (Frame& f : source.out) {
        seed = seed * 1664525u + 1013904223u;
        const float left = static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f;
        seed = seed * 1664525u + 1013904223u;
        f = {left, static_cast<float>(static_cast<int32_t>(seed)) / 4294967296.0f};
    }
}

// Renders the node once per iteration under downward rounding, as the
// render loop does, with a growing block clock.
void renderLoop(benchmark::State& state, Node& node) {
    velmora::DownwardRounding rounding;
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        if (clock > 2000000000) clock = kBlockFrames, node.lastBlock = 0;
        benchmark::DoNotOptimize(node.out[0]);
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A two-stage stereo low-pass on the exponential scale, swept nowhere.
void BM_BiquadStereoTwoStage(benchmark::State& state) {
    NodeArena arena;
    Node* source = arena.signal();
    fillNoise(*source);
    Node* node = arena.make(ModuleType::Biquad,
                            {source, arena.flags(0x1c0), arena.constant(0.7f), arena.constant(0.05f)});
    renderLoop(state, *node);
}
BENCHMARK(BM_BiquadStereoTwoStage);

void BM_GraphicEq(benchmark::State& state) {
    NodeArena arena;
    Node* source = arena.signal();
    fillNoise(*source);
    auto band = [&](int k) { return arena.constant(0.7f + 0.01f * static_cast<float>(k)); };
    Node* node = arena.make(ModuleType::GraphicEq, {source, band(0), band(1), band(2), band(3), band(4), band(5),
                                                    band(6), band(7), band(8), band(9), arena.constant(0.75f)});
    renderLoop(state, *node);
}
BENCHMARK(BM_GraphicEq);

// A ducking compressor: threshold -17 units, ratio 1/32, its own signal as
// the detector.
void BM_Compressor(benchmark::State& state) {
    NodeArena arena;
    Node* source = arena.signal();
    fillNoise(*source);
    Node* node = arena.make(ModuleType::Compressor, {source, source, arena.constant(0.6171875f), arena.constant(-0.5f),
                                                     arena.constant(0.0078125f), arena.constant(1.0f)});
    renderLoop(state, *node);
}
BENCHMARK(BM_Compressor);

// A mono soft clipper at full rate, the kind most voices use.
void BM_ShaperSoftClip(benchmark::State& state) {
    NodeArena arena;
    Node* source = arena.signal();
    fillNoise(*source);
    Node* node = arena.make(ModuleType::Shaper, {source, arena.flags(0x0), arena.constant(1.0f), arena.constant(0.6f),
                                                 arena.constant(0.0f), arena.constant(0.75f)});
    renderLoop(state, *node);
}
BENCHMARK(BM_ShaperSoftClip);

}  // namespace
