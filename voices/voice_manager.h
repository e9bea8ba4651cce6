// The per-channel polyphonic instrument and the note handlers.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processVoiceManager(Node& node, int32_t clock);
void noteOn(int32_t channel, int32_t key, int32_t velocity);
void noteOff(int32_t channel, int32_t key, int32_t velocity);

// VoiceManager state words.
enum VoiceManagerWord : int {
    VmActiveCount = 0,
    VmPitchFactor = 1,
    VmGlideTime = 2,
    VmGlidePos = 3,
    VmGlideFrom = 4,
    VmGlideTo = 5,
    VmGlideKey = 6,
    VmHeldKeys = 7,    // 16 words
    VmHeldTimes = 23,  // 16 words
    VmPitchInput = 39,  // the pitch input's bits the pitch factor was last computed from
    VmPitchKept = 40,   // 1 when the factor was computed under downward rounding, so kept; else 0
};

}  // namespace velmora
