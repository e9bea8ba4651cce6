// The Waveguide source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processWaveguide(Node& node, int32_t clock);

enum WaveguideInput : int {
    WaveguideInPosition = 0,  // where the bow meets the string
    WaveguideInPressure = 1,
    WaveguideInSpeed = 2,
    WaveguideInDetune = 3,  // lengthens the nut side's line
    WaveguideInOffset = 4,  // shifts the bow table
    WaveguideInputCount = 5,
};

}  // namespace velmora
