// Render cost of the delay and reverb modules, in nanoseconds per frame for
// one node, each in the stereo set-up the patch uses most.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "engine/module_type.h"
#include "engine/rounding.h"

namespace velmora {
namespace {

void holdBlock(Node&, int32_t) {}

// Nodes built by hand for one benchmark, freed with their memory at the end.
class Graph {
public:
    ~Graph() {
        for (Node* n : nodes_) {
            std::free(n->buffer);
            std::free(n);
        }
    }

    Node* constant(float left, float right) {
        Node* n = allocate();
        n->process = kModuleTable[static_cast<int>(ModuleType::Constant)].process;
        for (Frame& f : n->out) f = {left, right};
        return n;
    }
    Node* constant(float value) { return constant(value, value); }
    Node* flags(uint32_t bits) { return constant(std::bit_cast<float>(bits)); }

    // A source whose block never changes: a rough stereo signal.
    Node* source() {
        Node* n = allocate();
        n->process = holdBlock;
        for (int i = 0; i < kBlockFrames; ++i) n->out[i] = {(i % 5) * 0.2f - 0.4f, (i % 3) * 0.3f - 0.3f};
        return n;
    }

    Node* make(ModuleType type, std::vector<Node*> inputs) {
        const ModuleEntry& entry = kModuleTable[static_cast<int>(type)];
        Node* n = allocate();
        n->process = entry.process;
        n->inputCount = static_cast<uint32_t>(inputs.size());
        if (entry.init) entry.init(*n);
        for (size_t k = 0; k < inputs.size(); ++k) n->inputs[k] = inputs[k];
        return n;
    }

private:
    Node* allocate() {
        nodes_.push_back(static_cast<Node*>(std::calloc(1, sizeof(Node))));
        return nodes_.back();
    }
    std::vector<Node*> nodes_;
};

void renderFrames(benchmark::State& state, Node& node) {
    DownwardRounding rounding;
    int32_t clock = kBlockFrames;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        benchmark::DoNotOptimize(node.out);
    }
    // Shown as time per frame (e.g. "6.9ns").
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Stereo, 338 frames shortened by a block, a fractional right line.
void BM_TunedDelay(benchmark::State& state) {
    Graph g;
    Node* node = g.make(ModuleType::TunedDelay, {g.source(), g.flags(0x152c1), g.constant(0.0f, 0.0234375f)});
    renderFrames(state, *node);
}
BENCHMARK(BM_TunedDelay);

// Stereo ping-pong over three quarters of a beat at 128 bpm, damped feedback.
void BM_Echo(benchmark::State& state) {
    Graph g;
    Node* node = g.make(ModuleType::Echo, {g.source(), g.flags((15504u << 8) | 0xC0), g.constant(0.0f),
                                           g.constant(0.6f), g.constant(0.7f), g.constant(1.0f), g.constant(0.4f)});
    renderFrames(state, *node);
}
BENCHMARK(BM_Echo);

// Both sides running (width 1).
void BM_Reverb(benchmark::State& state) {
    Graph g;
    Node* node = g.make(ModuleType::Reverb, {g.source(), g.constant(0.5f), g.constant(0.8f), g.constant(0.3f),
                                             g.constant(1.0f), g.constant(0.3f), g.constant(1.0f)});
    renderFrames(state, *node);
}
BENCHMARK(BM_Reverb);

}  // namespace
}  // namespace velmora
