// The Reverb processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processReverb(Node& node, int32_t clock);

enum ReverbInput : int {
    ReverbInSignal = 0,   // summed to mono for the feed
    ReverbInGain = 1,     // the feed's gain, cubed
    ReverbInSize = 2,     // room size 0..1: the comb feedback
    ReverbInDamping = 3,  // 0..1: the combs' low-pass
    ReverbInDry = 4,
    ReverbInWet = 5,
    ReverbInWidth = 6,    // the cross mix; exactly 0.0 runs the left side alone
    ReverbInputCount = 7,
};

}  // namespace velmora
