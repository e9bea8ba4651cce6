// Cost per frame of the per-note modules in the states a note spends most of
// its blocks in: an envelope inside its attack, exponential decay or linear
// release, and a channel gate following a playing or a silent channel. Each node's state is put back every few hundred blocks so
// that the stage being measured never ends.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/rounding.h"
#include "modules/sources/envelope.h"
#include "support/bench_support.h"
#include "voices/voice_modules.h"

namespace velmora::bench {
namespace {

// An envelope with flags `flags` on a constant signal, its state set to
// `stage` with the given level and step words.
Node* envelopeIn(NodeArena& arena, uint32_t flags, int32_t stage, float level, float accumulator, float step) {
    Node* env = arena.make(ModuleType::Envelope,
                           {arena.constant(0.0f), arena.constant(0.05f), arena.constant(0.2f), arena.constant(0.3f),
                            arena.constant(1.0f), arena.constant(0.3f), arena.constant(0.25f),
                            arena.flags(flags)});
    env->state.i[EnvStage] = stage;
    env->state.f[EnvLevel] = level;
    env->state.f[EnvAccumulator] = accumulator;
    env->state.f[EnvAttackStep] = step;
    env->state.f[EnvDecayStep] = step;
    env->state.f[EnvSustainLevel] = level;
    env->state.f[EnvReleaseStep] = step;
    return env;
}

// An envelope held in one stage, for a voice in the matching state.
void envelopeStage(benchmark::State& state, int32_t voiceState, uint32_t flags, int32_t stage, float level,
                   float accumulator, float step) {
    Voice voice{};
    voice.state = voiceState;
    gEngine.currentVoice = &voice;
    NodeArena arena;
    renderFromState(state, *envelopeIn(arena, flags, stage, level, accumulator, step));
}

void BM_EnvelopeAttack(benchmark::State& state) { envelopeStage(state, 3, 0, StageAttack, 0.0f, 0.0f, 1e-5f); }
BENCHMARK(BM_EnvelopeAttack);

void BM_EnvelopeExponentialDecay(benchmark::State& state) {
    envelopeStage(state, 4, 0x3, StageDecay, 1.0f, 1.0f, 0.9999f);
}
BENCHMARK(BM_EnvelopeExponentialDecay);

void BM_EnvelopeLinearRelease(benchmark::State& state) {
    envelopeStage(state, 6, 0, StageRelease, 0.8f, 1.0f, 1e-5f);
}
BENCHMARK(BM_EnvelopeLinearRelease);

// The gate of a channel whose voices sum to a varying signal, or to silence.
void gateOn(benchmark::State& state, bool silent) {
    NodeArena arena;
    Node* signal = arena.constant(0.0f);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float x = silent ? 0.0f : 0.125f * static_cast<float>(i % 5) - 0.25f;
        signal->out[i] = {x, -0.5f * x};
    }
    Node* gate = arena.make(ModuleType::ChannelGate, {signal, arena.constant(1.0f)});
    gate->state.f[GateLevel] = 1.0f;
    gate->state.f[GateAwake] = 1.0f;
    renderFromState(state, *gate);
}

void BM_ChannelGatePlaying(benchmark::State& state) { gateOn(state, false); }
BENCHMARK(BM_ChannelGatePlaying);

void BM_ChannelGateSilent(benchmark::State& state) { gateOn(state, true); }
BENCHMARK(BM_ChannelGateSilent);

}  // namespace
}  // namespace velmora::bench
