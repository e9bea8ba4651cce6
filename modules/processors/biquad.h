// The Biquad processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processBiquad(Node& node, int32_t clock);

// Renders up to kMaxBiquadGroup Biquad nodes whose inputs are already
// rendered for this block, several filters to an instruction where their
// cascade length and stereo flag agree: each node's block and memory come
// out with the bits processBiquad gives it. Nodes already rendered for this
// block are left as they are.
constexpr int kMaxBiquadGroup = 64;
void processBiquadGroup(Node* const* nodes, int count, int32_t clock);

// Tests only: empties the store of recent coefficient sets, so that the next
// blocks compute theirs.
void forgetBiquadCoefficientSets();

// Tests and benchmarks only: false renders every block the guarded way (see biquad.cpp);
// true goes back to trying each block without the guard in the feedback.
void allowUnguardedFeedback(bool allowed);

// Tests and benchmarks only: false renders every frame of a block that
// repeats one frame (see biquad.cpp); true goes back to rendering it once.
void allowRepeatedFrames(bool allowed);

// Tests and benchmarks only: false stores the unguarded feedback through the
// float conversion (see biquad.cpp); true goes back to rounding it by its bits.
void allowRoundingByBits(bool allowed);

enum BiquadInput : int {
    BiquadInSignal = 0,
    BiquadInFlags = 1,      // the kind and the bits below, a Constant
    BiquadInFrequency = 2,  // 0..1: linear, or on the exponential scale
    BiquadInQ = 3,
    BiquadInputCount = 4,
};

// The response kinds, in the low four bits of the flags (input 1).
enum BiquadKind : uint32_t {
    LowPass = 0,
    HighPass = 1,
    BandPassPeakQ = 2,
    BandPassUnity = 3,
    Notch = 4,
    AllPass = 5,
};
constexpr uint32_t kBiquadLastKind = AllPass;

// Flag bits of input 1 beside the kind.
constexpr uint32_t kBiquadKindMask = 0xF;
constexpr uint32_t kBiquadExponentialScale = 0x40;  // frequency input on the exponential scale
constexpr uint32_t kBiquadStereo = 0x80;
// Bits 8-15: the stages in the cascade beyond the first.
constexpr int kBiquadCascadeShift = 8;
constexpr uint32_t kBiquadCascadeMask = 0xFF;
// The state words hold memory for four stages; a longer cascade is cut to it,
// and the validator refuses it.
constexpr uint32_t kBiquadMaxExtraStages = 3;

}  // namespace velmora
