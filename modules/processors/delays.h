// Delay lines: the tuned delay and the feedback echo.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processTunedDelay(Node& node, int32_t clock);
void processEcho(Node& node, int32_t clock);

// Tests only: false rounds the Echo's damping filter through the float
// conversion in every block (see delays.cpp); true goes back to rounding it by
// its bits where that is exact.
void allowEchoRoundingByBits(bool allowed);

// The inputs of both modules; the TunedDelay has the first three. The
// controls may differ between the channels of a stereo node.
enum DelayInput : int {
    DelayInSignal = 0,
    DelayInFlags = 1,       // a Constant, the bits below
    DelayInModulation = 2,  // the length scaled by 1 + this
    EchoInFeedback = 3,
    EchoInDamping = 4,      // squared: the feedback filter's coefficient
    EchoInDry = 5,
    EchoInWet = 6,
    TunedDelayInputCount = 3,
    EchoInputCount = 7,
};

// Flag bits of input 1, for both modules. The low four bits say how the
// length is given: kDelayNoteSynced takes the current note's period, any
// other value the length in bits 8 and up.
constexpr uint32_t kDelayLengthKindMask = 0xF;
constexpr uint32_t kDelayNoteSynced = 3;
constexpr int kDelayLengthShift = 8;
constexpr uint32_t kDelayHighPass = 0x20;  // Echo: the feedback filter is a high-pass
constexpr uint32_t kDelayMode = 0x40;      // TunedDelay: shorten; Echo: ping-pong
constexpr uint32_t kDelayStereo = 0x80;

}  // namespace velmora
