// The Compressor processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processCompressor(Node& node, int32_t clock);

// The wide path's base-2 exponential and logarithm of four values at once,
// giving mathExp2's and mathLog2's bits; for its tests. Each returns false,
// writing nothing, where wide vectors are off or a value lies outside the
// range the lanes take (exponents beyond +-1000; logarithms of values that
// are not normal, finite and positive).
bool exp2FourLanes(const double* x, double* y);
bool log2FourLanes(const double* x, double* y);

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
