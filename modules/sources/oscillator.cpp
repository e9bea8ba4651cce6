// The Oscillator: a running phase per channel turned into a sample by a
// wavetable read (plain, sum or difference of two reads) or a naive shape,
// then scaled per frame by the amplitude input. Per-voice in every patch.
#include "modules/sources/oscillator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/memo.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "engine/wide_vectors.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace velmora {

namespace {

// Only the low byte of the flags carries meaning.
constexpr uint32_t kFlagBits = 0xFF;
// Twice the sample rate: increment * 88,200 is twice the frequency in Hz,
// the pitch map's index.
constexpr double kDoubleSampleRate = 88200.0;
// Fixed-frequency mode: two 7-bit fields centred on 0 (values in [-0.5, 0.5)).
constexpr double kFieldScale = 128.0;
constexpr double kFieldCentre = 64.0;
// The widest width: the 32-bit float 0.99765; 1 - it is the narrowest.
constexpr float kMaxWidth = 0.9976500272750854f;
constexpr double kMinWidth = 1.0 - static_cast<double>(kMaxWidth);
static_assert(static_cast<double>(static_cast<float>(kMinWidth)) == kMinWidth, "1 - 0.99765f is a float");
// The difference-mode normaliser is 1 / (8 w (1 - w)).
constexpr double kNormaliserScale = 8.0;
constexpr int kSilentFamily = 3;  // flags & 3 = 3 names no family: silence

// A table of zeros for the family value 3, with its guard point.
const float kSilentTable[kTableSize + 1] = {};

inline double naivePulse(double p, double w) { return w >= p ? 1.0 : -1.0; }

inline const float* tableOf(int32_t number) {
    if (number < kFamilies * kTablesPerFamily) return gWavetables.band[number];
    return kSilentTable;
}

// 2^octaves for the pitch offset. The voices of an instrument share their
// offsets, so the last few results are kept.
FunctionMemo<6> gPitchMemo;

inline double pitchRatio(double octaves) { return gPitchMemo(octaves, mathExp2); }

// The map entry and family a channel's table was chosen from, with a mark
// that a zeroed word never has.
constexpr uint32_t kMapKeyValid = 0x80000000u;
constexpr int kMapKeyFamilyShift = 16;
static_assert(kPitchMapMask < (1 << kMapKeyFamilyShift), "the entry fits below the family");

// Per-block set-up of one channel (c = 0 left, 1 right) from its coarse,
// fine and width values.
void setUpChannel(Node& node, int c, uint32_t flags, float coarse, float fine, float widthIn) {
    double increment;
    if (flags & OscFixedFrequency) {
        const double hertz = (kFieldScale * coarse + kFieldCentre) * kFieldScale + (kFieldScale * fine + kFieldCentre);
        increment = 2.0 * hertz / kDoubleSampleRate;
    } else {
        const Voice* voice = gEngine.currentVoice;
        const double voiceIncrement = voice != nullptr ? voice->increment : 0.0;
        increment = pitchRatio((kFieldScale * coarse + fine) * kOneTwelfthBelow) * voiceIncrement;
    }
    node.state.f[OscIncrement + c] = static_cast<float>(increment);

    const uint32_t mapIndex = static_cast<uint32_t>(floorToInt(increment * kDoubleSampleRate)) & kPitchMapMask;
    const int32_t family = static_cast<int32_t>(flags & OscFamilyMask);
    // A pitch moved by vibrato mostly stays on the same map entry, and the
    // map is large enough to fall out of the cache between blocks: the table
    // is looked up only when the entry or the family moves.
    const uint32_t mapKey = kMapKeyValid | static_cast<uint32_t>(family) << kMapKeyFamilyShift | mapIndex;
    if (node.state.u[OscMapKey + c] != mapKey) {
        node.state.u[OscMapKey + c] = mapKey;
        const int32_t index = gWavetables.pitchMap[mapIndex] & (kTablesPerFamily - 1);
        node.state.i[OscTable + c] =
            family == kSilentFamily ? kFamilies * kTablesPerFamily : index + kTablesPerFamily * family;
    }
    // A table is built the first time a block reads it; naive shapes read none.
    if ((flags & (OscNaiveTriangle | OscNaivePulse)) == 0) requireBandTable(node.state.i[OscTable + c]);

    // NaN fails both comparisons and gets the narrowest width.
    float width;
    if (widthIn >= kMaxWidth) {
        width = kMaxWidth;
    } else if (widthIn > kMinWidth) {
        width = widthIn;
    } else {
        width = static_cast<float>(kMinWidth);
    }
    node.state.f[OscWidth + c] = width;
    if (flags & OscDifference) {
        const double w = width;
        node.state.f[OscNormaliser + c] = static_cast<float>(1.0 / (kNormaliserScale * (w - w * w)));
    }
}

constexpr uint32_t kSetUpValid = 0x80000000u;
constexpr int kSetUpModeShift = 8;
// The inputs the set-up reads.
constexpr uint32_t kSetUpInputs = 1u << OscInFlags | 1u << OscInCoarse | 1u << OscInFine | 1u << OscInWidth;

// What a group of lanes asks of the modulation and amplitude inputs, kept in
// OscLaneInputs (zero: not known, ask the inputs).
constexpr uint32_t kLaneInputs = 1u << OscInPhaseMod | 1u << OscInAmplitude;
constexpr uint32_t kLaneInputsOther = 1;  // modulated, or an amplitude that moves
constexpr uint32_t kLaneInputsPlain = 2;  // a Constant +0 modulation and a Constant amplitude

// Whether the phase-modulation input is a Constant +0 and the amplitude a
// Constant (unmodulated when rounding down, where lanes run); so read, the
// amplitude is the Constant's left value.
inline bool plainLaneInputs(const Node& node) {
    const Node& modulation = *node.inputs[OscInPhaseMod];
    const Node& amplitude = *node.inputs[OscInAmplitude];
    return modulation.process == processConstant && std::bit_cast<uint32_t>(modulation.out[0].left) == 0 &&
           amplitude.process == processConstant;
}

// Both inputs are marked Constants, which they stay: what the lanes ask of
// them is worked out once.
void noteLaneInputs(Node& node) {
    const bool plain = plainLaneInputs(node);
    node.state.u[OscLaneInputs] = plain ? kLaneInputsPlain : kLaneInputsOther;
    node.state.f[OscLaneAmplitude] = plain ? node.inputs[OscInAmplitude]->out[0].left : 0.0f;
}

void setUpChannelIfMoved(Node& node, int c, uint32_t flags, bool sameNote, float coarse, float fine, float width) {
    StateWords& s = node.state;
    const uint32_t coarseBits = std::bit_cast<uint32_t>(coarse);
    const uint32_t fineBits = std::bit_cast<uint32_t>(fine);
    const uint32_t widthBits = std::bit_cast<uint32_t>(width);
    if (sameNote && s.u[OscSetUpCoarse + c] == coarseBits && s.u[OscSetUpFine + c] == fineBits &&
        s.u[OscSetUpWidth + c] == widthBits) {
        return;
    }
    setUpChannel(node, c, flags, coarse, fine, width);
    s.u[OscSetUpCoarse + c] = coarseBits;
    s.u[OscSetUpFine + c] = fineBits;
    s.u[OscSetUpWidth + c] = widthBits;
}

// The phase chain of one channel for the block: each frame's phase depends on
// the one before, and the shape loop reads nothing else of the state. The
// modulation is not accumulated: only the increment moves the phase.
void advancePhasesExactly(float phase, double increment, float* phases) {
    for (int i = 0; i < kBlockFrames; ++i) {
        phases[i] = phase;
        phase = static_cast<float>(phaseFraction(static_cast<double>(phase) + increment));
    }
}

// The downward chain of a block that stays inside one binade of floats,
// without a dependent step. Rounding down, a phase p in [2^e, 2^(e+1)) steps
// to the float below p + increment; p is a multiple of the binade's unit
// u = 2^(e-23), so while p + increment stays below 2^(e+1) that float is
// p + d, with d = increment rounded down to a multiple of u, the same d at
// every frame (and p + d reaches 2^(e+1) exactly when p + increment does).
// So the phases are p + n d: d is the first step, and p + n d for n up to 16
// is exact in float arithmetic as long as it stays below 2^(e+1). A block
// whose last step reaches the binade's top (the wrap at 1 included), a
// phase below the normal floats or at 1 or more, and an increment that is
// negative or not a number return false, writing nothing.
bool advancePhasesInOneBinade(float phase, double increment, float* phases, float& next) {
    constexpr float kSmallestNormalFloat = 0x1p-126f;
    if (!(phase >= kSmallestNormalFloat && phase < 1.0f && increment >= 0.0)) return false;
    constexpr uint32_t kExponentUnit = 0x00800000u;
    constexpr uint32_t kExponentMask = 0x7F800000u;
    const float top = std::bit_cast<float>((std::bit_cast<uint32_t>(phase) & kExponentMask) + kExponentUnit);
    // The sum rounds down in double and then to a float's bits, which is the
    // sum rounded down to a float once (the float values lie on the double
    // grid). Both phases lie in one binade, so the difference is exact.
    const double first = roundDownToFloatBits(static_cast<double>(phase) + increment);
    const double step = first - static_cast<double>(phase);
    if (!(static_cast<double>(phase) + kBlockFrames * step < static_cast<double>(top))) return false;
    typedef float Four __attribute__((vector_size(16)));
    const float d = static_cast<float>(step);
    const Four base = {phase, phase, phase, phase};
    const Four steps = {d, d, d, d};
    for (int q = 0; q < kBlockFrames / 4; ++q) {
        const float n = static_cast<float>(4 * q);
        const Four index = {n, n + 1.0f, n + 2.0f, n + 3.0f};
        const Four four = base + index * steps;
        __builtin_memcpy(phases + 4 * q, &four, sizeof four);
    }
    next = phase + static_cast<float>(kBlockFrames) * d;
    return true;
}

// The same chain, shortened for downward rounding. There a float store of a
// double y rounds down, which roundDownToFloatBits does for y = +-0 and every
// y from 2^-126 to the largest float: no conversion to float and back sits in
// the chain. A phase in (0, 2) wraps by one predictable branch (x - 0.0 is
// x for x > 0). frac only gives values from -0 to 1, so the one case the mask
// does not cover is a phase between 0 and 2^-126 (a float subnormal). Sums
// of floats that small are exact, so it should not arise; if it does, this
// returns false and the caller takes the exact chain. next gets the phase
// after the block.
bool advancePhasesDownward(float phase, double increment, float* phases, float& next) {
    if (advancePhasesInOneBinade(phase, increment, phases, next)) return true;
    double p = phase;
    for (int i = 0; i < kBlockFrames; ++i) {
        phases[i] = static_cast<float>(p);  // exact: p holds a float
        double x = p + increment;
        if (x > 0.0 && x < 2.0) {
            if (x >= 1.0) x -= 1.0;
        } else {
            x = x - std::floor(x);
        }
        p = roundDownToFloatBits(x);
    }
    next = static_cast<float>(p);
    constexpr float kSmallestNormalFloat = 0x1p-126f;
    bool covered = !(next > 0.0f && next < kSmallestNormalFloat);
    for (int i = 1; i < kBlockFrames; ++i) covered &= !(phases[i] > 0.0f && phases[i] < kSmallestNormalFloat);
    return covered;
}

void advancePhases(Node& node, int c, float* phases) {
    const float phase = node.state.f[OscPhase + c];
    const double increment = node.state.f[OscIncrement + c];
    float next;
    if (!roundingIsDownward() || !advancePhasesDownward(phase, increment, phases, next)) {
        advancePhasesExactly(phase, increment, phases);
        next = static_cast<float>(phaseFraction(static_cast<double>(phases[kBlockFrames - 1]) + increment));
    }
    node.state.f[OscPhase + c] = next;
}

// frac on both lanes, by the same steps as the scalar one.
inline FramePair fracPair(FramePair x) {
    if (x[0] > 0.0 && x[0] < 2.0 && x[1] > 0.0 && x[1] < 2.0) {
        typedef int64_t Mask __attribute__((vector_size(16)));
        const FramePair one = {1.0, 1.0};
        return x - reinterpret_cast<FramePair>((x >= one) & reinterpret_cast<Mask>(one));
    }
    return FramePair{phaseFraction(x[0]), phaseFraction(x[1])};
}

// Both channels' phase chains as the two lanes of a pair; the lanes hold the
// stored floats exactly.
void advanceStereoPhases(Node& node, float* left, float* right) {
    FramePair phase = {node.state.f[OscPhase], node.state.f[OscPhase + 1]};
    const FramePair increment = {node.state.f[OscIncrement], node.state.f[OscIncrement + 1]};
    for (int i = 0; i < kBlockFrames; ++i) {
        left[i] = static_cast<float>(phase[0]);
        right[i] = static_cast<float>(phase[1]);
        phase = roundToFloats(fracPair(phase + increment));
    }
    node.state.f[OscPhase] = static_cast<float>(phase[0]);
    node.state.f[OscPhase + 1] = static_cast<float>(phase[1]);
}

// The 16-frame loop of one channel for one shape, on the block's phases;
// writes the channel's side of out.
template <class Shape>
void renderChannel(Node& node, float Frame::*side, const float* phases, Shape shape) {
    const Frame* phaseMod = inputFrames(node, OscInPhaseMod);
    const Frame* amplitude = inputFrames(node, OscInAmplitude);
    for (int i = 0; i < kBlockFrames; ++i) {
        const double p = static_cast<double>(phases[i]) + phaseMod[i].*side;
        node.out[i].*side = static_cast<float>(shape(p) * amplitude[i].*side);
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Four table reads split as tableRead splits each: the scaled phase's
// truncation n, its fraction f = scaled - n and the first point n & mask.
// inRange keeps the lanes whose scaled phase lies in [0, 2^31), where
// truncation is tableRead's floor (NaN fails).
struct ReadFour {
    __m128i index;
    __m256d fraction;
};

__attribute__((target("avx2"))) inline ReadFour splitReadFour(__m256d x, __m256d& inRange) {
    const __m256d scaled = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(kTableSize)), x);
    inRange = _mm256_and_pd(inRange, _mm256_and_pd(_mm256_cmp_pd(scaled, _mm256_setzero_pd(), _CMP_GE_OQ),
                                                   _mm256_cmp_pd(scaled, _mm256_set1_pd(2147483648.0), _CMP_LT_OQ)));
    const __m128i mask = _mm_set1_epi32(kTableMask);
    ReadFour r;
    const __m128i n = _mm256_cvttpd_epi32(scaled);
    r.fraction = _mm256_sub_pd(scaled, _mm256_cvtepi32_pd(n));
    r.index = _mm_and_si128(n, mask);
    return r;
}

// a + f (b - a) for four split reads. Each pair of points lies side by side
// in memory (a table's last point is followed by its guard point) and is read
// as one 64-bit word.
__attribute__((target("avx2"))) inline __m256d finishReadFour(const float* table, const ReadFour& r) {
    auto pair = [table](uint32_t k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + k)); };
    const uint32_t k0 = static_cast<uint32_t>(_mm_cvtsi128_si32(r.index));
    const uint32_t k1 = static_cast<uint32_t>(_mm_extract_epi32(r.index, 1));
    const uint32_t k2 = static_cast<uint32_t>(_mm_extract_epi32(r.index, 2));
    const uint32_t k3 = static_cast<uint32_t>(_mm_extract_epi32(r.index, 3));
    const __m128 ab01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(k0), pair(k1)));
    const __m128 ab23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(k2), pair(k3)));
    const __m256d a = _mm256_cvtps_pd(_mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d b = _mm256_cvtps_pd(_mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_pd(a, _mm256_mul_pd(r.fraction, _mm256_sub_pd(b, a)));
}

// The shapes of a mono oscillator that have a wide path.
enum class WideShape { Table, Sum, Pulse };

// The plain table read of a mono oscillator, the sum of the reads at the
// phase and at the mirrored phase 2 - p - w, or the naive pulse (+1 where
// w >= p, else -1), four frames to a register, both sides of out written at
// once. Each lane does what renderChannel and its shape do for its frame:
// the phase plus the modulation in double, the read(s) as tableRead and
// their sum in double, or the comparison, then the product with the
// amplitude and one rounding to a float; so the bits are the plain loop's.
// A block where any read's scaled phase leaves [0, 2^31) (or is NaN)
// returns false before anything is written, and the plain loop renders it.
// Constant inputs are read once: a Constant's sixteen frames are all the
// same, and adding a Constant +0 modulation leaves every phase as it is
// when rounding down (there -0 + +0 is -0; rounding to nearest it is +0).
template <WideShape kShape>
__attribute__((target("avx2"))) bool renderMonoWide(Node& node, const float* table, const float* phases,
                                                    double width) {
    constexpr int kRegisters = kBlockFrames / 4;
    const Node& modulationNode = *node.inputs[OscInPhaseMod];
    const Node& amplitudeNode = *node.inputs[OscInAmplitude];
    const __m256i leftLanes = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256d p[kRegisters];
    for (int q = 0; q < kRegisters; ++q) p[q] = _mm256_cvtps_pd(_mm_loadu_ps(phases + 4 * q));
    const bool unmodulated = modulationNode.process == processConstant &&
                             std::bit_cast<uint32_t>(modulationNode.out[0].left) == 0 && roundingIsDownward();
    if (!unmodulated) {
        for (int q = 0; q < kRegisters; ++q) {
            const __m256 modulation =
                _mm256_permutevar8x32_ps(_mm256_loadu_ps(&modulationNode.out[4 * q].left), leftLanes);
            p[q] = _mm256_add_pd(p[q], _mm256_cvtps_pd(_mm256_castps256_ps128(modulation)));
        }
    }
    __m256d y[kRegisters];
    if constexpr (kShape == WideShape::Pulse) {
        // NaN fails the comparison and gives -1, as naivePulse does.
        const __m256d w = _mm256_set1_pd(width);
        for (int q = 0; q < kRegisters; ++q)
            y[q] = _mm256_blendv_pd(_mm256_set1_pd(-1.0), _mm256_set1_pd(1.0), _mm256_cmp_pd(w, p[q], _CMP_GE_OQ));
    } else {
        constexpr int kReads = kShape == WideShape::Sum ? 2 * kRegisters : kRegisters;
        ReadFour reads[kReads];
        __m256d inRange = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (int q = 0; q < kRegisters; ++q) reads[q] = splitReadFour(p[q], inRange);
        if constexpr (kShape == WideShape::Sum) {
            const __m256d two = _mm256_set1_pd(2.0);
            const __m256d w = _mm256_set1_pd(width);
            for (int q = 0; q < kRegisters; ++q)
                reads[kRegisters + q] = splitReadFour(_mm256_sub_pd(_mm256_sub_pd(two, p[q]), w), inRange);
        }
        if (_mm256_movemask_pd(inRange) != 0xF) return false;
        for (int q = 0; q < kRegisters; ++q) y[q] = finishReadFour(table, reads[q]);
        if constexpr (kShape == WideShape::Sum) {
            for (int q = 0; q < kRegisters; ++q)
                y[q] = _mm256_add_pd(y[q], finishReadFour(table, reads[kRegisters + q]));
        }
    }
    __m256d amp[kRegisters];
    if (amplitudeNode.process == processConstant) {
        for (int q = 0; q < kRegisters; ++q) amp[q] = _mm256_set1_pd(amplitudeNode.out[0].left);
    } else {
        for (int q = 0; q < kRegisters; ++q) {
            const __m256 level = _mm256_permutevar8x32_ps(_mm256_loadu_ps(&amplitudeNode.out[4 * q].left), leftLanes);
            amp[q] = _mm256_cvtps_pd(_mm256_castps256_ps128(level));
        }
    }
    const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (int q = 0; q < kRegisters; ++q) {
        const __m128 v = _mm256_cvtpd_ps(_mm256_mul_pd(y[q], amp[q]));
        _mm256_storeu_ps(&node.out[4 * q].left, _mm256_permutevar8x32_ps(_mm256_castps128_ps256(v), twice));
    }
    return true;
}
#else
enum class WideShape { Table, Sum, Pulse };
template <WideShape>
bool renderMonoWide(Node&, const float*, const float*, double) { return false; }
#endif

// Returns true when a wide path wrote both sides of out (mono nodes only).
bool renderChannel(Node& node, int c, uint32_t flags, float Frame::*side, const float* phases) {
    const double w = node.state.f[OscWidth + c];
    const bool wide = !(flags & OscStereo) && gWideVectors;
    if (flags & OscNaiveTriangle) {
        renderChannel(node, side, phases, [w](double p) { return skewedTriangle(p, w); });
        return false;
    }
    if (flags & OscNaivePulse) {
        if (wide && renderMonoWide<WideShape::Pulse>(node, nullptr, phases, w)) return true;
        renderChannel(node, side, phases, [w](double p) { return naivePulse(p, w); });
        return false;
    }
    const float* table = tableOf(node.state.i[OscTable + c]);
    const double normaliser = node.state.f[OscNormaliser + c];
    switch (flags & (OscDifference | OscSum)) {
        case 0:
            if (wide && renderMonoWide<WideShape::Table>(node, table, phases, w)) return true;
            renderChannel(node, side, phases, [table](double p) { return tableRead(table, p); });
            break;
        case OscSum:
            // With the odd sawtooth family this is a band-limited pulse of duty 1 - w.
            if (wide && renderMonoWide<WideShape::Sum>(node, table, phases, w)) return true;
            renderChannel(node, side, phases, [table, w](double p) {
                return tableRead(table, p) + tableRead(table, 2.0 - p - w);
            });
            break;
        case OscDifference:
            // With the even parabola family this is a band-limited skewed triangle.
            renderChannel(node, side, phases, [table, w, normaliser](double p) {
                const double y = tableRead(table, p);
                return (tableRead(table, 2.0 - p - w) - y) * normaliser;
            });
            break;
        default: {
            renderChannel(node, side, phases, [table, w, normaliser](double p) {
                const double y = tableRead(table, p);
                const double d = (tableRead(table, 2.0 - p - w) - y) * normaliser;
                return y + tableRead(table, d);
            });
            break;
        }
    }
    return false;
}

// The shape of a mono node whose phases are already advanced.
void renderMonoBlock(Node& node, const float* phases) {
    if (!renderChannel(node, 0, node.state.u[OscSetUpMode] & kFlagBits, &Frame::left, phases))
        for (Frame& f : node.out) f.right = f.left;
}

// The rest of a block after its set-up: the phase chain (or chains) and the
// shape. The flags are the ones the set-up was done with.
void renderOscillatorBlock(Node& node) {
    const uint32_t flags = node.state.u[OscSetUpMode] & kFlagBits;
    float phasesLeft[kBlockFrames], phasesRight[kBlockFrames];
    if (flags & OscStereo) {
        advanceStereoPhases(node, phasesLeft, phasesRight);
        renderChannel(node, 0, flags, &Frame::left, phasesLeft);
        renderChannel(node, 1, flags, &Frame::right, phasesRight);
    } else {
        advancePhases(node, 0, phasesLeft);
        renderMonoBlock(node, phasesLeft);
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
constexpr int kLaneNodes = 16;  // four registers of four nodes

// What the lanes read beside their chains: for each lane that renders its
// node's plain table read there, the table's first point as an offset into
// gWavetables.band and the node's Constant amplitude. The other lanes read
// table 0 and their results are dropped.
struct LaneReads {
    double pointBase[kLaneNodes];  // 2^52 + the table's first point
    double amplitude[kLaneNodes];
    Frame* out[kLaneNodes];  // where a reading lane's frames go; a scratch block for the others
};

// Four lanes' plain table reads at phases p, as tableRead does each, times
// their amplitudes and rounded to floats, as renderMonoWide finishes a frame.
// Every lane's phase lies in [0, 1) or is -0, so the scaled phase s lies in
// [0, 4096) (or is -0) and tableRead's floor is its truncation n. Rounding
// down, which the lanes run under, finds n without a conversion: the doubles
// from 2^52 to 2^53 are the integers, so c + s, for the integer c = 2^52 +
// the lane's table start, rounds down to c + n; that sum's low 32 bits are
// the table start + n, the offset of the first point, and (c + s) - c is n
// exactly. The fraction is then s - n, the subtraction tableRead does.
VELMORA_WIDE_TARGET inline __m128 readFourLanes(__m256d p, __m256d pointBase, __m256d amplitude) {
    const __m256d scaled = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(kTableSize)), p);
    const __m256d point = _mm256_add_pd(pointBase, scaled);
    const __m256d fraction = _mm256_sub_pd(scaled, _mm256_sub_pd(point, pointBase));
    const float* const band = gWavetables.band[0];
    // Each pair of points lies side by side in memory (a table's last point
    // is followed by its guard point), read as one 64-bit word. The offsets
    // go through memory (the empty asm keeps the compiler from turning the
    // loads into extractions, which cost more).
    alignas(32) uint32_t k[8];
    _mm256_store_pd(reinterpret_cast<double*>(k), point);
    asm("" : "+m"(k));
    auto pair = [band](uint32_t k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(band + k)); };
    const __m128 ab01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(k[0]), pair(k[2])));
    const __m128 ab23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(k[4]), pair(k[6])));
    const __m256d a = _mm256_cvtps_pd(_mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d b = _mm256_cvtps_pd(_mm_shuffle_ps(ab01, ab23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d y = _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, amplitude));
}

