// The Envelope: the per-note seven-stage envelope generator whose stage the
// voice machinery reads to learn when a voice has finished.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace velmora {

void processEnvelope(Node& node, int32_t clock);

enum EnvelopeInput : int {
    EnvInDelay = 0,
    EnvInAttack = 1,
    EnvInDecay = 2,
    EnvInSustainLevel = 3,
    EnvInSustainTime = 4,
    EnvInRelease = 5,
    EnvInSignal = 6,  // the signal the envelope shapes
    EnvInFlags = 7,   // the mode bits below, a Constant
    EnvInputCount = 8,
};

// Stored as an integer in state word EnvStage; a voice's state is its main
// envelope's stage + 1, so the numbers and their order are fixed.
enum EnvelopeStage : int32_t {
    StageStart = 0,
    StageDelay = 1,
    StageAttack = 2,
    StageDecay = 3,
    StageSustain = 4,
    StageRelease = 5,
    StageDone = 6,
};

// The voice states the voice machinery reads from a template's main envelope.
static_assert(voiceStateOfStage(StageStart) == VoiceStarted);
static_assert(voiceStateOfStage(StageRelease) == VoiceReleased);
static_assert(voiceStateOfStage(StageDone) == VoiceFinished);

// Mode bits of input EnvInFlags.
enum EnvelopeFlag : uint32_t {
    EnvExponentialDecay = 0x1,
    EnvExponentialRelease = 0x2,
    EnvInverted = 0x80,
};

enum EnvelopeWord : int {
    EnvStage = 0,
    EnvStageClock = 1,     // block clock at which the current timed stage began
    EnvLevel = 2,
    EnvFlags = 3,
    EnvAccumulator = 4,    // exponential decay / release accumulator
    EnvDelayFrames = 5,
    EnvAttackStep = 6,
    EnvDecayStep = 7,      // linear step or exponential factor
    EnvSustainLevel = 8,   // also the level a voice-triggered release starts from
    EnvSustainFrames = 9,
    EnvReleaseStep = 10,   // linear step or exponential factor
    // Nonzero while every frame of the output block is {s, s} with s the
    // float whose bits EnvHeldSample keeps: a held level times a Constant
    // signal. Whatever writes the block otherwise clears it first, so a
    // reader may take the one sample for the whole block.
    EnvBlockHeld = 11,
    EnvHeldSample = 12,
};

}  // namespace velmora
