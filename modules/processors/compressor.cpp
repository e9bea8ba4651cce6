// Feed-forward dynamics with a separate detector: compresses above the
// threshold for ratios up to 1, expands (gates) below it for larger ratios.
#include "modules/processors/compressor.h"

#include <bit>
#include <cmath>
#include <limits>

#include "engine/memo.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/control_countdown.h"

namespace velmora {

namespace {

enum : int {
    Countdown = 0,  // low byte only, as a signed byte
    Threshold = 1,  // level units
    Ratio = 2,
    AttackCoefficient = 3,
    ReleaseCoefficient = 4,
    Envelope = 5,  // smoothed level excess, level units
    Gain = 6,      // gain of the current frame
    GainRatio = 7,  // the ratio's bits the gain was computed with
    GainKept = 8,   // 1 when the gain was computed under downward rounding, so kept; else 0
};


// Levels are 6 units per doubling of amplitude; a control of 0.75 is full
// scale and every 1/128 of control is one unit.
constexpr double kLevelUnitsPerDoubling = 6.0;
constexpr double kOneSixthBelow = 0.1666666567325592;  // 1/6 as the float one step below
constexpr double kUnityControl = 0.75;
constexpr double kLevelUnitsPerControl = 128.0;
// Ten doublings of ratio over one unit of control.
constexpr double kRatioOctavesPerUnit = 10.0;
// Attack: a time constant of 640 frames per unit of control.
constexpr double kAttackFramesPerUnit = 5.0;
constexpr double kAttackScale = 128.0;
// Release: a time constant of 128 ms per unit of control.
constexpr double kFramesPerMillisecond = 44.1f;
constexpr double kReleaseMilliseconds = 128.0;

// A detector level at least this far (relative) from the threshold's
// amplitude is surely on its side of the threshold: the logarithm's error is
// a few units in the last place, many orders of magnitude below it.
constexpr double kSideMargin = 0x1p-20;

// 2^(threshold / 6): the detector amplitude of the threshold. It changes
// only when the threshold input does.
FunctionMemo<4> gThresholdAmplitudeMemo;

inline double thresholdAmplitude(double threshold) {
    return gThresholdAmplitudeMemo(threshold, [](double t) { return mathExp2(t / kLevelUnitsPerDoubling); });
}

// The detector's value whose logarithm gives the level: never 0.
inline double detectedOf(double peak) { return peak + kDenormalGuard; }

// The level from the logarithm of the detected value, against the
// threshold. Only the working side counts: compression looks at the excess
// above it, expansion at the shortfall below it.
inline double excessOf(double logarithm, double threshold, bool compressing) {
    const double e = kLevelUnitsPerDoubling * logarithm - threshold;
    if (compressing) return e < 0.0 ? 0.0 : e;
    return e > 0.0 ? 0.0 : e;
}

// The base-2 logarithm of a frame's gain.
inline double gainOctaves(double gainExponent, float envelope) { return gainExponent * envelope * kOneSixthBelow; }

// The level of each frame's detector peak, in level units, above or below
// the threshold: 0 where the peak is clearly on the side the mode ignores.
// A silent or steady detector repeats its peak frame after frame: the last
// logarithm is reused for the same input bits (the same result).
void findExcessPlain(const double* peaks, const bool* working, double threshold, bool compressing, double* excess) {
    double lastPeak = 0.0, lastLog = 0.0;
    bool haveLevel = false;
    for (int i = 0; i < kBlockFrames; ++i) {
        excess[i] = 0.0;
        if (!working[i]) continue;
        const double peak = peaks[i];
        if (!haveLevel || std::bit_cast<uint64_t>(peak) != std::bit_cast<uint64_t>(lastPeak)) {
            lastPeak = peak;
            lastLog = mathLog2(detectedOf(peak));
            haveLevel = true;
        }
        excess[i] = excessOf(lastLog, threshold, compressing);
    }
}

// One frame of the envelope: toward the excess at the attack's pace when it
// rises, the release's when it falls.
inline float envelopeStep(float envelope, double excess, double attack, double release) {
    const double k = envelope <= excess ? attack : release;
    return static_cast<float>((excess + k * (envelope - excess)) + kDenormalGuard);
}

// The step with no excess, as the frame loop takes it.
inline float settledStep(float envelope, double attack, double release) {
    return envelopeStep(envelope, 0.0, attack, release);
}

// The envelope's frames under downward rounding, the float rounding done by
// clearing the bits below a float's last place, which is the downward
// rounding for a value in [smallest normal float, largest float]. The
// envelope's chain waits on that rounding every frame, and the clearing is
// cheaper than the conversions there and back. False, writing nothing that
// counts, when a value before its rounding left that range (an envelope at
// or below zero, as when expanding, or not a number): the caller runs the
// frame loop again from the start. It runs with the wide paths, so the
// tests that turn them off compare it with the frame loop.
bool followEnvelopeDownward(float start, const double* excess, double attack, double release, float* envelopes) {
    constexpr double kLowest = std::numeric_limits<float>::min();
    constexpr double kHighest = std::numeric_limits<float>::max();
    double envelope = start;
    bool inRange = envelope >= kLowest && envelope <= kHighest;
    for (int i = 0; i < kBlockFrames; ++i) {
        const double k = envelope <= excess[i] ? attack : release;
        const double next = (excess[i] + k * (envelope - excess[i])) + kDenormalGuard;
        inRange = inRange && next >= kLowest && next <= kHighest;
        envelope = roundDownToFloatBits(next);
        envelopes[i] = static_cast<float>(envelope);  // exact: on the float grid
    }
    return inRange;
}

// The same with no excess all block (no frame on the working side), from an
// envelope above 0: each step is then the release's, as the envelope is
// above the excess, and (0 + release * (envelope - 0)) + guard gives the
// value of release * envelope + guard: taking away 0 changes nothing, and
// adding 0 changes at most the sign of a zero product, which the guard then
// replaces. So the chain waits on a product, a sum and the rounding alone.
bool settleEnvelopeDownward(float start, double release, float* envelopes) {
    constexpr double kLowest = std::numeric_limits<float>::min();
    constexpr double kHighest = std::numeric_limits<float>::max();
    double envelope = start;
    bool inRange = envelope >= kLowest && envelope <= kHighest;
    for (int i = 0; i < kBlockFrames; ++i) {
        const double next = release * envelope + kDenormalGuard;
        inRange = inRange && next >= kLowest && next <= kHighest;
        envelope = roundDownToFloatBits(next);
        envelopes[i] = static_cast<float>(envelope);  // exact: on the float grid
    }
    return inRange;
}

// A settled envelope repeats its value: the gain of the frame before is
// reused for the same bits.
void findGainsPlain(const float* envelopes, double gainExponent, float* gains) {
    for (int i = 0; i < kBlockFrames; ++i) {
        if (i > 0 && std::bit_cast<uint32_t>(envelopes[i]) == std::bit_cast<uint32_t>(envelopes[i - 1])) {
            gains[i] = gains[i - 1];
        } else {
            gains[i] = static_cast<float>(mathExp2(gainOctaves(gainExponent, envelopes[i])));
        }
    }
}

// Fewer fresh values than this in a block are cheaper one at a time.
constexpr int kFreshValuesForLanes = 3;

// findExcessPlain four frames at a time; false where the plain loop is as
// cheap or a level lies outside the lanes' range (the plain loop then
// writes the whole block again).
VELMORA_WIDE_TARGET bool findExcessWide(const double* peaks, const bool* working, double threshold, bool compressing,
                                        double* excess) {
    int fresh = 0;
    for (int i = 0; i < kBlockFrames; ++i) {
        if (working[i] && (i == 0 || std::bit_cast<uint64_t>(peaks[i]) != std::bit_cast<uint64_t>(peaks[i - 1]))) ++fresh;
    }
    if (fresh < kFreshValuesForLanes) return false;
    double detected[kBlockFrames];
    double logarithms[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) detected[i] = detectedOf(peaks[i]);
    if (!mathLog2Lanes(detected, logarithms, kBlockFrames)) return false;
    for (int i = 0; i < kBlockFrames; ++i) {
        excess[i] = working[i] ? excessOf(logarithms[i], threshold, compressing) : 0.0;
    }
    return true;
}

// findGainsPlain four frames at a time, under the same conditions.
VELMORA_WIDE_TARGET bool findGainsWide(const float* envelopes, double gainExponent, float* gains) {
    int fresh = 1;
    for (int i = 1; i < kBlockFrames; ++i) {
        if (std::bit_cast<uint32_t>(envelopes[i]) != std::bit_cast<uint32_t>(envelopes[i - 1])) ++fresh;
    }
    if (fresh < kFreshValuesForLanes) return false;
    double exponents[kBlockFrames];
    double powers[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) exponents[i] = gainOctaves(gainExponent, envelopes[i]);
    if (!mathExp2Lanes(exponents, powers, kBlockFrames)) return false;
    for (int i = 0; i < kBlockFrames; ++i) gains[i] = static_cast<float>(powers[i]);
    return true;
}

}  // namespace

void processCompressor(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < CompressorInputCount; ++k) pull(node, k, clock);

