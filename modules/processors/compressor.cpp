// Feed-forward dynamics with a separate detector: compresses above the
// threshold for ratios up to 1, expands (gates) below it for larger ratios.
#include "modules/processors/compressor.h"

#include <bit>
#include <cmath>

#include "engine/memo.h"
#include "engine/numerics.h"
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
    double excess[kBlockFrames];
    // A silent or steady detector repeats its peak frame after frame: the
    // last logarithm is reused for the same input bits (the same result).
    double lastPeak = 0.0, lastLevel = 0.0;
    bool haveLevel = false;
    for (int i = 0; i < kBlockFrames; ++i) {
        const float left = std::fabs(detector[i].left);
        const float right = std::fabs(detector[i].right);
        const double peak = left < right ? right : left;
        const double detected = peak + kDenormalGuard;
        excess[i] = 0.0;
        if (compressing ? !(detected < quietBelow) : !(detected > loudAbove)) {
            if (!haveLevel || std::bit_cast<uint64_t>(peak) != std::bit_cast<uint64_t>(lastPeak)) {
                lastPeak = peak;
                lastLevel = kLevelUnitsPerDoubling * mathLog2(detected);
                haveLevel = true;
            }
            double e = lastLevel - threshold;
            if (compressing) {
                if (e < 0.0) e = 0.0;
            } else {
                if (e > 0.0) e = 0.0;
            }
            excess[i] = e;
        }
    }

    float envelopes[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) {
        const double k = envelope <= excess[i] ? attack : release;
        envelope = static_cast<float>((excess[i] + k * (envelope - excess[i])) + kDenormalGuard);
        envelopes[i] = envelope;
    }

    // A settled envelope repeats its value: the gain of the frame before is
    // reused for the same bits.
    float gains[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) {
        if (i > 0 && std::bit_cast<uint32_t>(envelopes[i]) == std::bit_cast<uint32_t>(envelopes[i - 1])) {
            gains[i] = gains[i - 1];
        } else {
            gains[i] = static_cast<float>(mathExp2(gainExponent * envelopes[i] * kOneSixthBelow));
        }
    }

    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(static_cast<double>(signal[i].left) * gains[i]);
        node.out[i].right = static_cast<float>(static_cast<double>(signal[i].right) * gains[i]);
    }
    s.f[Envelope] = envelope;
    s.f[Gain] = gains[kBlockFrames - 1];
}

}  // namespace velmora
