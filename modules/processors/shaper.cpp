// The distortion unit: a sample-and-hold rate reducer, a waveshaper (soft
// clip, quantiser or hard clip), an output gain and a stereo cross-mix.
#include "modules/processors/shaper.h"

#include <cmath>

#include "engine/numerics.h"

namespace velmora {

namespace {

enum : int {
    HoldPhase = 0,
    Rate = 1,        // fraction of frames that take a new input, 0..1
    ShapeParam = 2,  // P: drive, step or threshold
    ShapeCompanion = 3,  // Q: the normaliser or the reciprocal of P
    OutputGain = 4,
};



// Ten halvings of rate over one unit of control on the exponential scale.
constexpr double kRateOctavesPerUnit = 10.0;
// Keeps P above 0, so the soft clip's normaliser and the quantiser's
// reciprocal stay finite.
constexpr double kShapeFloor = 9.999999974752427e-07;  // 0.000001 as a float
constexpr double kDriveBase = 10.0;
constexpr double kDriveDecades = 3.0;  // d = 1 drives the soft clip by 999
constexpr double kClipOctaves = -8.0;  // d = 1 amplifies the hard clip 256 times
constexpr double kRoundHalfUp = 0.5;
// 64/3 as the float one step below, the equaliser's gain scale.
constexpr double kGainScale = 21.333332061767578;
constexpr double kUnityControl = 0.75;

// Per-block shape parameters, as stored in the node's words.
struct Shape {
    uint32_t kind;
    double p;
    double q;
};

inline double shape(const Shape& s, double x) {
    switch (s.kind) {
        case SoftClip:
            return mathAtan(s.p * x) * s.q;
        case Quantise:
            return std::floor(x * s.q + kRoundHalfUp) * s.p;
        case HardClip:
            if (std::fabs(x) <= s.p) return x * s.q;
            return x >= 0.0 ? 1.0 : -1.0;
        default:
            return x;  // kinds without a shape pass the signal through
    }
}

}  // namespace

void processShaper(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < ShaperInputCount; ++k) pull(node, k, clock);

    const uint32_t flags = inputFlags(node, ShaperInFlags);
    const uint32_t kind = flags & kShaperKindMask;
    const bool stereo = (flags & kShaperStereo) != 0;
    StateWords& s = node.state;

    const double rateControl = inputValue(node, ShaperInRate);
    double rate;
    if ((flags & kShaperExponentialScale) != 0) {
        rate = 1.0 / mathExp2(kRateOctavesPerUnit * (1.0 - rateControl));
    } else {
        rate = rateControl;
        if (rate < 0.0) rate = 0.0;
    }
    if (rate > 1.0) rate = 1.0;
    s.f[Rate] = static_cast<float>(rate);

    const double drive = inputValue(node, ShaperInDrive);
    const double driveSquared = drive * drive;
    switch (kind) {
        case SoftClip:
            s.f[ShapeParam] = static_cast<float>(mathPow(kDriveBase, kDriveDecades * driveSquared) - 1.0 + kShapeFloor);
            s.f[ShapeCompanion] = static_cast<float>(1.0 / mathAtan(s.f[ShapeParam]));
            break;
        case Quantise:
            s.f[ShapeParam] = static_cast<float>(driveSquared + kShapeFloor);
            s.f[ShapeCompanion] = static_cast<float>(1.0 / s.f[ShapeParam]);
            break;
        case HardClip:
            s.f[ShapeParam] = static_cast<float>(mathExp2(kClipOctaves * driveSquared));
            s.f[ShapeCompanion] = static_cast<float>(1.0 / s.f[ShapeParam]);
            break;
        default:
            break;  // P and Q stay as they were
    }
    s.f[OutputGain] = static_cast<float>(mathExp2((inputValue(node, ShaperInGain) - kUnityControl) * kGainScale));

    const Shape sh{kind, s.f[ShapeParam], s.f[ShapeCompanion]};
    const double gain = s.f[OutputGain];
    const float rateStep = s.f[Rate];
    float phase = s.f[HoldPhase];
    const Frame* in = inputFrames(node, ShaperInSignal);
    const Frame* mix = inputFrames(node, ShaperInCrossMix);

    for (int i = 0; i < kBlockFrames; ++i) {
        phase = static_cast<float>(static_cast<double>(phase) - rateStep);
        if (phase > 0.0f) {
            // Hold: frame 0 repeats the last frame of the previous block,
            // which the output block still holds.
            node.out[i] = node.out[(i + kBlockFrames - 1) % kBlockFrames];
            continue;
        }
        phase = static_cast<float>(static_cast<double>(phase) + 1.0);
        const double sl = shape(sh, in[i].left) * gain;
        if (stereo) {
            const double sr = shape(sh, in[i].right) * gain;
            const double m = mix[i].left;
            node.out[i].left = static_cast<float>(sl + (sr - sl) * m);
            node.out[i].right = static_cast<float>(sr + (sl - sr) * m);
        } else {
            node.out[i].left = static_cast<float>(sl);
            node.out[i].right = node.out[i].left;
        }
    }
    s.f[HoldPhase] = phase;
}

}  // namespace velmora
