// The channel gate, the voice amplifier that reports its envelope's stage,
// and the modules that turn the current note into control values.
#include "voices/voice_modules.h"

#include <bit>
#include <cmath>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/sources/envelope.h"

namespace velmora {

namespace {

// The follower's pole: a time constant of about 19,152 frames (0.43 s).
constexpr double kGateSmoothing = 0.9999477863311768;
// The float nearest 1e-6: below it the channel falls asleep.
constexpr double kGateSleepLevel = 9.999999974752427e-07;

// The gate and the voice amplifier both render the product of their two inputs.
static_assert(int{GateInSignal} == int{VoiceAmpInSignal} && int{GateInGain} == int{VoiceAmpInEnvelope});
void renderProduct(Node& node) {
    multiplyFrames(node.out, inputFrames(node, VoiceAmpInSignal), inputFrames(node, VoiceAmpInEnvelope));
}

void trackVoiceValue(Node& node, int32_t clock, float voiceValue) {
    // What the block was rendered from: the voice value's bits, and the
    // rounding mode key with a mark that a zeroed word never has, set only
    // when the scale is a Constant.
    enum : int { KeptValue = 0, KeptMode = 1 };
    constexpr uint32_t kKeptMark = 0x80000000u;
    if (!beginBlock(node, clock)) return;
    // With a Constant scale the block is a function of the voice's value and
    // the rounding mode alone, and both hold still through most notes: the
    // block rendered last stays, without a look at the scale, while neither
    // moves.
    const uint32_t valueBits = std::bit_cast<uint32_t>(voiceValue);
    const uint32_t mode = kKeptMark | roundingModeKey();
    StateWords& s = node.state;
    if (s.u[KeptMode] == mode && s.u[KeptValue] == valueBits) return;
    const Node& scale = *node.inputs[VoiceTrackInScale];
    // A float times a float: the float product is the double one rounded.
    const float left = voiceValue * scale.out[0].left;
    const float right = voiceValue * scale.out[0].right;
    for (Frame& f : node.out) f = {left, right};
    s.u[KeptValue] = valueBits;
    s.u[KeptMode] = scale.process == processConstant ? mode : 0u;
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
bool followGateDownward(const double* sums, size_t stride, float& stored) {
    const __m128d smoothing = _mm_set_sd(kGateSmoothing);
    __m128d level = _mm_set_sd(static_cast<double>(stored));
    for (int i = 0; i < kBlockFrames; ++i) {
        const __m128d s = _mm_set_sd(sums[i * stride]);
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

// The follower in its general form, in any rounding direction: the level is
// stored as a float every frame; the sleep test looks at it before that
// rounding. False when the gate falls asleep.
bool followGatePlain(const double* sums, size_t stride, float& stored) {
    double level = stored;
    for (int i = 0; i < kBlockFrames; ++i) {
        const double s = sums[i * stride];
        level = s + (level - s) * kGateSmoothing;
        stored = static_cast<float>(level);
        if (level < kGateSleepLevel) return false;
        level = stored;
    }
    return true;
}

// The gate's block: both inputs pulled, the product rendered, and each
// frame's |left| + |right| in double written to sums[i * stride]. Returns
// the OR of the products' magnitudes as float bits: zero only when every
// frame is silent, and below that of 2^126 only when every magnitude is,
// which keeps every frame's sum finite and at most the largest float.
uint32_t renderGateBlock(Node& node, int32_t clock, double* sums, size_t stride) {
    pull(node, GateInSignal, clock);
    pull(node, GateInGain, clock);
    const Frame* a = inputFrames(node, GateInSignal);
    const Frame* b = inputFrames(node, GateInGain);
#ifdef __SSE2__
    // The product as in renderProduct; the magnitudes and sums are taken from
    // the products still in a register.
    constexpr int64_t kDoubleMagnitudeBits = INT64_MAX;  // all but the sign
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(kDoubleMagnitudeBits));
    __m128 magnitudeBits = _mm_setzero_ps();
    for (int i = 0; i < kBlockFrames; i += 2) {
        const __m128 product = _mm_mul_ps(_mm_loadu_ps(&a[i].left), _mm_loadu_ps(&b[i].left));
        _mm_storeu_ps(&node.out[i].left, product);
        magnitudeBits = _mm_or_ps(magnitudeBits, product);
        const __m128d first = _mm_and_pd(_mm_cvtps_pd(product), magnitude);
        const __m128d second = _mm_and_pd(_mm_cvtps_pd(_mm_movehl_ps(product, product)), magnitude);
        // |left| + |right| of frames i and i + 1.
        const __m128d frameSums = _mm_add_pd(_mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second));
        _mm_storel_pd(&sums[i * stride], frameSums);
        _mm_storeh_pd(&sums[(i + 1) * stride], frameSums);
    }
    magnitudeBits = _mm_or_ps(magnitudeBits, _mm_movehl_ps(magnitudeBits, magnitudeBits));
    magnitudeBits = _mm_or_ps(magnitudeBits, _mm_shuffle_ps(magnitudeBits, magnitudeBits, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(magnitudeBits))) & kMagnitudeMask;
#else
    uint32_t bits = 0;
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i] = {a[i].left * b[i].left, a[i].right * b[i].right};
        bits |= std::bit_cast<uint32_t>(node.out[i].left) | std::bit_cast<uint32_t>(node.out[i].right);
        sums[i * stride] =
            std::fabs(static_cast<double>(node.out[i].left)) + std::fabs(static_cast<double>(node.out[i].right));
    }
    return bits & kMagnitudeMask;
#endif
}

// One gate's follower over its block, by the cheapest loop that gives the
// general loop's bits.
void followGate(Node& node, const double* sums, size_t stride, uint32_t bits) {
    float stored = node.state.f[GateLevel];
    bool awake;
#ifdef __SSE2__
    const bool downward = roundingIsDownward();
    if (bits == 0 && stored > 0.0f && downward) {
        awake = decaySilentGate(stored);
    } else if (bits < kMagnitudeBitsLimit && stored >= std::numeric_limits<float>::min() &&
               stored <= std::numeric_limits<float>::max() && downward) {
        awake = followGateDownward(sums, stride, stored);
    } else {
        awake = followGatePlain(sums, stride, stored);
    }
#else
    (void)bits;
    awake = followGatePlain(sums, stride, stored);
#endif
    if (!awake) node.state.u[GateAwake] = 0;
    node.state.f[GateLevel] = stored;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The followers of a batch's gates four to a register, each lane doing the
// general loop's operations in its order. A lane that falls asleep keeps the
// level of that frame; the frames after it are worked out and dropped. With
// kClearLowBits every lane meets followGateDownward's conditions, and its
// rounding (clearing the bits below a float's last place) stands in for the
// conversions, as there.
template <bool kClearLowBits>
VELMORA_WIDE_TARGET void followGatesWide(GateBatch& batch, const float* start) {
    constexpr int kLanes = 4;
    constexpr int kRegisters = kMaxBatchedGates / kLanes;
    const __m256d smoothing = _mm256_set1_pd(kGateSmoothing);
    const __m256d sleepLevel = _mm256_set1_pd(kGateSleepLevel);
    const __m256d floatBits = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(kFloatPrecisionBits)));
    const int registers = (batch.count + kLanes - 1) / kLanes;
    __m256d level[kRegisters];
    __m256d stored[kRegisters];
    __m256d awake[kRegisters];
    for (int r = 0; r < registers; ++r) {
        level[r] = _mm256_cvtps_pd(_mm_load_ps(&start[r * kLanes]));
        stored[r] = level[r];
        awake[r] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    }
    for (int i = 0; i < kBlockFrames; ++i) {
        for (int r = 0; r < registers; ++r) {
            const __m256d s = _mm256_load_pd(&batch.sums[i][r * kLanes]);
            const __m256d next = _mm256_add_pd(s, _mm256_mul_pd(_mm256_sub_pd(level[r], s), smoothing));
            const __m256d rounded =
                kClearLowBits ? _mm256_and_pd(next, floatBits) : _mm256_cvtps_pd(_mm256_cvtpd_ps(next));
            stored[r] = _mm256_blendv_pd(stored[r], rounded, awake[r]);
            awake[r] = _mm256_andnot_pd(_mm256_cmp_pd(next, sleepLevel, _CMP_LT_OQ), awake[r]);
            level[r] = rounded;
        }
    }
    for (int r = 0; r < registers; ++r) {
        alignas(32) double levels[kLanes];
        alignas(32) int64_t stillAwake[kLanes];
        _mm256_store_pd(levels, stored[r]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(stillAwake), _mm256_castpd_si256(awake[r]));
        for (int lane = 0; lane < kLanes && r * kLanes + lane < batch.count; ++lane) {
            Node& gate = *batch.gates[r * kLanes + lane];
            gate.state.f[GateLevel] = static_cast<float>(levels[lane]);  // exact: on the float grid
            if (stillAwake[lane] == 0) gate.state.u[GateAwake] = 0;
        }
    }
}

