// Feed-forward dynamics with a separate detector: compresses above the
// threshold for ratios up to 1, expands (gates) below it for larger ratios.
#include "modules/processors/compressor.h"

#include <cmath>

#include "engine/numerics.h"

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

enum : int { SignalInput = 0, DetectorInput = 1, ThresholdInput = 2, RatioInput = 3, AttackInput = 4, ReleaseInput = 5 };
constexpr int kInputsRead = 6;

// Parameters are re-read every 16 blocks; the countdown restarts at 15.
constexpr int kCountdownRestart = 15;
constexpr uint32_t kCountdownByteMask = 0xff;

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

}  // namespace

void processCompressor(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < kInputsRead; ++k) pull(node, k, clock);

    StateWords& s = node.state;
    int8_t countdown = static_cast<int8_t>(s.u[Countdown] & kCountdownByteMask);
    --countdown;
    if (countdown < 0) {
        countdown = kCountdownRestart;
        s.f[Threshold] = static_cast<float>((inputValue(node, ThresholdInput) - kUnityControl) * kLevelUnitsPerControl);
        s.f[Ratio] = static_cast<float>(mathExp2(kRatioOctavesPerUnit * inputValue(node, RatioInput)));
        s.f[AttackCoefficient] = static_cast<float>(
            mathExp(-1.0 / (inputValue(node, AttackInput) * kAttackFramesPerUnit * kAttackScale)));
        s.f[ReleaseCoefficient] = static_cast<float>(
            mathExp(-1.0 / (inputValue(node, ReleaseInput) * kFramesPerMillisecond * kReleaseMilliseconds)));
    }
    s.u[Countdown] = (s.u[Countdown] & ~kCountdownByteMask) | static_cast<uint8_t>(countdown);

    const double threshold = s.f[Threshold];
    const double ratio = s.f[Ratio];
    const double attack = s.f[AttackCoefficient];
    const double release = s.f[ReleaseCoefficient];
    const bool compressing = ratio <= 1.0;
    const double gainExponent = ratio - 1.0;
    float envelope = s.f[Envelope];
    float gain = s.f[Gain];

    const Frame* signal = inputFrames(node, SignalInput);
    const Frame* detector = inputFrames(node, DetectorInput);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float left = std::fabs(detector[i].left);
        const float right = std::fabs(detector[i].right);
        const double peak = left < right ? right : left;
        const double level = kLevelUnitsPerDoubling * mathLog2(peak + kDenormalGuard);

        double excess = level - threshold;
        // Only the side of the threshold the mode works on counts.
        if (compressing) {
            if (excess < 0.0) excess = 0.0;
        } else {
            if (excess > 0.0) excess = 0.0;
        }

        const double k = envelope <= excess ? attack : release;
        envelope = static_cast<float>((excess + k * (envelope - excess)) + kDenormalGuard);
        gain = static_cast<float>(mathExp2(gainExponent * envelope * kOneSixthBelow));

        node.out[i].left = static_cast<float>(static_cast<double>(signal[i].left) * gain);
        node.out[i].right = static_cast<float>(static_cast<double>(signal[i].right) * gain);
    }
    s.f[Envelope] = envelope;
    s.f[Gain] = gain;
}

}  // namespace velmora
