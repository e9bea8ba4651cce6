// The Compressor processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processCompressor(Node& node, int32_t clock);

enum CompressorInput : int {
    CompressorInSignal = 0,
    CompressorInDetector = 1,  // the signal whose level sets the gain
    CompressorInThreshold = 2,
    CompressorInRatio = 3,
    CompressorInAttack = 4,
    CompressorInRelease = 5,
    CompressorInputCount = 6,
};

}  // namespace velmora