// Four nodes' columns of a block (column[i] holds their values at frame i)
// become four rows of sixteen.
VELMORA_WIDE_TARGET inline void columnsToRows(const __m128* column, float (*rows)[kBlockFrames]) {
    for (int q = 0; q < kBlockFrames / 4; ++q) {
        __m128 a = column[4 * q], b = column[4 * q + 1], c = column[4 * q + 2], d = column[4 * q + 3];
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(rows[0] + 4 * q, a);
        _mm_storeu_ps(rows[1] + 4 * q, b);
        _mm_storeu_ps(rows[2] + 4 * q, c);
        _mm_storeu_ps(rows[3] + 4 * q, d);
    }
}

// The same for the reads, each row written to both sides of its node's
// frames.
VELMORA_WIDE_TARGET inline void columnsToMonoFrames(const __m128* column, Frame* const* out) {
    const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (int q = 0; q < kBlockFrames / 4; ++q) {
        __m128 row[4] = {column[4 * q], column[4 * q + 1], column[4 * q + 2], column[4 * q + 3]};
        _MM_TRANSPOSE4_PS(row[0], row[1], row[2], row[3]);
        for (int lane = 0; lane < 4; ++lane) {
            _mm256_storeu_ps(&out[lane][4 * q].left,
                             _mm256_permutevar8x32_ps(_mm256_castps128_ps256(row[lane]), twice));
        }
    }
}

