// Cost of the sound sources per frame and node, under inputs like the
// patch's: a stereo band-limited pulse, an envelope holding its sustain,
// a stereo shared LFO and stereo coloured noise.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"

namespace velmora {
namespace {

// Renders `node` block after block under downward rounding, as the render
// loop does, and reports frames per second (ns per frame = 1e9 / that).
void renderBlocks(benchmark::State& state, Node& node) {
    DownwardRounding rounding;
    int32_t clock = 16;
    for (auto _ : state) {
        node.process(node, clock);
        clock += kBlockFrames;
        benchmark::DoNotOptimize(node.out[0]);
    }
    // Shown as time per frame for the one node, like every module benchmark.
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

float flagWord(uint32_t bits) { return std::bit_cast<float>(bits); }

// Nodes wired by hand, freed with the arena.
class Arena {
public:
    ~Arena() {
        for (Node* n : nodes_) std::free(n);
    }
    Node* constant(float value) { return constant(value, value); }
    Node* constant(float left, float right) {
        Node* n = allocate(ModuleType::Constant);
        for (Frame& f : n->out) f = {left, right};
        return n;
    }
    Node* make(ModuleType type, std::initializer_list<Node*> inputs) {
        Node* n = allocate(type);
        for (Node* input : inputs) n->inputs[n->inputCount++] = input;
        return n;
    }

private:
    Node* allocate(ModuleType type) {
        Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
        n->process = kModuleTable[static_cast<int>(type)].process;
        nodes_.push_back(n);
        return n;
    }
    std::vector<Node*> nodes_;
};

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
    Arena arena;
    // Sawtooth family, sum mode, stereo (0x8a), slightly detuned right channel.
    Node* osc = arena.make(ModuleType::Oscillator,
                           {arena.constant(flagWord(0x8a)), arena.constant(0.0f, 0.0f), arena.constant(0.0f, 0.1f),
                            arena.constant(0.3f, 0.35f), arena.constant(0.0f), arena.constant(0.5f)});
    renderBlocks(state, *osc);
}
BENCHMARK(BM_OscillatorStereoPulse);

// The most common voice oscillator: one band-limited sawtooth read, mono.
void BM_OscillatorSaw(benchmark::State& state) {
    Voice voice{};
    prepareEngine(&voice);
    voice.increment = static_cast<float>(keyIncrement(57));
    Arena arena;
    Node* osc = arena.make(ModuleType::Oscillator,
                           {arena.constant(flagWord(0x02)), arena.constant(0.0f), arena.constant(0.0f),
                            arena.constant(0.5f), arena.constant(0.0f), arena.constant(0.5f)});
    renderBlocks(state, *osc);
}
BENCHMARK(BM_OscillatorSaw);

void BM_EnvelopeSustain(benchmark::State& state) {
    Voice voice{};
    voice.state = 2;
    prepareEngine(&voice);
    Arena arena;
    Node* signal = arena.constant(0.25f);
    // Short attack and exponential decay, then the 100-second sustain.
    Node* env = arena.make(ModuleType::Envelope,
                           {arena.constant(0.0f), arena.constant(0.05f), arena.constant(0.2f), arena.constant(0.6f),
                            arena.constant(1.0f), arena.constant(0.3f), signal, arena.constant(flagWord(0x3))});
    renderBlocks(state, *env);
}
BENCHMARK(BM_EnvelopeSustain);

void BM_LfoStereoSine(benchmark::State& state) {
    prepareEngine(nullptr);
    Arena arena;
    Node* lfo = arena.make(ModuleType::Lfo,
                           {arena.constant(flagWord(0x80)), arena.constant(0.5f), arena.constant(0.5f),
                            arena.constant(0.0f, 0.25f), arena.constant(1.0f), arena.constant(0.5f),
                            arena.constant(0.5f)});
    renderBlocks(state, *lfo);
}
BENCHMARK(BM_LfoStereoSine);

void BM_NoiseStereoColoured(benchmark::State& state) {
    prepareEngine(nullptr);
    Arena arena;
    // Between pink and brown: pink filter and walk both run, both channels.
    Node* noise = arena.make(ModuleType::Noise, {arena.constant(0.75f), arena.constant(-0.5f)});
    renderBlocks(state, *noise);
}
BENCHMARK(BM_NoiseStereoColoured);

}  // namespace
}  // namespace velmora