    StateWords& s = node.state;
    if (controlsDue(s.u[Countdown])) {
        s.f[Threshold] = static_cast<float>((inputValue(node, CompressorInThreshold) - kUnityControl) * kLevelUnitsPerControl);
        s.f[Ratio] = static_cast<float>(mathExp2(kRatioOctavesPerUnit * inputValue(node, CompressorInRatio)));
        s.f[AttackCoefficient] = static_cast<float>(
            mathExp(-1.0 / (inputValue(node, CompressorInAttack) * kAttackFramesPerUnit * kAttackScale)));
        s.f[ReleaseCoefficient] = static_cast<float>(
            mathExp(-1.0 / (inputValue(node, CompressorInRelease) * kFramesPerMillisecond * kReleaseMilliseconds)));
    }

    const double threshold = s.f[Threshold];
    const double ratio = s.f[Ratio];
    const double attack = s.f[AttackCoefficient];
    const double release = s.f[ReleaseCoefficient];
    const bool compressing = ratio <= 1.0;
    const double gainExponent = ratio - 1.0;
    float envelope = s.f[Envelope];

    // Only the side of the threshold the mode works on counts: a detector
    // level clearly on the other side gives an excess of 0 without its
    // logarithm (NaN bounds and levels fail the test and take the full path).
    const double amplitude = thresholdAmplitude(threshold);
    const double quietBelow = amplitude * (1.0 - kSideMargin);
    const double loudAbove = amplitude * (1.0 + kSideMargin);

