// The Waveguide source: a bowed string made of two fractional delay lines, one
// on each side of the bow. The nut reflects inverted, the bridge reflects
// inverted through a one-pole lowpass, and the bow meets the two travelling
// waves through a friction table. The string length follows the voice's pitch.
#include "modules/sources/waveguide.h"

#include <cmath>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

enum : int {
    WriteA = 0,       // write index of line A, bridge side (integer)
    WriteB = 1,       // write index of line B, nut side (integer)
    DelayA = 2,       // line A delay, whole frames (integer)
    DelayB = 3,       // line B delay, whole frames (integer)
    FractionA = 4,    // line A delay, fractional part (float)
    FractionB = 5,    // line B delay, fractional part (float)
    Lowpass = 6,      // bridge lowpass memory (float)
    Bridge = 7,       // bridge reflection of the current frame (float)
    Nut = 8,          // nut reflection of the current frame (float)
    BowVelocity = 9,  // velocity-derived bow speed (float)
    BowSpeed = 10,    // bow speed input (float)
    TableOffset = 11, // bow-table offset (float)
    TableSlope = 12,  // bow-table slope (float)
};

enum : int { Position = 0, Pressure = 1, Speed = 2, Detune = 3, Offset = 4 };

// Two lines of 131,072 floats fill the one-megabyte private memory: line A
// first, then line B. Every index is taken modulo the line length.
constexpr uint32_t kLineLength = 131072;
constexpr uint32_t kLineMask = kLineLength - 1;
static_assert(2 * kLineLength * sizeof(float) == kDelayMemoryBytes);

constexpr double kBowDivisor = 5.0;          // bow position and velocity span a fifth of their range
constexpr double kBowFloor = 0.027236;       // keeps the bow off the bridge and the speed above 0
constexpr double kHalfFrame = 0.5;           // the period less half a frame is the string length
constexpr double kDetunePerUnit = 0.0625;    // detune 1.0 lengthens line B by 1/16 of the string
constexpr double kOffsetScale = 0.28125;     // bow-table offset per unit of input
constexpr double kSlopeBase = 5.0;           // bow-table slope at zero pressure
constexpr double kSlopePerPressure = 4.0;    // full pressure flattens the slope to 1
constexpr double kBridgeInput = 0.4275;      // 0.95 gain times (1 - 0.55)
constexpr double kBridgePole = 0.55;         // the string's losses at the bridge
constexpr double kTableBias = 0.75;          // g reaches 1 where |argument| = 0.25
constexpr double kOutputGain = 2.0;          // the wave leaving line A, doubled

inline double readLine(const float* line, uint32_t write, int32_t delay, float fraction) {
    // A delay of delay + fraction frames, interpolated toward the older sample.
    const uint32_t r = (write - static_cast<uint32_t>(delay)) & kLineMask;
    const double newer = line[r];
    return newer + fraction * (line[(r - 1) & kLineMask] - newer);
}

}  // namespace

void processWaveguide(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);

    StateWords& s = node.state;
    const Voice& voice = *gEngine.currentVoice;
    const double bowPosition = inputValue(node, Position) / kBowDivisor + kBowFloor;
    const double length = 1.0 / static_cast<double>(voice.increment) - kHalfFrame;
    s.f[BowVelocity] = static_cast<float>(voice.velocityValue / kBowDivisor + kBowFloor);

    // A silent voice (increment 0) or a wild input gives a delay of no sensible
    // length; the indices are masked, so the reads stay inside the lines.
    const double delayA = length * bowPosition;
    s.i[DelayA] = floorToInt(delayA);
    s.f[FractionA] = static_cast<float>(delayA - std::floor(delayA));
    const double delayB = length * (1.0 + inputValue(node, Detune) * kDetunePerUnit - bowPosition);
    s.i[DelayB] = floorToInt(delayB);
    s.f[FractionB] = static_cast<float>(delayB - std::floor(delayB));

    s.f[BowSpeed] = inputValue(node, Speed);
    s.f[TableOffset] = static_cast<float>(inputValue(node, Offset) * kOffsetScale);
    s.f[TableSlope] = static_cast<float>(kSlopeBase - kSlopePerPressure * inputValue(node, Pressure));

    float* lineA = static_cast<float*>(node.buffer);
    float* lineB = lineA + kLineLength;
    uint32_t writeA = s.u[WriteA] & kLineMask;
    uint32_t writeB = s.u[WriteB] & kLineMask;
    const int32_t delayFramesA = s.i[DelayA];
    const int32_t delayFramesB = s.i[DelayB];
    const float fractionA = s.f[FractionA];
    const float fractionB = s.f[FractionB];
    float lowpass = s.f[Lowpass];
    float bridge = s.f[Bridge];
    float nut = s.f[Nut];
    const double bowSpeed = static_cast<double>(s.f[BowVelocity]) * s.f[BowSpeed];
    const float offset = s.f[TableOffset];
    const float slope = s.f[TableSlope];

    for (int i = 0; i < kBlockFrames; ++i) {
        // Both lines are read before either is written, so a wave written in
        // this frame comes back after the full delay.
        const double xa = readLine(lineA, writeA, delayFramesA, fractionA);
        const double xb = readLine(lineB, writeB, delayFramesB, fractionB);
        nut = static_cast<float>(-xb);
        const double lp = kBridgeInput * xa + kBridgePole * lowpass;
        lowpass = static_cast<float>(lp);
        bridge = static_cast<float>(-lp);

        // The bow pushes with its speed less the string's speed at the bow,
        // the sum of the two incoming waves; the friction table decides how
        // much of that difference it passes (stick) or loses (slip).
        const double deltaV = bowSpeed - (static_cast<double>(bridge) + nut);
        const double t = std::fabs((deltaV + offset) * slope) + kTableBias;
        const double t2 = t * t;
        // g = 1 / t2^2, at most 1. Where t2^2 <= 1 the quotient is at least
        // 1 in any rounding (1 is exact and the true quotient is not below
        // it), so the clamped g is exactly 1 and the division can be skipped;
        // a NaN still takes the division and stays NaN.
        const double t4 = t2 * t2;
        const double g = t4 <= 1.0 ? 1.0 : 1.0 / t4;
        const double y = deltaV * g;

        lineB[writeB] = static_cast<float>(y + bridge + kDenormalGuard);
        writeB = (writeB + 1) & kLineMask;
        lineA[writeA] = static_cast<float>(y + nut + kDenormalGuard);
        writeA = (writeA + 1) & kLineMask;
        const float x = static_cast<float>(kOutputGain * xa);
        node.out[i] = {x, x};
    }

    s.u[WriteA] = writeA;
    s.u[WriteB] = writeB;
    s.f[Lowpass] = lowpass;
    s.f[Bridge] = bridge;
    s.f[Nut] = nut;
}

}  // namespace velmora