void followGatesWide(GateBatch& batch) {
    constexpr int kLanes = 4;
    // The lanes past the last gate follow silence from a level of 1.
    alignas(16) float start[kMaxBatchedGates];
    const int lanes = (batch.count + kLanes - 1) / kLanes * kLanes;
    bool clearLowBits = roundingIsDownward();
    for (int g = 0; g < lanes; ++g) {
        if (g < batch.count) {
            start[g] = batch.gates[g]->state.f[GateLevel];
            clearLowBits = clearLowBits && batch.bits[g] < kMagnitudeBitsLimit &&
                           start[g] >= std::numeric_limits<float>::min() &&
                           start[g] <= std::numeric_limits<float>::max();
        } else {
            start[g] = 1.0f;
            for (int i = 0; i < kBlockFrames; ++i) batch.sums[i][g] = 0.0;
        }
    }
    if (clearLowBits) followGatesWide<true>(batch, start);
    else followGatesWide<false>(batch, start);
}
#endif

}  // namespace

void processChannelGate(Node& node, int32_t clock) {
    if (clock <= node.lastBlock) return;
    // Asleep: nothing is pulled and the last rendered block stays readable.
    if (node.state.u[GateAwake] == 0) return;
    node.lastBlock = clock;
    alignas(16) double sums[kBlockFrames];
    const uint32_t bits = renderGateBlock(node, clock, sums, 1);
    followGate(node, sums, 1, bits);
}

