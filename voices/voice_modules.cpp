// The channel gate, the voice amplifier that reports its envelope's stage,
// and the modules that turn the current note into control values.
#include "voices/voice_modules.h"

#include <bit>
#include <cmath>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

// The follower's pole: a time constant of about 19,152 frames (0.43 s).
constexpr double kGateSmoothing = 0.9999477863311768;
// The float nearest 1e-6: below it the channel falls asleep.
constexpr double kGateSleepLevel = 9.999999974752427e-07;

void renderProduct(Node& node) { multiplyFrames(node.out, inputFrames(node, 0), inputFrames(node, 1)); }

void trackVoiceValue(Node& node, int32_t clock, float voiceValue) {
    if (!beginBlock(node, clock)) return;
    // A float times a float: the float product is the double one rounded.
    const float left = voiceValue * inputValue(node, 0);
    const float right = voiceValue * inputRightValue(node, 0);
    for (Frame& f : node.out) f = {left, right};
}

constexpr uint32_t kMagnitudeMask = 0x7FFFFFFF;  // a float's bits without the sign
constexpr uint32_t kMagnitudeBitsLimit = 0x7E800000;  // the bits of 2^126

// The level as a float after each frame, when every frame of the block is
// silent: the update is then level * smoothing, and both factors are floats,
// so the double product is exact and rounding it to a float is one float
// multiplication, in any rounding mode. Under downward rounding a float below
// the sleep level is exactly a product below it, since the sleep level is
// itself a float; to nearest a product just below it can round up to it, so
// only downward rounding may take this path. A positive level keeps the sum
// with the silent frame (+0) from being a zero.
bool decaySilentGate(float& stored) {
    constexpr float kSmoothing = static_cast<float>(kGateSmoothing);
    constexpr float kSleepLevel = static_cast<float>(kGateSleepLevel);
    static_assert(static_cast<double>(kSmoothing) == kGateSmoothing && static_cast<double>(kSleepLevel) == kGateSleepLevel);
    float level = stored;
    for (int i = 0; i < kBlockFrames; ++i) {
        level *= kSmoothing;
        if (level < kSleepLevel) {
            stored = level;
            return false;
        }
    }
    stored = level;
    return true;
}

#ifdef __SSE2__
// The same follower as the general loop, under downward rounding, with the
// float rounding done by roundDownToFloatBits. It applies because the level stays
// in its range: starting in [smallest normal float, largest float] with every
// frame sum finite and at most the largest float, each new level lies between
// the smoothing's share of the old one and the larger of the old level and
// the sum (the rounding errors are far smaller than 1 - smoothing), so it
// never leaves the range before it falls below the sleep level, where the
// loop ends.
bool followGateDownward(const double* sums, float& stored) {
    const __m128d smoothing = _mm_set_sd(kGateSmoothing);
    __m128d level = _mm_set_sd(static_cast<double>(stored));
    for (int i = 0; i < kBlockFrames; ++i) {
        const __m128d s = _mm_set_sd(sums[i]);
        level = _mm_add_sd(s, _mm_mul_sd(_mm_sub_sd(level, s), smoothing));
        if (_mm_cvtsd_f64(level) < kGateSleepLevel) {
            stored = static_cast<float>(_mm_cvtsd_f64(level));
            return false;
        }
        level = roundDownToFloatBits(level);
    }
    stored = static_cast<float>(_mm_cvtsd_f64(level));  // exact: already on the float grid
    return true;
}
#endif

}  // namespace

