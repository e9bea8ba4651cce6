// The Noise source: white, pink and brown noise with a continuous colour
// crossfade; a negative amplitude makes the frame stereo.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processNoise(Node& node, int32_t clock);

enum NoiseInput : int {
    NoiseInColour = 0,     // 0 white .. 1 brown, crossfaded
    NoiseInAmplitude = 1,  // negative: both channels drawn, so the frame is stereo
    NoiseInputCount = 2,
};

// State words; each right-channel word is the left one's + 1.
enum NoiseWord : int {
    NoiseWhite = 0,
    NoisePink = 2,
    NoiseBrown = 4,  // the bounded random walk, in [-1, 1]
    NoisePinkB0 = 6,
    NoisePinkB1 = 8,
    NoisePinkB2 = 10,
};

}  // namespace velmora
