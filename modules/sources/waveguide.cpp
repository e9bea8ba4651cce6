// The Waveguide source: a bowed string made of two fractional delay lines, one
// on each side of the bow. The nut reflects inverted, the bridge reflects
// inverted through a one-pole lowpass, and the bow meets the two travelling
// waves through a friction table. The string length follows the voice's pitch.
#include "modules/sources/waveguide.h"

#include <cmath>

#include "engine/frame_pair.h"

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

// Two lines of 131,072 floats fill the one-megabyte private memory: line A
// first, then line B. Every index is taken modulo the line length.
constexpr uint32_t kLineLength = kDelayLineFrames;
constexpr uint32_t kLineMask = kLineLength - 1;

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

// The block's per-frame work on two frames at a time, frame i in lane 0 and
// frame i + 1 in lane 1, for blocks where no index wraps and both delays are
// at least two frames. Then frame i + 1 reads only cells written before
// frame i, so reading both frames before writing either reads what the
// frame-by-frame loop reads; each lane rounds as that loop does, and only the
// bridge low-pass, whose frames depend on each other, runs frame by frame.
// Returns the last frame's low-pass, bridge and nut in the reference words.
#ifdef __SSE2__
struct PairBlock {
    const float* readA;  // newer cell of frame 0 in line A; its older cell is readA[-1]
    const float* readB;
    float* writeA;
    float* writeB;
    double fractionA;
    double fractionB;
    double bowSpeed;
    double offset;
    double slope;

    void run(Frame* out, float& lowpass, float& bridge, float& nut) const {
        const __m128d signMask = _mm_set1_pd(-0.0);
        const __m128d one = _mm_set1_pd(1.0);
        constexpr int kBothLanes = 3;  // the sign mask of two true comparisons
        for (int i = 0; i < kBlockFrames; i += 2) {
            const FramePair newerA = widen(readA + i);
            const FramePair xa = newerA + fractionA * (widen(readA + i - 1) - newerA);
            const FramePair newerB = widen(readB + i);
            const FramePair xb = newerB + fractionB * (widen(readB + i - 1) - newerB);
            const FramePair nuts = roundToFloats(-xb);
            const FramePair drive = kBridgeInput * xa;
            const double lp0 = drive[0] + kBridgePole * lowpass;
            lowpass = static_cast<float>(lp0);
            const double lp1 = drive[1] + kBridgePole * lowpass;
            lowpass = static_cast<float>(lp1);
            const FramePair bridges = roundToFloats(-FramePair{lp0, lp1});

            const FramePair deltaV = bowSpeed - (bridges + nuts);
            const __m128d scaled = reinterpret_cast<__m128d>((deltaV + offset) * slope);
            const FramePair t = reinterpret_cast<FramePair>(_mm_andnot_pd(signMask, scaled)) + kTableBias;
            const FramePair t2 = t * t;
            const __m128d t4 = reinterpret_cast<__m128d>(t2 * t2);
            // As in the frame loop: g is exactly 1 where t4 <= 1, else 1 / t4.
            // The division is skipped where both frames stick.
            const __m128d clamped = _mm_cmple_pd(t4, one);
            __m128d g = one;
            if (_mm_movemask_pd(clamped) != kBothLanes) {
                g = _mm_or_pd(_mm_and_pd(clamped, one), _mm_andnot_pd(clamped, _mm_div_pd(one, t4)));
            }
            const FramePair y = deltaV * reinterpret_cast<FramePair>(g);

            narrow(writeB + i, (y + bridges) + kDenormalGuard);
            narrow(writeA + i, (y + nuts) + kDenormalGuard);
            const __m128 x = _mm_cvtpd_ps(reinterpret_cast<__m128d>(kOutputGain * xa));
            _mm_storeu_ps(&out[i].left, _mm_unpacklo_ps(x, x));
            bridge = static_cast<float>(bridges[1]);
            nut = static_cast<float>(nuts[1]);
        }
    }

    // Two neighbouring cells, widened.
    static FramePair widen(const float* cells) {
        const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells));
        return reinterpret_cast<FramePair>(_mm_cvtps_pd(_mm_castsi128_ps(bits)));
    }

    // Both lanes rounded to floats into two neighbouring cells.
    static void narrow(float* cells, FramePair v) {
        const __m128 rounded = _mm_cvtpd_ps(reinterpret_cast<__m128d>(v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cells), _mm_castps_si128(rounded));
    }
};
#endif

}  // namespace

void processWaveguide(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    countLineFrames(node.state);
    pullAll(node, clock);

    StateWords& s = node.state;
    const Voice& voice = *gEngine.currentVoice;
    const double bowPosition = inputValue(node, WaveguideInPosition) / kBowDivisor + kBowFloor;
    const double length = 1.0 / static_cast<double>(voice.increment) - kHalfFrame;
    s.f[BowVelocity] = static_cast<float>(voice.velocityValue / kBowDivisor + kBowFloor);

    // A silent voice (increment 0) or a wild input gives a delay of no sensible
    // length; the indices are masked, so the reads stay inside the lines.
    const double delayA = length * bowPosition;
    s.i[DelayA] = floorToInt(delayA);
    s.f[FractionA] = static_cast<float>(delayA - std::floor(delayA));
    const double delayB = length * (1.0 + inputValue(node, WaveguideInDetune) * kDetunePerUnit - bowPosition);
    s.i[DelayB] = floorToInt(delayB);
    s.f[FractionB] = static_cast<float>(delayB - std::floor(delayB));

    s.f[BowSpeed] = inputValue(node, WaveguideInSpeed);
    s.f[TableOffset] = static_cast<float>(inputValue(node, WaveguideInOffset) * kOffsetScale);
    s.f[TableSlope] = static_cast<float>(kSlopeBase - kSlopePerPressure * inputValue(node, WaveguideInPressure));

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

#ifdef __SSE2__
    // Line positions as the frame loop reads them: the delays wrap modulo the
    // line length like every index.
    const uint32_t ringDelayA = static_cast<uint32_t>(delayFramesA) & kLineMask;
    const uint32_t ringDelayB = static_cast<uint32_t>(delayFramesB) & kLineMask;
    const uint32_t olderA = (writeA - ringDelayA - 1u) & kLineMask;  // frame 0's older cell
    const uint32_t olderB = (writeB - ringDelayB - 1u) & kLineMask;
    constexpr uint32_t kLastStart = kLineLength - kBlockFrames;  // a block from here still fits
    if (ringDelayA >= 2 && ringDelayB >= 2 && writeA <= kLastStart && writeB <= kLastStart &&
        olderA < kLastStart && olderB < kLastStart) {
        const PairBlock block{lineA + olderA + 1, lineB + olderB + 1, lineA + writeA, lineB + writeB,
                              fractionA, fractionB, bowSpeed, offset, slope};
        block.run(node.out, lowpass, bridge, nut);
        s.u[WriteA] = (writeA + kBlockFrames) & kLineMask;
        s.u[WriteB] = (writeB + kBlockFrames) & kLineMask;
        s.f[Lowpass] = lowpass;
        s.f[Bridge] = bridge;
        s.f[Nut] = nut;
        return;
    }
#endif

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
