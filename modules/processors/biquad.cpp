// The general-purpose second-order filter: six cookbook responses, up to four
// identical stages in cascade, on the left channel or on both.
#include "modules/processors/biquad.h"

#include <algorithm>

#include "engine/numerics.h"

namespace velmora {

namespace {

// Coefficients and working values of the block; word 0 is unused.
enum : int {
    SinW = 1,
    CosW = 2,
    Alpha = 3,
    A2 = 4,  // 1 - alpha
    A1 = 5,  // -2 cos w
    RawB2 = 6,
    RawB1 = 7,
    RawB0 = 8,
    NormB0 = 9,
    NormB1 = 10,
    NormB2 = 11,
    NormA1 = 12,
    NormA2 = 13,
    StageMemory = 14,  // stage s: left y1 y2 x1 x2 at 14 + 8s, right at 18 + 8s
};

enum : int { MemY1 = 0, MemY2 = 1, MemX1 = 2, MemX2 = 3 };
constexpr int kStageWords = 8;
constexpr int kRightMemoryOffset = 4;
constexpr int kMemoryWords = 32;  // four stages of left and right memories
constexpr int kInputsRead = 4;

enum : int { LowPass = 0, HighPass = 1, BandPassPeakQ = 2, BandPassUnity = 3, Notch = 4, AllPass = 5 };

constexpr uint32_t kKindMask = 0xf;
constexpr uint32_t kExponentialScaleBit = 0x40;
constexpr uint32_t kStereoBit = 0x80;
constexpr int kCascadeShift = 8;
constexpr uint32_t kCascadeMask = 0xff;
// The state words hold memory for four stages; a longer cascade is cut to it.
constexpr uint32_t kMaxExtraStages = 3;

constexpr double kPi = 3.141592653589793;
// Ten octaves of control range on the exponential scale.
constexpr double kOctavesPerUnit = 10.0;
// Lowest linear frequency: 1/1024 of half the sample rate (about 21.5 Hz).
constexpr double kMinLinearFrequency = 0.0009765625;
// Highest frequency, as a fraction of half the sample rate (about 21,998 Hz).
constexpr double kMaxFrequency = 0.99765f;

// One direct-form-I stage over its four memory words; returns y + 1e-20 at
// working precision, which the next stage takes as its input.
inline double runStage(double x, float* memory, float b0, float b1, float b2, float a1, float a2) {
    const double y = static_cast<double>(b0) * x + static_cast<double>(b1) * memory[MemX1] +
                     static_cast<double>(b2) * memory[MemX2] - static_cast<double>(a1) * memory[MemY1] -
                     static_cast<double>(a2) * memory[MemY2];
    memory[MemX2] = memory[MemX1];
    memory[MemX1] = static_cast<float>(x + kDenormalGuard);
    memory[MemY2] = memory[MemY1];
    memory[MemY1] = static_cast<float>(y + kDenormalGuard);
    return y + kDenormalGuard;
}

// Coefficients of the block; each step reads back the words the previous
// steps stored, and kinds without a response keep the stored b0, b1, b2.
void updateCoefficients(StateWords& s, uint32_t kind, bool exponential, double f, double q) {
    double frequency;
    if (exponential) {
        frequency = 1.0 / mathExp2(kOctavesPerUnit * (1.0 - f));
    } else {
        frequency = f;
        if (frequency < kMinLinearFrequency) frequency = kMinLinearFrequency;
    }
    if (frequency > kMaxFrequency) frequency = kMaxFrequency;

    const double w = kPi * frequency;
    s.f[SinW] = static_cast<float>(mathSin(w));
    s.f[CosW] = static_cast<float>(mathCos(w));
    const double sinW = s.f[SinW];
    const double cosW = s.f[CosW];

    const double resonance = mathExp2(kOctavesPerUnit * q);
    s.f[Alpha] = static_cast<float>(sinW / (2.0 * resonance));
    const double alpha = s.f[Alpha];
    const double a0 = 1.0 + alpha;
    s.f[A2] = static_cast<float>(1.0 - alpha);
    s.f[A1] = static_cast<float>(-2.0 * cosW);

    switch (kind) {
        case LowPass:
            s.f[RawB0] = static_cast<float>((1.0 - cosW) * 0.5);
            s.f[RawB1] = static_cast<float>(1.0 - cosW);
            s.f[RawB2] = static_cast<float>((1.0 - cosW) * 0.5);
            break;
        case HighPass:
            s.f[RawB0] = static_cast<float>((1.0 + cosW) * 0.5);
            s.f[RawB1] = static_cast<float>(-(1.0 + cosW));
            s.f[RawB2] = static_cast<float>((1.0 + cosW) * 0.5);
            break;
        case BandPassPeakQ:
            s.f[RawB0] = static_cast<float>(sinW * 0.5);
            s.f[RawB1] = 0.0f;
            s.f[RawB2] = static_cast<float>(-sinW * 0.5);
            break;
        case BandPassUnity:
            s.f[RawB0] = static_cast<float>(alpha);
            s.f[RawB1] = 0.0f;
            s.f[RawB2] = static_cast<float>(-alpha);
            break;
        case Notch:
            s.f[RawB0] = 1.0f;
            s.f[RawB1] = static_cast<float>(-2.0 * cosW);
            s.f[RawB2] = 1.0f;
            break;
        case AllPass:
            s.f[RawB0] = static_cast<float>(1.0 - alpha);
            s.f[RawB1] = static_cast<float>(-2.0 * cosW);
            s.f[RawB2] = static_cast<float>(1.0 + alpha);
            break;
        default:
            break;  // no response: the previous b coefficients stay
    }

    const double g = 1.0 / a0;
    s.f[NormB0] = static_cast<float>(s.f[RawB0] * g);
    s.f[NormB1] = static_cast<float>(s.f[RawB1] * g);
    s.f[NormB2] = static_cast<float>(s.f[RawB2] * g);
    s.f[NormA1] = static_cast<float>(s.f[A1] * g);
    s.f[NormA2] = static_cast<float>(s.f[A2] * g);
}

}  // namespace

void processBiquad(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < kInputsRead; ++k) pull(node, k, clock);