// The downward phase chains of up to sixteen mono nodes side by side, each
// node a lane: every lane does the frame-by-frame chain of
// advancePhasesDownward in its order (the sum in double, a sum in (0, 2)
// wrapped by subtracting 1 when it is 1 or more, the rounding down to a
// float's bits by masking), four registers stepping together so that their
// chains overlap. The one-binade closed form gives the same phases as this
// chain, so it is not needed here. The one-node code hands a block whose
// phases turn float-subnormal to the exact chain, as the mask is only the
// rounding from the normal floats up; here that cannot matter: a sum below
// 2^-126 of floats (multiples of 2^-149) is itself a float, and a wrapped
// sum is 0 or at least 2^-52, so the mask leaves it as it is. A lane's sums
// all lie in (0, 2), where the one-node chain wraps by the subtraction, when
// its phase is in [0, 1) (-0 included) and its increment in (0, 1): every
// phase after a step is again in [0, 1) or -0. ok is cleared for any other
// lane (a NaN fails every test) and the caller renders such a node the
// one-node way from its untouched state. Unused lanes hold 0.5 stepping by 0.
// Whether a step wraps and where to is decided from the phase p, beside the
// sum, so the chain waits for one addition a frame: for p in [0, 1) and an
// increment i in (0, 1), floats, the rounded-down sum is 1 or more exactly
// when p >= t = 1 - i in double (t is exact for i >= 2^-30, and above every
// float below 1 otherwise, when no step wraps). A step that wraps has i and
// p of at least 2^-24, both multiples of 2^-47, so p + i is exact and its
// difference with 1 is p - t, exactly (-0 when p = t, as x - 1 is at 1).
// With kPhases the phases go to phases, a row of sixteen per lane; with
// kReads every lane also reads its table at each phase (see LaneReads) and
// the reading lanes' frames are written. A lane's double holds its float
// phase exactly, so the read sees the phase renderMonoWide would load.
template <bool kPhases, bool kReads>
VELMORA_WIDE_TARGET void advancePhaseLanes(const double* start, const double* increment, const LaneReads* reads,
                                           float (*phases)[kBlockFrames], double* next, bool* ok) {
    constexpr int kRegisters = kLaneNodes / 4;
    __m256d p[kRegisters], step[kRegisters], threshold[kRegisters], stepBits[kRegisters];
    __m128 column[kRegisters][kBlockFrames];
    __m128 readColumn[kRegisters][kBlockFrames];
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    for (int r = 0; r < kRegisters; ++r) {
        p[r] = _mm256_loadu_pd(start + 4 * r);
        step[r] = _mm256_loadu_pd(increment + 4 * r);
        threshold[r] = _mm256_sub_pd(one, step[r]);
        const __m256d phaseInRange =
            _mm256_and_pd(_mm256_cmp_pd(p[r], zero, _CMP_GE_OQ), _mm256_cmp_pd(p[r], one, _CMP_LT_OQ));
        const __m256d stepInRange =
            _mm256_and_pd(_mm256_cmp_pd(step[r], zero, _CMP_GT_OQ), _mm256_cmp_pd(step[r], one, _CMP_LT_OQ));
        const __m256d good = _mm256_and_pd(phaseInRange, stepInRange);
        const int goodLanes = _mm256_movemask_pd(good);
        for (int lane = 0; lane < 4; ++lane) ok[4 * r + lane] = (goodLanes >> lane & 1) != 0;
        if constexpr (kReads) {
            // A lane that refused stands still at 0.5, so every lane's phase
            // stays in [0, 1) for the reads; its results are not used.
            p[r] = _mm256_blendv_pd(_mm256_set1_pd(0.5), p[r], good);
            step[r] = _mm256_and_pd(step[r], good);
            threshold[r] = _mm256_sub_pd(one, step[r]);
        }
    }
    // A wrapping step adds -t: x - y is x + (-y) in IEEE arithmetic, zeros
    // and rounding included, so one addition serves both steps. Its addend is
    // chosen by bits: step ^ (wraps & (step ^ -t)) is -t where wraps is set.
    const __m256d signBit = _mm256_set1_pd(-0.0);
    for (int r = 0; r < kRegisters; ++r) stepBits[r] = _mm256_xor_pd(step[r], _mm256_xor_pd(threshold[r], signBit));
    const __m256d precision = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(kFloatPrecisionBits)));
    for (int i = 0; i < kBlockFrames; ++i) {
        for (int r = 0; r < kRegisters; ++r) {
            if constexpr (kPhases) column[r][i] = _mm256_cvtpd_ps(p[r]);  // as the one-node code stores it
            if constexpr (kReads) {
                readColumn[r][i] = readFourLanes(p[r], _mm256_loadu_pd(reads->pointBase + 4 * r),
                                                 _mm256_loadu_pd(reads->amplitude + 4 * r));
            }
            const __m256d wraps = _mm256_cmp_pd(p[r], threshold[r], _CMP_GE_OQ);
            const __m256d addend = _mm256_xor_pd(step[r], _mm256_and_pd(wraps, stepBits[r]));
            p[r] = _mm256_and_pd(_mm256_add_pd(p[r], addend), precision);
        }
    }
    for (int r = 0; r < kRegisters; ++r) {
        _mm256_storeu_pd(next + 4 * r, p[r]);
        if constexpr (kPhases) columnsToRows(column[r], phases + 4 * r);
        if constexpr (kReads) columnsToMonoFrames(readColumn[r], reads->out + 4 * r);
    }
}