    // The block runs in three passes, so the logarithms of the levels and the
    // exponentials of the gains, which do not depend on one another, overlap
    // in the processor instead of waiting on the envelope's chain.
    const Frame* signal = inputFrames(node, CompressorInSignal);
    const Frame* detector = inputFrames(node, CompressorInDetector);
    double peaks[kBlockFrames];
    bool working[kBlockFrames];
    bool anyWorking = false;
    for (int i = 0; i < kBlockFrames; ++i) {
        const float left = std::fabs(detector[i].left);
        const float right = std::fabs(detector[i].right);
        const double peak = left < right ? right : left;
        const double detected = detectedOf(peak);
        peaks[i] = peak;
        working[i] = compressing ? !(detected < quietBelow) : !(detected > loudAbove);
        anyWorking = anyWorking || working[i];
    }
    const bool wide = gWideVectors;
    double excess[kBlockFrames];
    float envelopes[kBlockFrames];
    float gains[kBlockFrames];
    const uint32_t ratioBits = s.u[Ratio];
    const uint32_t kept = roundingIsDownward() ? 1u : 0u;  // other directions always recompute
    if (!anyWorking && settledStep(envelope, attack, release) == envelope) {
        // No excess all block and an envelope at its resting value: every
        // frame repeats the last one. The last block ended on this envelope,
        // so its last gain is this block's gain when the ratio and the
        // rounding are the ones it was computed with.
        const bool gainKept = kept != 0 && s.u[GainKept] != 0 && s.u[GainRatio] == ratioBits;
        const float gain =
            gainKept ? s.f[Gain] : static_cast<float>(mathExp2(gainOctaves(gainExponent, envelope)));
        for (int i = 0; i < kBlockFrames; ++i) {
            envelopes[i] = envelope;
            gains[i] = gain;
        }
    } else {
        if (!anyWorking) {
            for (double& e : excess) e = 0.0;
        } else if (!(wide && findExcessWide(peaks, working, threshold, compressing, excess))) {
            findExcessPlain(peaks, working, threshold, compressing, excess);
        }
        const bool followed = wide && kept != 0 &&
                              (anyWorking ? followEnvelopeDownward(envelope, excess, attack, release, envelopes)
                                          : settleEnvelopeDownward(envelope, release, envelopes));
        if (!followed) {
            for (int i = 0; i < kBlockFrames; ++i) {
                envelope = envelopeStep(envelope, excess[i], attack, release);
                envelopes[i] = envelope;
            }
        }
        envelope = envelopes[kBlockFrames - 1];
        if (!(wide && findGainsWide(envelopes, gainExponent, gains))) findGainsPlain(envelopes, gainExponent, gains);
    }

    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(static_cast<double>(signal[i].left) * gains[i]);
        node.out[i].right = static_cast<float>(static_cast<double>(signal[i].right) * gains[i]);
    }
    s.f[Envelope] = envelope;
    s.f[Gain] = gains[kBlockFrames - 1];
    s.u[GainRatio] = ratioBits;
    s.u[GainKept] = kept;
}

}  // namespace velmora