    const uint32_t flags = inputFlags(node, 1);
    const uint32_t kind = flags & kKindMask;
    const bool exponential = (flags & kExponentialScaleBit) != 0;
    const bool stereo = (flags & kStereoBit) != 0;
    const int stages = 1 + static_cast<int>(std::min((flags >> kCascadeShift) & kCascadeMask, kMaxExtraStages));

    StateWords& s = node.state;
    updateCoefficients(s, kind, exponential, inputValue(node, 2), inputValue(node, 3));

    const float b0 = s.f[NormB0], b1 = s.f[NormB1], b2 = s.f[NormB2];
    const float a1 = s.f[NormA1], a2 = s.f[NormA2];
    const Frame* in = inputFrames(node, 0);

    // Only the memories of the stages in use change; the others are copied
    // back as they were.
    float memory[kMemoryWords];
    std::copy_n(&s.f[StageMemory], kMemoryWords, memory);
    for (int i = 0; i < kBlockFrames; ++i) {
        double left = in[i].left;
        for (int stage = 0; stage < stages; ++stage) {
            left = runStage(left, &memory[kStageWords * stage], b0, b1, b2, a1, a2);
        }
        node.out[i].left = static_cast<float>(left);
        if (stereo) {
            double right = in[i].right;
            for (int stage = 0; stage < stages; ++stage) {
                right = runStage(right, &memory[kStageWords * stage + kRightMemoryOffset], b0, b1,
                                 b2, a1, a2);
            }
            node.out[i].right = static_cast<float>(right);
        } else {
            node.out[i].right = node.out[i].left;
        }
    }
    std::copy_n(memory, kMemoryWords, &s.f[StageMemory]);
}

}  // namespace velmora
