// The Sampler source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processSampler(Node& node, int32_t clock);

// The slots the Sampler plays from. The sample bank fills them before the
// piece renders (player/sample_bank.h) and frees them after; the Sampler
// only reads them.
constexpr int kSampleSlots = 64;

struct SampleSlot {
    int32_t frameCount;
    int16_t* frames;  // frameCount mono frames at 44,100 Hz
};

// Slot i holds sample i; null where there is none.
extern SampleSlot* gSampleBank[kSampleSlots];

}  // namespace velmora
