// The Sampler source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processSampler(Node& node, int32_t clock);

enum SamplerInput : int {
    SamplerInFlags = 0,  // the slot and the mode bits below, a Constant
    SamplerInCoarse = 1,
    SamplerInFine = 2,
    SamplerInLoopStart = 3,  // loop points as fractions of the sample's length
    SamplerInLoopEnd = 4,
    SamplerInAmplitude = 5,
    SamplerInputCount = 6,
};

// Bits of input SamplerInFlags: the slot in the low six, then the mode.
constexpr uint32_t kSamplerSlotMask = 0x3f;
constexpr uint32_t kSamplerAlternate = 0x40;  // backward, or back and forth with the loop bit
constexpr uint32_t kSamplerLoop = 0x80;

// The slots the Sampler plays from. The sample bank fills them before the
// piece renders (player/sample_bank.h) and frees them after; the Sampler
// only reads them.
constexpr int kSampleSlots = 64;
static_assert(kSamplerSlotMask + 1 == kSampleSlots);

struct SampleSlot {
    int32_t frameCount;
    int16_t* frames;  // frameCount mono frames at 44,100 Hz
};

// Slot i holds sample i; null where there is none.
extern SampleSlot* gSampleBank[kSampleSlots];

}  // namespace velmora