bool renderGateLater(Node& node, int32_t clock, GateBatch& batch) {
    if (batch.count == kMaxBatchedGates) {
        processChannelGate(node, clock);
        return false;
    }
    if (clock <= node.lastBlock || node.state.u[GateAwake] == 0) return false;
    node.lastBlock = clock;
    const int g = batch.count++;
    batch.gates[g] = &node;
    batch.bits[g] = renderGateBlock(node, clock, &batch.sums[0][g], kMaxBatchedGates);
    return true;
}

void followGates(GateBatch& batch) {
    if (batch.count == 0) return;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (gWideVectors && batch.count > 1) {
        followGatesWide(batch);
        batch.count = 0;
        return;
    }
#endif
    for (int g = 0; g < batch.count; ++g) followGate(*batch.gates[g], &batch.sums[0][g], kMaxBatchedGates, batch.bits[g]);
    batch.count = 0;
}

void processSilencedChannelGate(Node& node, int32_t clock) {
    processChannelGate(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

void processVoiceAmp(Node& node, int32_t clock) {
    const Node& envelope = *node.inputs[VoiceAmpInEnvelope];
    if (beginBlock(node, clock)) {
        pull(node, VoiceAmpInSignal, clock);
        pull(node, VoiceAmpInEnvelope, clock);
        if (envelope.process == processEnvelope && envelope.state.u[EnvBlockHeld] != 0) {
            // Every frame of the envelope's block is this one sample (a held
            // level), so its block is not read at all; the products are the
            // same float multiplications.
            const float sample = envelope.state.f[EnvHeldSample];
            scaleFrames(node.out, inputFrames(node, VoiceAmpInSignal), sample);
        } else {
            renderProduct(node);
        }
    }
    // The envelope's stage goes up to the VoiceManager on every pull.
    node.state.u[VoiceAmpStage] = envelope.state.u[EnvStage];
}

void processKeyTrack(Node& node, int32_t clock) { trackVoiceValue(node, clock, gEngine.currentVoice->keyValue); }

void processVelocityTrack(Node& node, int32_t clock) {
    trackVoiceValue(node, clock, gEngine.currentVoice->velocityValue);
}

void processVoiceRandom(Node& node, int32_t clock) {
    enum : int { Rendered = 0, RandomLeft = 1, RandomRight = 2 };
    if (node.state.i[Rendered] != 0) return;  // one draw for the life of the note
    node.state.i[Rendered] = 1;
    pull(node, VoiceRandomInAmount, clock);
    node.state.f[RandomLeft] = static_cast<float>(nextRandom());
    node.state.f[RandomRight] = static_cast<float>(nextRandom());
    const float amount = inputValue(node, VoiceRandomInAmount);
    const float left = static_cast<float>(static_cast<double>(node.state.f[RandomLeft]) * amount);
    const float right = std::signbit(amount) ? static_cast<float>(static_cast<double>(node.state.f[RandomRight]) * amount) : left;
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