void processChannelGate(Node& node, int32_t clock) {
    if (clock <= node.lastBlock) return;
    // Asleep: nothing is pulled and the last rendered block stays readable.
    if (node.state.u[GateAwake] == 0) return;
    node.lastBlock = clock;
    pull(node, 0, clock);
    pull(node, 1, clock);
    // The level is stored as a float every frame; the sleep test looks at it
    // before that rounding.
    float stored = node.state.f[GateLevel];
#ifdef __SSE2__
    // The product is rendered as in renderProduct, while the OR of the frames'
    // magnitudes (as bits) and each frame's sum of magnitudes are taken from
    // the products still in a register. The OR is zero only when every frame
    // is silent, and below that of 2^126 only when every magnitude is, which
    // keeps every frame's sum finite and at most the largest float.
    const Frame* a = inputFrames(node, 0);
    const Frame* b = inputFrames(node, 1);
    constexpr int64_t kDoubleMagnitudeBits = INT64_MAX;  // all but the sign
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(kDoubleMagnitudeBits));
    __m128 magnitudeBits = _mm_setzero_ps();
    alignas(16) double sums[kBlockFrames];
    for (int i = 0; i < kBlockFrames; i += 2) {
        const __m128 product = _mm_mul_ps(_mm_loadu_ps(&a[i].left), _mm_loadu_ps(&b[i].left));
        _mm_storeu_ps(&node.out[i].left, product);
        magnitudeBits = _mm_or_ps(magnitudeBits, product);
        const __m128d first = _mm_and_pd(_mm_cvtps_pd(product), magnitude);
        const __m128d second = _mm_and_pd(_mm_cvtps_pd(_mm_movehl_ps(product, product)), magnitude);
        // |left| + |right| of frames i and i + 1.
        _mm_store_pd(&sums[i], _mm_add_pd(_mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second)));
    }
    magnitudeBits = _mm_or_ps(magnitudeBits, _mm_movehl_ps(magnitudeBits, magnitudeBits));
    magnitudeBits = _mm_or_ps(magnitudeBits, _mm_shuffle_ps(magnitudeBits, magnitudeBits, 1));
    const uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(magnitudeBits))) & kMagnitudeMask;
    const bool downward = roundingIsDownward();
    if (bits == 0 && stored > 0.0f && downward) {
        if (!decaySilentGate(stored)) node.state.u[GateAwake] = 0;
        node.state.f[GateLevel] = stored;
        return;
    }
    if (bits < kMagnitudeBitsLimit && stored >= std::numeric_limits<float>::min() &&
        stored <= std::numeric_limits<float>::max() && downward) {
        if (!followGateDownward(sums, stored)) node.state.u[GateAwake] = 0;
        node.state.f[GateLevel] = stored;
        return;
    }
#else
    renderProduct(node);
#endif
    double level = stored;
    for (int i = 0; i < kBlockFrames; ++i) {
        const double s = std::fabs(static_cast<double>(node.out[i].left)) + std::fabs(static_cast<double>(node.out[i].right));
        level = s + (level - s) * kGateSmoothing;
        stored = static_cast<float>(level);
        if (level < kGateSleepLevel) {
            node.state.u[GateAwake] = 0;
            break;
        }
        level = stored;
    }
    node.state.f[GateLevel] = stored;
}

void processSilencedChannelGate(Node& node, int32_t clock) {
    processChannelGate(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

void processVoiceAmp(Node& node, int32_t clock) {
    if (beginBlock(node, clock)) {
        pull(node, 0, clock);
        pull(node, 1, clock);
        renderProduct(node);
    }
    // The envelope's stage goes up to the VoiceManager on every pull.
    node.state.u[0] = node.inputs[1]->state.u[0];
}

void processKeyTrack(Node& node, int32_t clock) { trackVoiceValue(node, clock, gEngine.currentVoice->keyValue); }

void processVelocityTrack(Node& node, int32_t clock) {
    trackVoiceValue(node, clock, gEngine.currentVoice->velocityValue);
}

void processVoiceRandom(Node& node, int32_t clock) {
    enum : int { Rendered = 0, RandomLeft = 1, RandomRight = 2 };
    if (node.state.i[Rendered] != 0) return;  // one draw for the life of the note
    node.state.i[Rendered] = 1;
    pull(node, 0, clock);
    node.state.f[RandomLeft] = static_cast<float>(nextRandom());
    node.state.f[RandomRight] = static_cast<float>(nextRandom());
    const float amount = inputValue(node, 0);
    const float left = static_cast<float>(static_cast<double>(node.state.f[RandomLeft]) * amount);
    const float right = std::signbit(amount) ? static_cast<float>(static_cast<double>(node.state.f[RandomRight]) * amount) : left;
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