// Up to sixteen nodes: the mono ones' chains run in lanes, then each node's
// shape; stereo nodes and lanes that refused take the one-node way. The
// commonest voice, a plain table read unmodulated at a Constant amplitude,
// reads its table in its lane beside the chain, its phases never stored.
void renderGroupOfSixteen(Node* const* nodes, int count) {
    double start[kLaneNodes], increment[kLaneNodes], next[kLaneNodes];
    float phases[kLaneNodes][kBlockFrames];
    bool laned[kLaneNodes], ok[kLaneNodes], readInLane[kLaneNodes];
    Frame scratch[kBlockFrames];
    LaneReads reads;
    bool anyReads = false, anyPhases = false;
    constexpr uint32_t kOtherShapes = OscDifference | OscSum | OscNaiveTriangle | OscNaivePulse;
    for (int n = 0; n < kLaneNodes; ++n) {
        Node* node = n < count ? nodes[n] : nullptr;
        laned[n] = node != nullptr && (node->state.u[OscSetUpMode] & OscStereo) == 0;
        start[n] = laned[n] ? node->state.f[OscPhase] : 0.5;
        increment[n] = laned[n] ? node->state.f[OscIncrement] : 0.0;
        readInLane[n] = false;
        if (laned[n]) {
            // Lanes run only where gWideVectors is set and rounding is
            // downward, where an unmodulated phase is a Constant +0 one.
            // The inputs' answer comes from the state words when the set-up
            // noted it there.
            const uint32_t known = node->state.u[OscLaneInputs];
            const uint32_t table = node->state.u[OscTable];
            readInLane[n] = (node->state.u[OscSetUpMode] & kOtherShapes) == 0 && table < kFamilies * kTablesPerFamily &&
                            (known != 0 ? known == kLaneInputsPlain : plainLaneInputs(*node));
            if (readInLane[n]) {
                reads.pointBase[n] = 0x1p52 + static_cast<double>(table * kBandRowFloats);
                reads.amplitude[n] =
                    known != 0 ? node->state.f[OscLaneAmplitude] : node->inputs[OscInAmplitude]->out[0].left;
                reads.out[n] = node->out;
            }
        }
        if (!readInLane[n]) {
            reads.pointBase[n] = 0x1p52;
            reads.amplitude[n] = 0.0;
            reads.out[n] = scratch;
        }
        anyReads |= readInLane[n];
        anyPhases |= laned[n] && !readInLane[n];
    }
    if (anyReads && anyPhases) {
        advancePhaseLanes<true, true>(start, increment, &reads, phases, next, ok);
    } else if (anyReads) {
        advancePhaseLanes<false, true>(start, increment, &reads, phases, next, ok);
    } else {
        advancePhaseLanes<true, false>(start, increment, &reads, phases, next, ok);
    }
    for (int n = 0; n < count; ++n) {
        Node& node = *nodes[n];
        if (laned[n] && ok[n]) {
            node.state.f[OscPhase] = static_cast<float>(next[n]);
            if (readInLane[n]) continue;
            // The plain table read, the common shape, goes to its wide loop
            // directly (lanes run only where gWideVectors is set).
            const bool plainTable = (node.state.u[OscSetUpMode] & kOtherShapes) == 0;
            if (!plainTable || !renderMonoWide<WideShape::Table>(node, tableOf(node.state.i[OscTable]), phases[n],
                                                                 node.state.f[OscWidth]))
                renderMonoBlock(node, phases[n]);
        } else {
            renderOscillatorBlock(node);
        }
    }
}
#endif

}  // namespace

