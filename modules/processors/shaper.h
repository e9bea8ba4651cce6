// The Shaper processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processShaper(Node& node, int32_t clock);

enum ShaperInput : int {
    ShaperInSignal = 0,
    ShaperInFlags = 1,     // the kind and the bits below, a Constant
    ShaperInRate = 2,      // the fraction of frames that take a new input
    ShaperInDrive = 3,
    ShaperInCrossMix = 4,  // how much of the other channel each one takes
    ShaperInGain = 5,
    ShaperInputCount = 6,
};

// The shapes, in the low four bits of the flags (input 1).
enum ShaperKind : uint32_t {
    SoftClip = 0,
    Quantise = 1,
    HardClip = 2,
};
constexpr uint32_t kShaperLastKind = HardClip;

// Flag bits of input 1 beside the kind.
constexpr uint32_t kShaperKindMask = 0xF;
constexpr uint32_t kShaperExponentialScale = 0x40;  // rate input on the exponential scale
constexpr uint32_t kShaperStereo = 0x80;

}  // namespace velmora
