// The Noise source. Every value comes from the engine's one generator, so the
// order of draws (left white, left walk steps, then the same for the right in
// stereo frames) is part of the output.
#include "modules/sources/noise.h"

#include <bit>
#include <cmath>

#include "engine/numerics.h"

namespace velmora {

namespace {


// Paul Kellet's economy pink filter: three one-pole stages plus a direct term.
constexpr double kPoleB0 = 0.99765;
constexpr double kGainB0 = 0.0990460;
constexpr double kPoleB1 = 0.963;
constexpr double kGainB1 = 0.2965164;
constexpr double kPoleB2 = 0.57;
constexpr double kGainB2 = 1.0526913;
constexpr double kPinkDirect = 0.1848;
constexpr double kPinkScale = 0.2;
// The brown walk moves by at most 1/16 per accepted step.
constexpr double kWalkStep = 0.0625;
constexpr double kWalkLimit = 1.0;

// One channel's sample for colour m and amplitude a, on the channel's words
// (c = 0 left, 1 right).
inline float channelSample(StateWords& s, int c, float m, float a) {
    const float white = static_cast<float>(nextRandom());
    s.f[NoiseWhite + c] = white;
    const double w = white;
    // -0.0 counts as a colour: any set bit runs the pink filter.
    if (std::bit_cast<uint32_t>(m) != 0) {
        const float b0 = static_cast<float>(kPoleB0 * s.f[NoisePinkB0 + c] + kGainB0 * w);
        const float b1 = static_cast<float>(kPoleB1 * s.f[NoisePinkB1 + c] + kGainB1 * w);
        const float b2 = static_cast<float>(kPoleB2 * s.f[NoisePinkB2 + c] + kGainB2 * w);
        s.f[NoisePinkB0 + c] = b0;
        s.f[NoisePinkB1 + c] = b1;
        s.f[NoisePinkB2 + c] = b2;
        s.f[NoisePink + c] = static_cast<float>(kPinkScale * (((static_cast<double>(b2) + b1) + b0) + kPinkDirect * w));
    }
    const double pink = s.f[NoisePink + c];
    const double twiceColour = 2.0 * static_cast<double>(m);
    double y;
    if (twiceColour < 1.0) {
        y = w + (pink - w) * twiceColour;  // white at 0, pink at 0.5
    } else {
        // One accepted step: a step that would leave [-1, 1] is undone and
        // drawn again. The walk starts at 0 and only ever holds accepted
        // values, so a step back toward 0 is always accepted eventually.
        const double brown = s.f[NoiseBrown + c];
        double moved;
        do {
            const double step = static_cast<double>(static_cast<float>(nextRandom())) * kWalkStep;
            moved = brown + step;
        } while (!(std::fabs(moved) <= kWalkLimit));
        s.f[NoiseBrown + c] = static_cast<float>(moved);
        const double walked = s.f[NoiseBrown + c];
        y = pink + (walked - pink) * (twiceColour - 1.0);  // pink at 0.5, brown at 1
    }
    return static_cast<float>(y * a);
}

}  // namespace

void processNoise(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, NoiseInColour, clock);
    pull(node, NoiseInAmplitude, clock);
    const Frame* colour = inputFrames(node, NoiseInColour);
    const Frame* amplitude = inputFrames(node, NoiseInAmplitude);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float m = colour[i].left;
        const float a = amplitude[i].left;
        const float left = channelSample(node.state, 0, m, a);
        // A negative amplitude (or -0.0) gives the right channel noise of its own.
        const float right = std::signbit(a) ? channelSample(node.state, 1, m, a) : left;
        node.out[i] = {left, right};
    }
}

}  // namespace velmora
