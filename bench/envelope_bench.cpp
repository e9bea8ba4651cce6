// Cost per frame of the Envelope in the stages a note spends most of its
// blocks in: its attack, exponential decay or linear release, with its state
// put back every few hundred blocks so that the stage never ends, and the
// sustain it reaches by itself after a short attack and decay.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/rounding.h"
#include "modules/sources/envelope.h"
#include "support/bench_support.h"

namespace velmora::bench {
namespace {

// An envelope with flags `flags` on a constant signal, its state set to
// `stage` with the given level and step words.
Node* envelopeIn(NodeArena& arena, uint32_t flags, int32_t stage, float level, float accumulator, float step) {
    Node* env = arena.wire(ModuleType::Envelope, {{EnvInDelay, arena.constant(0.0f)},
                                              {EnvInAttack, arena.constant(0.05f)},
                                              {EnvInDecay, arena.constant(0.2f)},
                                              {EnvInSustainLevel, arena.constant(0.3f)},
                                              {EnvInSustainTime, arena.constant(1.0f)},
                                              {EnvInRelease, arena.constant(0.3f)},
                                              {EnvInSignal, arena.constant(0.25f)},
                                              {EnvInFlags, arena.flags(flags)}});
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
void envelopeStage(benchmark::State& state, uint32_t flags, int32_t stage, float level, float accumulator,
                   float step) {
    Voice voice{};
    voice.state = voiceStateOfStage(stage);
    gEngine.currentVoice = &voice;
    NodeArena arena;
    renderFromState(state, *envelopeIn(arena, flags, stage, level, accumulator, step));
}

void BM_EnvelopeAttack(benchmark::State& state) { envelopeStage(state, 0, StageAttack, 0.0f, 0.0f, 1e-5f); }
BENCHMARK(BM_EnvelopeAttack);

void BM_EnvelopeExponentialDecay(benchmark::State& state) {
    envelopeStage(state, 0x3, StageDecay, 1.0f, 1.0f, 0.9999f);
}
BENCHMARK(BM_EnvelopeExponentialDecay);

void BM_EnvelopeLinearRelease(benchmark::State& state) {
    envelopeStage(state, 0, StageRelease, 0.8f, 1.0f, 1e-5f);
}
BENCHMARK(BM_EnvelopeLinearRelease);

void BM_EnvelopeSustain(benchmark::State& state) {
    Voice voice{};
    voice.state = voiceStateOfStage(StageDelay);
    gEngine.currentVoice = &voice;
    NodeArena arena;
    Node* signal = arena.constant(0.25f);
    // Short attack and exponential decay, then the 100-second sustain.
    Node* env = arena.wire(ModuleType::Envelope, {{EnvInDelay, arena.constant(0.0f)},
                                              {EnvInAttack, arena.constant(0.05f)},
                                              {EnvInDecay, arena.constant(0.2f)},
                                              {EnvInSustainLevel, arena.constant(0.6f)},
                                              {EnvInSustainTime, arena.constant(1.0f)},
                                              {EnvInRelease, arena.constant(0.3f)},
                                              {EnvInSignal, signal},
                                              {EnvInFlags, arena.flags(0x3)}});
    renderBlocks(state, *env);
}
BENCHMARK(BM_EnvelopeSustain);

}  // namespace
}  // namespace velmora::bench