bool beginOscillatorBlock(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return false;
    pullFirst(node, OscInputCount, clock);

    const Voice* voice = gEngine.currentVoice;
    const float voiceIncrement = voice != nullptr ? voice->increment : 0.0f;
    StateWords& s = node.state;
    // Inputs marked as Constants when the node was wired stay those Constants
    // for its life, and a Constant's block never changes: with the flags,
    // coarse, fine and width all marked, a valid set-up depends only on the
    // rounding mode and the voice's increment, and while those hold still the
    // inputs (a cache line of pointers and four nodes) are not read at all.
    const uint32_t modeKey = kSetUpValid | roundingModeKey() << kSetUpModeShift;
    if ((node.constantInputs & kSetUpInputs) == kSetUpInputs && (s.u[OscSetUpMode] & ~kFlagBits) == modeKey &&
        s.u[OscSetUpVoiceIncrement] == std::bit_cast<uint32_t>(voiceIncrement)) {
        return true;
    }
    if ((node.constantInputs & kLaneInputs) == kLaneInputs && s.u[OscLaneInputs] == 0) noteLaneInputs(node);

    const uint32_t flags = inputFlags(node, OscInFlags) & kFlagBits;
    const Node& coarse = *node.inputs[OscInCoarse];
    const Node& fine = *node.inputs[OscInFine];
    const Node& width = *node.inputs[OscInWidth];
    // The set-up words are a function of the flags, the voice's increment,
    // the channel's coarse, fine and width values and the rounding mode (the
    // pitch map is fixed once built): while none of them moves, the words of
    // the block before are the words this block would compute.
    const uint32_t mode = modeKey | flags;
    const bool sameNote = s.u[OscSetUpMode] == mode &&
                          s.u[OscSetUpVoiceIncrement] == std::bit_cast<uint32_t>(voiceIncrement);
    s.u[OscSetUpMode] = mode;
    s.u[OscSetUpVoiceIncrement] = std::bit_cast<uint32_t>(voiceIncrement);
    setUpChannelIfMoved(node, 0, flags, sameNote, coarse.out[0].left, fine.out[0].left, width.out[0].left);
    if (flags & OscStereo) {
        setUpChannelIfMoved(node, 1, flags, sameNote, coarse.out[0].right, fine.out[0].right, width.out[0].right);
    }
    return true;
}

void renderOscillatorGroup(Node* const* nodes, int count) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (gWideVectors && roundingIsDownward()) {
        for (int first = 0; first < count; first += kLaneNodes)
            renderGroupOfSixteen(nodes + first, std::min(kLaneNodes, count - first));
        return;
    }
#endif
    for (int n = 0; n < count; ++n) renderOscillatorBlock(*nodes[n]);
}

void processOscillator(Node& node, int32_t clock) {
    if (!beginOscillatorBlock(node, clock)) return;
    renderOscillatorBlock(node);
}

}  // namespace velmora
