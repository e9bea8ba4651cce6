// The Lfo: one value per channel per block, written into all 16 frames. Each
// wrap of a channel's phase draws new random targets for its rate factor,
// amplitude factor and random shapes; the factors glide to them over a cycle.
#include "modules/sources/lfo.h"

#include <bit>
#include <cmath>

#include "engine/engine.h"
#include "engine/memo.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"

namespace velmora {

namespace {

constexpr uint32_t kMarkMask = 0xFF;
// 60 s * 44,100 frames: tempo in beats per minute to beats per frame.
constexpr double kFramesPerMinute = 2646000.0;
// The float nearest 1/44,100: hertz to cycles per frame.
constexpr double kFramePeriod = 0.000022675736545352265;
static_assert(static_cast<double>(static_cast<float>(kFramePeriod)) == kFramePeriod, "a 32-bit float");
// Free-running rate in hertz is (32/15 * rate)^5.
constexpr double kRateExponent = 5.0;
constexpr double kUnipolarScale = 0.5;
// A mark a zeroed word never has; the mode word also holds the sync bit and
// the rounding mode key.
constexpr uint32_t kAdvanceValid = 0x80000000u;
static_assert((LfoTempoSync & 0xFFu) == LfoTempoSync && LfoTempoSync > 3u, "the sync bit clears the mode key");

// The rate of most Lfos holds still: the frequency of a rate value is kept.
FunctionMemo<6> gTempoRateMemo;
FunctionMemo<6> gFreeRateMemo;

inline double freeRunningHertz(double base) { return mathPow(base, kRateExponent); }

// The mode bits that change the shape or add the right channel; tempo sync
// only changes the advance.
constexpr uint32_t kShapeAndStereoBits =
    LfoTriangle | LfoPulse | LfoSampleHold | LfoSmoothRandom | LfoUnipolarUp | LfoUnipolarDown | LfoStereo;
static_assert((kShapeAndStereoBits & LfoTempoSync) == 0);

// The previous targets take the current ones; three draws, in this order,
// make the new rate factor, amplitude factor and random value of channel c.
void drawTargets(Node& node, int c, double rateWander, double ampWander) {
    StateWords& s = node.state;
    s.f[LfoRatePrevious + c] = s.f[LfoRateCurrent + c];
    s.f[LfoAmpPrevious + c] = s.f[LfoAmpCurrent + c];
    s.f[LfoRandomPrevious + c] = s.f[LfoRandomCurrent + c];
    const double r1 = static_cast<float>(nextRandom());
    const double r2 = static_cast<float>(nextRandom());
    const float r3 = static_cast<float>(nextRandom());
    const double halfRate = rateWander / 2.0;
    s.f[LfoRateCurrent + c] = static_cast<float>((1.0 - halfRate) + halfRate * (1.0 + r1));
    s.f[LfoAmpCurrent + c] = static_cast<float>((1.0 - ampWander) + ampWander * (1.0 + r2) / 2.0);
    s.f[LfoRandomCurrent + c] = r3;
}

// One channel's value for this block; advances its phase and draws new
// targets when the phase wraps. Built into processLfo: passing eight values
// to a call costs about as much as the work.
[[gnu::always_inline]] inline double channelValue(Node& node, int c, uint32_t flags, double shapeParam, double offset,
                                                  double amplitude, double rateWander, double ampWander) {
    StateWords& s = node.state;
    const double phase = s.f[LfoPhase + c];
    const double p = phaseFraction(phase + offset);

    double v;
    if (flags & LfoTriangle) {
        v = skewedTriangle(p, shapeParam);
    } else if (flags & LfoPulse) {
        v = shapeParam >= p ? 1.0 : -1.0;
    } else if (flags & LfoSampleHold) {
        v = s.f[LfoRandomCurrent + c];
    } else if (flags & LfoSmoothRandom) {
        // Glides over the stored phase, without the offset.
        const double previous = s.f[LfoRandomPrevious + c];
        v = previous + (s.f[LfoRandomCurrent + c] - previous) * phase;
    } else {
        v = tableRead(bandTable(FamilySine, 0), p);
    }

    const double ratePrevious = s.f[LfoRatePrevious + c];
    const double rateFactor = ratePrevious + (s.f[LfoRateCurrent + c] - ratePrevious) * phase;
    double q = phase + static_cast<double>(s.f[LfoAdvance + c]) * rateFactor;
    if (q > 1.0) {
        q = q - 1.0;
        drawTargets(node, c, rateWander, ampWander);
    }
    s.f[LfoPhase + c] = static_cast<float>(q);

    if (flags & LfoUnipolarUp) v = (v + 1.0) * kUnipolarScale;
    if (flags & LfoUnipolarDown) v = (v - 1.0) * kUnipolarScale;

    // The amplitude factor is taken at the advanced phase, after any draw.
    const double ampPrevious = s.f[LfoAmpPrevious + c];
    const double ampFactor = ampPrevious + (s.f[LfoAmpCurrent + c] - ampPrevious) * q;
    return v * ampFactor * amplitude;
}

}  // namespace

void processLfo(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullFirst(node, LfoInputCount, clock);

    const double rateWander = inputValue(node, LfoInRateWander);
    const double ampWander = inputValue(node, LfoInAmpWander);
    // The first block draws twice per channel, stereo or not: twelve values.
    if ((node.state.u[LfoInitialised] & kMarkMask) == 0) {
        node.state.u[LfoInitialised] = 1;
        drawTargets(node, 0, rateWander, ampWander);
        drawTargets(node, 0, rateWander, ampWander);
        drawTargets(node, 1, rateWander, ampWander);
        drawTargets(node, 1, rateWander, ampWander);
    }

    const uint32_t flags = inputFlags(node, LfoInFlags);
    // The advance is a function of the rate, the tempo when synced and the
    // rounding mode: while none of them moves, the block before's advance is
    // the one this block would compute.
    const float rate = inputValue(node, LfoInRate);
    const bool synced = (flags & LfoTempoSync) != 0;
    const float tempo = synced ? gEngine.tempo : 0.0f;
    const uint32_t mode = kAdvanceValid | (synced ? LfoTempoSync : 0u) | roundingModeKey();
    StateWords& s = node.state;
    if (s.u[LfoAdvanceRate] != std::bit_cast<uint32_t>(rate) || s.u[LfoAdvanceTempo] != std::bit_cast<uint32_t>(tempo) ||
        s.u[LfoAdvanceMode] != mode) {
        double increment;
        if (synced) {
            increment = gTempoRateMemo(rate * kSemitonesPerUnitBelow, mathExp2) * tempo / kFramesPerMinute;
        } else {
            increment = gFreeRateMemo(kThirtyTwoFifteenthsBelow * rate, freeRunningHertz) * kFramePeriod;
        }
        const float advance = static_cast<float>(kBlockFrames * increment);
        s.f[LfoAdvance] = advance;
        s.f[LfoAdvance + 1] = advance;
        s.u[LfoAdvanceRate] = std::bit_cast<uint32_t>(rate);
        s.u[LfoAdvanceTempo] = std::bit_cast<uint32_t>(tempo);
        s.u[LfoAdvanceMode] = mode;
    }

    const Node& shape = *node.inputs[LfoInShape];
    const Node& offset = *node.inputs[LfoInOffset];
    const Node& amplitude = *node.inputs[LfoInAmplitude];
    // A mono sine, the Lfo most patches use: the same channel value with
    // every shape and channel test settled when this is compiled (and the
    // shape, which a sine ignores, never read).
    if ((flags & kShapeAndStereoBits) == 0) {
        const float value = static_cast<float>(channelValue(node, 0, 0u, 0.0, offset.out[0].left, amplitude.out[0].left,
                                                            rateWander, ampWander));
        for (Frame& f : node.out) f = {value, value};
        return;
    }
    const float left = static_cast<float>(channelValue(node, 0, flags, shape.out[0].left, offset.out[0].left,
                                                       amplitude.out[0].left, rateWander, ampWander));
    float right = left;
    if (flags & LfoStereo) {
        right = static_cast<float>(channelValue(node, 1, flags, shape.out[0].right, offset.out[0].right,
                                                amplitude.out[0].right, rateWander, ampWander));
    }
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
