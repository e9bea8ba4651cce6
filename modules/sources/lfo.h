// The Lfo: a low-frequency modulation source evaluated once per block, with
// rate and amplitude that wander from cycle to cycle.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processLfo(Node& node, int32_t clock);

enum LfoInput : int {
    LfoInFlags = 0,  // the mode bits below, a Constant
    LfoInRate = 1,
    LfoInShape = 2,
    LfoInOffset = 3,  // the phase the cycle starts from
    LfoInAmplitude = 4,
    LfoInRateWander = 5,
    LfoInAmpWander = 6,
    LfoInputCount = 7,
};

// Mode bits of input LfoInFlags.
enum LfoFlag : uint32_t {
    LfoTriangle = 0x1,
    LfoPulse = 0x2,
    LfoSampleHold = 0x4,
    LfoSmoothRandom = 0x8,
    LfoUnipolarUp = 0x10,    // v -> (v + 1) / 2
    LfoUnipolarDown = 0x20,  // v -> (v - 1) / 2, after the upward shift
    LfoTempoSync = 0x40,
    LfoStereo = 0x80,
};

// State words; each right-channel word is the left one's + 1.
enum LfoWord : int {
    LfoInitialised = 0,  // low byte: 1 once the first block has drawn its targets
    LfoAdvance = 1,      // phase advance per block (cycles)
    LfoPhase = 3,
    LfoRatePrevious = 7,
    LfoRateCurrent = 9,
    LfoAmpPrevious = 11,
    LfoAmpCurrent = 13,
    LfoRandomPrevious = 15,
    LfoRandomCurrent = 17,
    // What the advance was computed from: the rate's bits, the tempo's bits
    // (0 when free-running), and the rounding mode with the tempo-sync bit
    // and a valid mark.
    LfoAdvanceRate = 19,
    LfoAdvanceTempo = 20,
    LfoAdvanceMode = 21,
};

}  // namespace velmora
