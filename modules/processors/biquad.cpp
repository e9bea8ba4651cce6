// The general-purpose second-order filter: six cookbook responses, up to four
// identical stages in cascade, on the left channel or on both.
#include "modules/processors/biquad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELMORA_LANES_X86 1
#endif

#include "engine/frame_pair.h"
#include "engine/memo.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"

namespace velmora {

namespace {

// Coefficients and working values of the block; word 0 is unused. Once the
// set is computed or found, the sine, cosine and alpha words give way to
// the key of the set (see noteSetKey): nothing reads them after that.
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
    SetMode = SinW,         // the memo's mode word of the set the words hold; 0 for none
    SetFrequency = CosW,    // the cutoff's bits it was made for
    SetResonance = Alpha,   // and the resonance's
};

enum : int { MemY1 = 0, MemY2 = 1, MemX1 = 2, MemX2 = 3 };
constexpr int kStageWords = 8;
constexpr int kRightMemoryOffset = 4;


constexpr double kPi = 3.141592653589793;
// Ten octaves of control range on the exponential scale.
constexpr double kOctavesPerUnit = 10.0;
// Lowest linear frequency: 1/1024 of half the sample rate (about 21.5 Hz).
constexpr double kMinLinearFrequency = 0.0009765625;
// Highest frequency, as a fraction of half the sample rate (about 21,998 Hz).
constexpr double kMaxFrequency = 0.99765f;

// The block's coefficients at working precision.
struct Coefficients {
    double b0, b1, b2, a1, a2;
};

// One stage's memory (y1 y2 x1 x2) for the block, in doubles that hold the
// stored floats exactly: a scalar for one channel, a pair for two.
template <class Value>
struct StageHistory {
    Value y1, y2, x1, x2;
};

inline double roundToFloat(double v) { return static_cast<float>(v); }
inline FramePair roundToFloat(FramePair v) { return roundToFloats(v); }

inline double roundDownToFloats(double v) { return roundDownToFloat(v); }
#ifdef __SSE2__
inline FramePair roundDownToFloats(FramePair v) {
    return reinterpret_cast<FramePair>(roundDownToFloat(reinterpret_cast<__m128d>(v)));
}
inline FramePair magnitude(FramePair v) {
    return reinterpret_cast<FramePair>(_mm_andnot_pd(_mm_set1_pd(-0.0), reinterpret_cast<__m128d>(v)));
}
inline FramePair larger(FramePair a, FramePair b) {
    return reinterpret_cast<FramePair>(_mm_max_pd(reinterpret_cast<__m128d>(a), reinterpret_cast<__m128d>(b)));
}
inline FramePair smaller(FramePair a, FramePair b) {
    return reinterpret_cast<FramePair>(_mm_min_pd(reinterpret_cast<__m128d>(a), reinterpret_cast<__m128d>(b)));
}
#endif
// Where either is a NaN, larger and smaller give b, as the instructions do.
inline double magnitude(double v) { return std::fabs(v); }
inline double larger(double a, double b) { return a > b ? a : b; }
inline double smaller(double a, double b) { return a < b ? a : b; }
#ifndef __SSE2__
inline FramePair roundDownToFloats(FramePair v) { return FramePair{roundDownToFloat(v[0]), roundDownToFloat(v[1])}; }
inline FramePair magnitude(FramePair v) { return FramePair{std::fabs(v[0]), std::fabs(v[1])}; }
inline FramePair larger(FramePair a, FramePair b) { return FramePair{larger(a[0], b[0]), larger(a[1], b[1])}; }
inline FramePair smaller(FramePair a, FramePair b) { return FramePair{smaller(a[0], b[0]), smaller(a[1], b[1])}; }
#endif

// One direct-form-I stage; returns y + 1e-20 at working precision, which the
// next stage takes as its input.
template <class Value>
inline Value runStage(Value x, StageHistory<Value>& m, const Coefficients& c) {
    const Value y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
    m.x2 = m.x1;
    m.x1 = roundToFloat(x + kDenormalGuard);
    m.y2 = m.y1;
    m.y1 = roundToFloat(y + kDenormalGuard);
    return y + kDenormalGuard;
}

// The same stage with the guard left out of the feedback. For nearly every
// value y + 1e-20 is y itself, and without the addition the next frame's
// sum can start one rounding sooner: the feedback is the whole cost of a
// lone filter. missed adds up (y + 1e-20) - y, never negative, as rounding
// keeps order: zero while the guard changed nothing, in any rounding
// direction, and not zero after a frame where it did (or one with a NaN or
// an infinity). A block that missed is rendered again the guarded way, so
// only exact blocks are kept. Where nothing missed, a later stage's input
// y + 1e-20 was the earlier stage's y, and its stored input, that plus
// 1e-20 rounded to a float, is the earlier stage's stored y: inputMemory
// passes it on.
//
// Rounding downward, the stored y comes from roundDownToFloat, which takes
// less time than the conversion there and back on the feedback's path. It is
// exact for every y a block that missed nothing can keep: such a y is far
// above the smallest normal float (1e-20 is less than its last place), and peak,
// the largest |y|, shows whether one went beyond the largest float.
//
// Rounding downward, whether the guard changed y is a matter of |y| alone:
// above 2^-14 the spacing of doubles on either side of y, 2^-66 or more,
// exceeds 1e-20, so y + 1e-20 rounds down to y; at 2^-14 and below the
// guard moves a negative y (or any y under 2^-14) to another double. So
// there trough, the smallest |y|, takes the place of missed: one minimum a
// frame instead of the addition, subtraction and sum. A NaN, which trough
// and peak can pass by, is never lost: the feedback carries it to every
// later frame (0 times a NaN is a NaN), the last one included, and both keep
// a NaN that comes second.
template <bool RoundByBits, class Value>
inline Value runStageUnguarded(Value x, const Value* inputMemory, StageHistory<Value>& m, const Coefficients& c,
                               Value& missed, Value& trough, Value& peak) {
    const Value y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
    m.x2 = m.x1;
    m.x1 = inputMemory ? *inputMemory : roundToFloat(x + kDenormalGuard);
    m.y2 = m.y1;
    if constexpr (RoundByBits) {
        m.y1 = roundDownToFloats(y);
        const Value size = magnitude(y);
        peak = larger(peak, size);
        trough = smaller(trough, size);
    } else {
        m.y1 = roundToFloat(y);
        missed += (y + kDenormalGuard) - y;
    }
    return y;
}

// The largest float, as a double.
constexpr double kLargestFloat = 0x1.fffffep127;
// Rounding downward, 1e-20 leaves every y of a larger magnitude as it is.
constexpr double kGuardLeavesAbove = 0x1p-14;
static_assert(kDenormalGuard < 0x1p-66 && kDenormalGuard > 0x1p-67);
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The 16-frame loop for a fixed cascade length (or a single frame, Frames
// 1), with every stage's memory in locals. In stereo both channels run as
// the two lanes of a pair. Unguarded tries the block with runStageUnguarded:
// it returns false, leaving the memory words as they were, when a frame
// needed the guard (out is written either way). RoundByBits (downward
// rounding only) stores each unguarded stage's y through roundDownToFloat.
template <int Stages, bool Stereo, bool Unguarded = false, int Frames = kBlockFrames, bool RoundByBits = false>
bool renderStages(const Frame* in, Frame* out, float* memoryWords, const Coefficients& coefficients) {
    // A copy the stores to out cannot alias, so the loop keeps it in
    // registers instead of reading it again every frame.
    const Coefficients c = coefficients;
    if constexpr (Stereo) {
        StageHistory<FramePair> history[Stages];
        for (int stage = 0; stage < Stages; ++stage) {
            const float* l = memoryWords + kStageWords * stage;
            const float* r = l + kRightMemoryOffset;
            history[stage] = {FramePair{l[MemY1], r[MemY1]}, FramePair{l[MemY2], r[MemY2]},
                              FramePair{l[MemX1], r[MemX1]}, FramePair{l[MemX2], r[MemX2]}};
        }
        FramePair missed = {}, trough = {kInfinity, kInfinity}, peak = {};
        for (int i = 0; i < Frames; ++i) {
            FramePair x = loadFrame(in[i]);
            for (int stage = 0; stage < Stages; ++stage) {
                x = Unguarded ? runStageUnguarded<RoundByBits>(x, stage > 0 ? &history[stage - 1].y1 : nullptr,
                                                               history[stage], c, missed, trough, peak)
                              : runStage(x, history[stage], c);
            }
            storeFrame(out[i], x);
        }
        if constexpr (RoundByBits) {
            if (!(trough[0] > kGuardLeavesAbove && trough[1] > kGuardLeavesAbove && peak[0] <= kLargestFloat &&
                  peak[1] <= kLargestFloat))
                return false;
        } else if (Unguarded && (missed[0] != 0.0 || missed[1] != 0.0)) {
            return false;
        }
        for (int stage = 0; stage < Stages; ++stage) {
            float* l = memoryWords + kStageWords * stage;
            float* r = l + kRightMemoryOffset;
            const StageHistory<FramePair>& h = history[stage];
            l[MemY1] = static_cast<float>(h.y1[0]), r[MemY1] = static_cast<float>(h.y1[1]);
            l[MemY2] = static_cast<float>(h.y2[0]), r[MemY2] = static_cast<float>(h.y2[1]);
            l[MemX1] = static_cast<float>(h.x1[0]), r[MemX1] = static_cast<float>(h.x1[1]);
            l[MemX2] = static_cast<float>(h.x2[0]), r[MemX2] = static_cast<float>(h.x2[1]);
        }
    } else {
        StageHistory<double> history[Stages];
        for (int stage = 0; stage < Stages; ++stage) {
            const float* w = memoryWords + kStageWords * stage;
            history[stage] = {w[MemY1], w[MemY2], w[MemX1], w[MemX2]};
        }
        double missed = 0.0, trough = kInfinity, peak = 0.0;
        for (int i = 0; i < Frames; ++i) {
            double x = in[i].left;
            for (int stage = 0; stage < Stages; ++stage) {
                x = Unguarded ? runStageUnguarded<RoundByBits>(x, stage > 0 ? &history[stage - 1].y1 : nullptr,
                                                               history[stage], c, missed, trough, peak)
                              : runStage(x, history[stage], c);
            }
            out[i].left = static_cast<float>(x);
            out[i].right = out[i].left;
        }
        if constexpr (RoundByBits) {
            if (!(trough > kGuardLeavesAbove && peak <= kLargestFloat)) return false;
        } else if (Unguarded && missed != 0.0) {
            return false;
        }
        for (int stage = 0; stage < Stages; ++stage) {
            float* w = memoryWords + kStageWords * stage;
            const StageHistory<double>& h = history[stage];
            w[MemY1] = static_cast<float>(h.y1), w[MemY2] = static_cast<float>(h.y2);
            w[MemX1] = static_cast<float>(h.x1), w[MemX2] = static_cast<float>(h.x2);
        }
    }
    return true;
}

bool gUnguardedFeedback = true;
bool gRepeatedFrames = true;
bool gRoundByBits = true;

// A filter fed one value all block from memories that one frame leaves as
// they were repeats that frame: each later frame starts from the same
// memories with the same input, so it gives the same output and memories
// again, and the block is that frame sixteen times. This is where a filter
// fed silence settles, its memories held by the denormal guard. The memories
// must be at rest first (y1 = y2 and x1 = x2 in every stage and channel in
// use, which a frame that leaves them as they were requires), a check
// cheap enough for every block. True when the block was rendered so.
template <int Stages>
[[gnu::noinline]] bool renderRepeatedFrame(bool stereo, const Frame* in, Frame* out, const float* memoryWords, const Coefficients& c) {
    for (int stage = 0; stage < Stages; ++stage) {
        for (int channel = 0; channel < (stereo ? 2 : 1); ++channel) {
            const float* w = memoryWords + kStageWords * stage + kRightMemoryOffset * channel;
            if (std::bit_cast<uint32_t>(w[MemY1]) != std::bit_cast<uint32_t>(w[MemY2]) ||
                std::bit_cast<uint32_t>(w[MemX1]) != std::bit_cast<uint32_t>(w[MemX2]))
                return false;
        }
    }
    // A mono filter reads only the left channel.
    const uint64_t used = stereo ? ~uint64_t{0} : uint64_t{0xFFFFFFFF};
    const uint64_t first = std::bit_cast<uint64_t>(in[0]) & used;
    for (int i = 1; i < kBlockFrames; ++i) {
        if ((std::bit_cast<uint64_t>(in[i]) & used) != first) return false;
    }
    float after[kStageWords * Stages];
    std::memcpy(after, memoryWords, sizeof after);
    Frame frame;
    if (stereo) {
        renderStages<Stages, true, false, 1>(in, &frame, after, c);
    } else {
        renderStages<Stages, false, false, 1>(in, &frame, after, c);
    }
    if (std::memcmp(after, memoryWords, sizeof after) != 0) return false;
    for (int i = 0; i < kBlockFrames; ++i) out[i] = frame;
    return true;
}

// Whether every stage's last two outputs, in each channel in use, are far
// from zero: a block that starts near zero (a tail dying away, silence, a
// channel left silent) would most likely need the guard somewhere, so it is
// rendered the guarded way at once.
bool feedbackFarFromZero(const float* memoryWords, int stages, bool stereo) {
    constexpr float kNear = 0x1p-10f;
    bool far = true;
    for (int stage = 0; stage < stages; ++stage) {
        for (int channel = 0; channel < (stereo ? 2 : 1); ++channel) {
            const float* w = memoryWords + kStageWords * stage + kRightMemoryOffset * channel;
            far &= std::fabs(w[MemY1]) >= kNear && std::fabs(w[MemY2]) >= kNear;
        }
    }
    return far;
}

// A block tries the unguarded feedback first where that is likely to hold
// and a second try can read the same input (the node is not its own input).
// It rounds the feedback by its bits in cascades of one or two stages, whose
// time is the wait for one stage's feedback; longer cascades overlap their
// stages and are bound by the instructions instead, which the bits add to.
template <int Stages>
void renderStages(bool stereo, const Frame* in, Frame* out, float* memoryWords, const Coefficients& c) {
    if (gRepeatedFrames && renderRepeatedFrame<Stages>(stereo, in, out, memoryWords, c)) return;
    const bool unguarded = gUnguardedFeedback && in != out && feedbackFarFromZero(memoryWords, Stages, stereo);
    const bool byBits = Stages <= 2 && unguarded && gRoundByBits && roundingIsDownward();
    if (stereo) {
        if (!unguarded || !(byBits ? renderStages<Stages, true, true, kBlockFrames, true>(in, out, memoryWords, c)
                                   : renderStages<Stages, true, true>(in, out, memoryWords, c)))
            renderStages<Stages, true>(in, out, memoryWords, c);
    } else {
        if (!unguarded || !(byBits ? renderStages<Stages, false, true, kBlockFrames, true>(in, out, memoryWords, c)
                                   : renderStages<Stages, false, true>(in, out, memoryWords, c)))
            renderStages<Stages, false>(in, out, memoryWords, c);
    }
}

FunctionMemo<4> gResonanceMemo;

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

    double sine, cosine;
    mathSinCos(kPi * frequency, sine, cosine);
    s.f[SinW] = static_cast<float>(sine);
    s.f[CosW] = static_cast<float>(cosine);
    const double sinW = s.f[SinW];
    const double cosW = s.f[CosW];

    // The resonance moves far less often than the cutoff.
    const double resonance = gResonanceMemo(kOctavesPerUnit * q, mathExp2);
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

// Coefficient sets of recent blocks. Most filters hold their controls still
// and a channel's voices share their settings, so most blocks find their set
// here instead of computing two exponentials, a sine and a cosine. For a kind
// with a response the words are a function of the kind, the scale, the two
// control values and the rounding mode alone, so a set found here is exactly
// the bits the computation would give. Kinds without a response depend on the
// node's previous words and are always computed.
constexpr int kCoefficientWords = NormA2 - SinW + 1;
constexpr int kMemoBits = 9;
constexpr uint32_t kMemoFilled = 0x80000000u;

// One entry to a cache line: a look-up touches one line, not two.
struct alignas(64) MemoEntry {
    uint32_t mode;  // kind, scale and rounding mode; kMemoFilled once written
    uint32_t frequencyBits;
    uint32_t resonanceBits;
    float words[kCoefficientWords];
};
static_assert(sizeof(MemoEntry) == 64);

MemoEntry gCoefficientMemo[1 << kMemoBits];

// A coefficient set to find: the node's words, its kind, scale and controls,
// and, once looked up, the memo entry it belongs in.
struct CoefficientRequest {
    StateWords* s;
    uint32_t kind;
    bool exponential;
    float f, q;
    MemoEntry* entry;
    uint32_t mode;
};

uint32_t modeOf(const CoefficientRequest& r, uint32_t roundingKey) {
    return kMemoFilled | r.kind | (r.exponential ? kBiquadExponentialScale : 0u) |
           (roundingKey << kBiquadCascadeShift);
}

// Notes the memo entry a request with a response belongs in, and starts
// loading it.
void locateCoefficients(CoefficientRequest& r, uint32_t roundingKey) {
    r.mode = modeOf(r, roundingKey);
    const uint32_t frequencyBits = std::bit_cast<uint32_t>(r.f);
    const uint32_t resonanceBits = std::bit_cast<uint32_t>(r.q);
    const uint32_t hash = frequencyBits * 0x9E3779B1u ^ resonanceBits * 0x85EBCA77u ^ r.mode * 0xC2B2AE3Du;
    r.entry = &gCoefficientMemo[hash >> (32 - kMemoBits)];
    __builtin_prefetch(r.entry);
}

// Copies the memo's set into the node's words where its entry holds it.
bool foundCoefficients(const CoefficientRequest& r) {
    const MemoEntry& entry = *r.entry;
    if (entry.mode == r.mode && entry.frequencyBits == std::bit_cast<uint32_t>(r.f) &&
        entry.resonanceBits == std::bit_cast<uint32_t>(r.q)) {
        std::memcpy(&r.s->f[SinW], entry.words, sizeof entry.words);
        return true;
    }
    return false;
}

// A request the memo was not asked about (a group's: see
// processBiquadGroup) has no entry and is not remembered.
void rememberCoefficients(const CoefficientRequest& r) {
    if (r.kind > AllPass || r.entry == nullptr) return;
    r.entry->mode = r.mode;
    r.entry->frequencyBits = std::bit_cast<uint32_t>(r.f);
    r.entry->resonanceBits = std::bit_cast<uint32_t>(r.q);
    std::memcpy(r.entry->words, &r.s->f[SinW], sizeof r.entry->words);
}

void computeCoefficients(const CoefficientRequest& r) {
    updateCoefficients(*r.s, r.kind, r.exponential, r.f, r.q);
    rememberCoefficients(r);
}

// A node's coefficient words are a function of its kind, scale, controls and
// the rounding mode alone where the kind has a response, so a node whose
// key is the one its words were made for keeps them, without the memo's
// look-up (most filters hold their controls for many blocks). A kind
// without a response builds on the previous words: after it the node holds
// no key, and the next block looks its set up again.
void noteSetKey(StateWords& s, const CoefficientRequest& r) {
    if (r.kind > AllPass) {
        s.u[SetMode] = 0;
        return;
    }
    s.u[SetMode] = r.mode;
    s.u[SetFrequency] = std::bit_cast<uint32_t>(r.f);
    s.u[SetResonance] = std::bit_cast<uint32_t>(r.q);
}

bool holdsSet(const StateWords& s, uint32_t mode, float f, float q) {
    return s.u[SetMode] == mode && s.u[SetFrequency] == std::bit_cast<uint32_t>(f) &&
           s.u[SetResonance] == std::bit_cast<uint32_t>(q);
}

// updateCoefficients for four nodes at once, one to a lane: each lane does
// its operations in their order and rounds to float where it stores a
// word, so each node's words are those it computes alone. Every lane takes
// every kind's b coefficients and keeps its own kind's.
typedef double CoefficientLanes __attribute__((vector_size(32)));
typedef float CoefficientFloats __attribute__((vector_size(16)));
typedef int64_t CoefficientMask __attribute__((vector_size(32)));
constexpr int kCoefficientLanes = 4;

VELMORA_WIDE_TARGET inline CoefficientLanes roundLanesToFloat(CoefficientLanes v) {
#ifdef VELMORA_LANES_X86
    const __m128 narrow = _mm256_cvtpd_ps(reinterpret_cast<__m256d>(v));
    return reinterpret_cast<CoefficientLanes>(_mm256_cvtps_pd(narrow));
#else
    return __builtin_convertvector(__builtin_convertvector(v, CoefficientFloats), CoefficientLanes);
#endif
}

// The same, also handing back the floats the lanes now hold: the words'
// stores take them as they are, instead of converting the lanes again.
VELMORA_WIDE_TARGET inline CoefficientLanes roundLanesToFloat(CoefficientLanes v, CoefficientFloats& stored) {
#ifdef VELMORA_LANES_X86
    const __m128 narrow = _mm256_cvtpd_ps(reinterpret_cast<__m256d>(v));
    stored = reinterpret_cast<CoefficientFloats>(narrow);
    return reinterpret_cast<CoefficientLanes>(_mm256_cvtps_pd(narrow));
#else
    stored = __builtin_convertvector(v, CoefficientFloats);
    return __builtin_convertvector(stored, CoefficientLanes);
#endif
}

VELMORA_WIDE_TARGET inline CoefficientLanes lanesOf(double x) { return CoefficientLanes{x, x, x, x}; }

// The clamped cutoff's angle: pi * frequency, from 2^(10 (1 - f)) on the
// exponential scale or from f itself.
VELMORA_WIDE_TARGET inline void angleLanes(const double* power, const double* f, const int64_t* exponential,
                                           double* angle) {
    CoefficientLanes powerLanes, fLanes;
    CoefficientMask exponentialLanes;
    std::memcpy(&powerLanes, power, sizeof powerLanes);
    std::memcpy(&fLanes, f, sizeof fLanes);
    std::memcpy(&exponentialLanes, exponential, sizeof exponentialLanes);
    const CoefficientLanes linear = fLanes < lanesOf(kMinLinearFrequency) ? lanesOf(kMinLinearFrequency) : fLanes;
    CoefficientLanes frequency = exponentialLanes != 0 ? lanesOf(1.0) / powerLanes : linear;
    frequency = frequency > lanesOf(kMaxFrequency) ? lanesOf(kMaxFrequency) : frequency;
    const CoefficientLanes result = lanesOf(kPi) * frequency;
    std::memcpy(angle, &result, sizeof result);
}

// The filter loop's five coefficients (b0, b1, b2, a1, a2) of four nodes
// computed together, a node to a lane in the order of their requests: the
// words the nodes store, held exactly.
constexpr int kColumnCoefficients = 5;
using CoefficientColumns = CoefficientLanes[kColumnCoefficients];

// The raw b words where all four lanes share one kind: the operations of that
// kind alone, the same as in the lanes that take every kind's.
VELMORA_WIDE_TARGET inline void rawWordsOfKind(int64_t kind, CoefficientLanes sinW, CoefficientLanes cosW,
                                               CoefficientLanes alpha, CoefficientLanes* w) {
    const CoefficientLanes one = lanesOf(1.0), half = lanesOf(0.5);
    switch (kind) {
        case LowPass:
            w[RawB0] = w[RawB2] = roundLanesToFloat((one - cosW) * half);
            w[RawB1] = roundLanesToFloat(one - cosW);
            break;
        case HighPass:
            w[RawB0] = w[RawB2] = roundLanesToFloat((one + cosW) * half);
            w[RawB1] = roundLanesToFloat(-(one + cosW));
            break;
        case BandPassPeakQ:
            w[RawB0] = roundLanesToFloat(sinW * half);
            w[RawB1] = lanesOf(0.0);
            w[RawB2] = roundLanesToFloat(-sinW * half);
            break;
        case BandPassUnity:
            w[RawB0] = roundLanesToFloat(alpha);
            w[RawB1] = lanesOf(0.0);
            w[RawB2] = roundLanesToFloat(-alpha);
            break;
        case Notch:
            w[RawB0] = w[RawB2] = one;
            w[RawB1] = roundLanesToFloat(lanesOf(-2.0) * cosW);
            break;
        default:  // all-pass
            w[RawB0] = roundLanesToFloat(one - alpha);
            w[RawB1] = roundLanesToFloat(lanesOf(-2.0) * cosW);
            w[RawB2] = roundLanesToFloat(one + alpha);
            break;
    }
}

// The key words (noteSetKey's) of four requests, a lane each.
struct KeyLanes {
    const uint32_t* mode;
    const uint32_t* frequencyBits;
    const uint32_t* resonanceBits;
};

// Also puts the filter loop's coefficients in columns. The words where the
// sine, cosine and alpha were worked out take the set's key straight away,
// as noteSetKey would write it over them.
[[gnu::always_inline]] VELMORA_WIDE_TARGET inline void wordLanes(const double* sine, const double* cosine, const double* resonance,
                                          const int64_t* kind, KeyLanes keys, float* const* words,
                                          CoefficientLanes* columns) {
    CoefficientLanes sineLanes, cosineLanes, resonanceLanes;
    CoefficientMask kindLanes;
    std::memcpy(&sineLanes, sine, sizeof sineLanes);
    std::memcpy(&cosineLanes, cosine, sizeof cosineLanes);
    std::memcpy(&resonanceLanes, resonance, sizeof resonanceLanes);
    std::memcpy(&kindLanes, kind, sizeof kindLanes);
    const CoefficientLanes one = lanesOf(1.0), half = lanesOf(0.5), zero = lanesOf(0.0);

    // Each word's lanes, and the floats they hold for the stores.
    CoefficientLanes w[kCoefficientWords + SinW];
    CoefficientFloats stored[kCoefficientWords + SinW];
    w[SinW] = roundLanesToFloat(sineLanes);
    w[CosW] = roundLanesToFloat(cosineLanes);
    const CoefficientLanes sinW = w[SinW], cosW = w[CosW];
    w[Alpha] = roundLanesToFloat(sinW / (lanesOf(2.0) * resonanceLanes));
    std::memcpy(&stored[SetMode], keys.mode, sizeof stored[SetMode]);
    std::memcpy(&stored[SetFrequency], keys.frequencyBits, sizeof stored[SetFrequency]);
    std::memcpy(&stored[SetResonance], keys.resonanceBits, sizeof stored[SetResonance]);
    const CoefficientLanes alpha = w[Alpha];
    const CoefficientLanes a0 = one + alpha;
    w[A2] = roundLanesToFloat(one - alpha, stored[A2]);
    w[A1] = roundLanesToFloat(lanesOf(-2.0) * cosW, stored[A1]);

    if (kind[0] == kind[1] && kind[0] == kind[2] && kind[0] == kind[3]) {
        rawWordsOfKind(kind[0], sinW, cosW, alpha, w);
    } else {
        const CoefficientLanes lowPassB0 = roundLanesToFloat((one - cosW) * half);
        const CoefficientLanes lowPassB1 = roundLanesToFloat(one - cosW);
        const CoefficientLanes highPassB0 = roundLanesToFloat((one + cosW) * half);
        const CoefficientLanes highPassB1 = roundLanesToFloat(-(one + cosW));
        const CoefficientLanes peakB0 = roundLanesToFloat(sinW * half);
        const CoefficientLanes peakB2 = roundLanesToFloat(-sinW * half);
        const CoefficientLanes unityB2 = roundLanesToFloat(-alpha);
        const CoefficientLanes twoCos = roundLanesToFloat(lanesOf(-2.0) * cosW);
        const CoefficientLanes allPassB0 = roundLanesToFloat(one - alpha);
        const CoefficientLanes allPassB2 = roundLanesToFloat(one + alpha);
        // Kinds: low-pass 0, high-pass 1, peak-gain band-pass 2, unity band-pass
        // 3, notch 4, all-pass 5.
        const CoefficientMask isLow = kindLanes == int64_t{LowPass}, isHigh = kindLanes == int64_t{HighPass};
        const CoefficientMask isPeak = kindLanes == int64_t{BandPassPeakQ}, isUnity = kindLanes == int64_t{BandPassUnity};
        const CoefficientMask isNotch = kindLanes == int64_t{Notch};
        w[RawB0] = isLow     ? lowPassB0
                   : isHigh  ? highPassB0
                   : isPeak  ? peakB0
                   : isUnity ? roundLanesToFloat(alpha)
                   : isNotch ? one
                             : allPassB0;
        w[RawB1] = isLow ? lowPassB1 : isHigh ? highPassB1 : (isPeak | isUnity) ? zero : twoCos;
        w[RawB2] = isLow     ? lowPassB0
                   : isHigh  ? highPassB0
                   : isPeak  ? peakB2
                   : isUnity ? unityB2
                   : isNotch ? one
                             : allPassB2;
    }

    // The raw b words were chosen by kind; each already holds a float, so
    // these conversions are exact.
    for (int word = RawB2; word <= RawB0; ++word) roundLanesToFloat(w[word], stored[word]);

    const CoefficientLanes g = one / a0;
    w[NormB0] = roundLanesToFloat(w[RawB0] * g, stored[NormB0]);
    w[NormB1] = roundLanesToFloat(w[RawB1] * g, stored[NormB1]);
    w[NormB2] = roundLanesToFloat(w[RawB2] * g, stored[NormB2]);
    w[NormA1] = roundLanesToFloat(w[A1] * g, stored[NormA1]);
    w[NormA2] = roundLanesToFloat(w[A2] * g, stored[NormA2]);
    for (int c = 0; c < kColumnCoefficients; ++c) columns[c] = w[NormB0 + c];
    // The lanes' destinations, read once: the word stores below may alias
    // the array of them as far as the compiler knows.
    float* const lane[kCoefficientLanes] = {words[0], words[1], words[2], words[3]};
    // Four words at a time are turned from a word per register into a lane's
    // row, each row stored whole.
#ifdef VELMORA_LANES_X86
    static_assert(kCoefficientWords == 13);
    for (int first = SinW; first < NormA2; first += 4) {
        __m128 r0 = reinterpret_cast<__m128>(stored[first]);
        __m128 r1 = reinterpret_cast<__m128>(stored[first + 1]);
        __m128 r2 = reinterpret_cast<__m128>(stored[first + 2]);
        __m128 r3 = reinterpret_cast<__m128>(stored[first + 3]);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(lane[0] + (first - SinW), r0);
        _mm_storeu_ps(lane[1] + (first - SinW), r1);
        _mm_storeu_ps(lane[2] + (first - SinW), r2);
        _mm_storeu_ps(lane[3] + (first - SinW), r3);
    }
#else
    for (int l = 0; l < kCoefficientLanes; ++l) {
        for (int word = SinW; word < NormA2; ++word) lane[l][word - SinW] = stored[word][l];
    }
#endif
    for (int l = 0; l < kCoefficientLanes; ++l) lane[l][NormA2 - SinW] = stored[NormA2][l];
}

// Every stage over all sets in turn: the sets do not wait on each other,
// so one set's chain of dependent steps overlaps the next one's.
VELMORA_WIDE_TARGET void angleSets(const double* power, const double* f, const int64_t* exponential, double* angle,
                                   int count) {
    for (int i = 0; i < count; i += kCoefficientLanes) angleLanes(power + i, f + i, exponential + i, angle + i);
}

VELMORA_WIDE_TARGET void wordSets(const double* sine, const double* cosine, const double* resonance,
                                  const int64_t* kind, KeyLanes keys, float* const* words, CoefficientColumns* columns,
                                  int count) {
    for (int i = 0; i < count; i += kCoefficientLanes) {
        const KeyLanes set{keys.mode + i, keys.frequencyBits + i, keys.resonanceBits + i};
        wordLanes(sine + i, cosine + i, resonance + i, kind + i, set, words + i, columns[i / kCoefficientLanes]);
    }
}

// The controls of a request the lanes take: an exponent the exponential's
// lanes take, a cutoff that is a number (the angle is then within
// [0, pi]), and a positive resonance. A NaN or zero resonance can make
// alpha NaN, and where two NaNs meet in one operation, the result carries
// one of them by the instruction's operand order, which the lanes need not
// share with the one-node code.
bool lanesTake(const CoefficientRequest& r, double exponent, double resonance) {
    const bool cutoffTaken = r.exponential ? std::fabs(exponent) <= kExp2LanesLimit : r.f == r.f;
    return cutoffTaken && resonance > 0.0;
}

// A set computed one node at a time, its key noted in the node.
void computeAlone(const CoefficientRequest& r) {
    computeCoefficients(r);
    noteSetKey(*r.s, r);
}

// The requests of a group the lanes take, gathered as the group reads its
// nodes: what each lane needs, in the requests' order. The requests have
// no memo entry; the sets are not remembered.
struct LaneBatch {
    static constexpr int kMaxLanes = kMaxBiquadGroup;
    StateWords* state[kMaxLanes];
    alignas(32) double exponent[kMaxLanes], f[kMaxLanes], resonance[kMaxLanes];
    alignas(32) int64_t exponential[kMaxLanes], kind[kMaxLanes];
    alignas(16) uint32_t mode[kMaxLanes], frequencyBits[kMaxLanes], resonanceBits[kMaxLanes];
    int n = 0;
    // The resonance is a function of q's bits and the rounding mode, which
    // holds through the group: a request with the q of the one before takes
    // its resonance (a channel's voices mostly share theirs).
    uint32_t lastQBits = 0;
    double lastResonance = 0.0;
    bool haveResonance = false;
};

// Adds a request with a response, its mode noted, where the lanes take it;
// false where it is to be computed alone.
inline bool addToBatch(LaneBatch& b, const CoefficientRequest& r) {
    const int n = b.n;
    const double exponent = r.exponential ? kOctavesPerUnit * (1.0 - r.f) : 0.0;
    const uint32_t qBits = std::bit_cast<uint32_t>(r.q);
    if (!b.haveResonance || qBits != b.lastQBits) [[unlikely]] {
        // The resonance moves far less often than the cutoff.
        b.lastResonance = gResonanceMemo(kOctavesPerUnit * r.q, mathExp2);
        b.lastQBits = qBits;
        b.haveResonance = true;
    }
    if (!lanesTake(r, exponent, b.lastResonance)) return false;
    b.exponent[n] = exponent;
    b.resonance[n] = b.lastResonance;
    b.mode[n] = r.mode;
    b.frequencyBits[n] = std::bit_cast<uint32_t>(r.f);
    b.resonanceBits[n] = qBits;
    b.f[n] = r.f;
    b.exponential[n] = r.exponential ? -1 : 0;
    b.kind[n] = r.kind;
    b.state[n] = r.s;
    b.n = n + 1;
    return true;
}

// A batched request as it came, to be computed alone.
CoefficientRequest requestOf(const LaneBatch& b, int l) {
    return {b.state[l],
            static_cast<uint32_t>(b.kind[l]),
            b.exponential[l] != 0,
            static_cast<float>(b.f[l]),
            std::bit_cast<float>(b.resonanceBits[l]),
            nullptr,
            b.mode[l]};
}

// Computes the batch's sets in lanes (a lone request alone) and notes their
// keys. True when they were computed in lanes: then columns hold the filter
// loop's coefficients of all of them, four requests to an entry, in their
// order.
bool computeBatch(LaneBatch& b, CoefficientColumns* columns) {
    const int n = b.n;
    if (n == 0) return false;
    if (n == 1) {  // costs less on its own
        computeAlone(requestOf(b, 0));
        return false;
    }
    // A partial last set repeats the last request; its extra lanes are not stored.
    const int lanes = (n + kCoefficientLanes - 1) / kCoefficientLanes * kCoefficientLanes;
    for (int l = n; l < lanes; ++l) {
        b.exponent[l] = b.exponent[n - 1], b.f[l] = b.f[n - 1], b.resonance[l] = b.resonance[n - 1];
        b.exponential[l] = b.exponential[n - 1], b.kind[l] = b.kind[n - 1];
        b.mode[l] = b.mode[n - 1], b.frequencyBits[l] = b.frequencyBits[n - 1];
        b.resonanceBits[l] = b.resonanceBits[n - 1];
    }
    alignas(32) double power[LaneBatch::kMaxLanes], angle[LaneBatch::kMaxLanes];
    alignas(32) double sine[LaneBatch::kMaxLanes], cosine[LaneBatch::kMaxLanes];
    bool done = mathExp2Lanes(b.exponent, power, lanes);
    if (done) {
        angleSets(power, b.f, b.exponential, angle, lanes);
        done = mathSinCosLanes(angle, sine, cosine, lanes);
    }
    if (!done) {  // not expected: the controls were checked
        for (int l = 0; l < n; ++l) computeAlone(requestOf(b, l));
        return false;
    }
    // Each lane's words go straight to its node; the extra lanes' to scratch.
    float scratch[kCoefficientWords];
    float* words[LaneBatch::kMaxLanes];
    for (int l = 0; l < lanes; ++l) words[l] = l < n ? &b.state[l]->f[SinW] : scratch;
    wordSets(sine, cosine, b.resonance, b.kind, {b.mode, b.frequencyBits, b.resonanceBits}, words, columns, lanes);
    return true;
}

// What a node's block needs once its inputs are rendered: the cascade
// length, the stereo flag and the block's coefficients.
struct BlockSetup {
    int stages;
    bool stereo;
    Coefficients c;
};

// The node's coefficient request from its flags and controls.
CoefficientRequest requestFor(Node& node, uint32_t flags) {
    return {&node.state, flags & kBiquadKindMask, (flags & kBiquadExponentialScale) != 0,
            inputValue(node, BiquadInFrequency), inputValue(node, BiquadInQ), nullptr, 0};
}

// The cascade's length, from the flags.
int cascadeStages(uint32_t flags) {
    return 1 + static_cast<int>(std::min((flags >> kBiquadCascadeShift) & kBiquadCascadeMask, kBiquadMaxExtraStages));
}

// The block's set-up once the node's coefficient words are in place, written
// field by field where it is kept.
void readSetup(const Node& node, BlockSetup& setup) {
    const uint32_t flags = inputFlags(node, BiquadInFlags);
    setup.stereo = (flags & kBiquadStereo) != 0;
    setup.stages = cascadeStages(flags);
    const StateWords& s = node.state;
    setup.c.b0 = s.f[NormB0], setup.c.b1 = s.f[NormB1], setup.c.b2 = s.f[NormB2];
    setup.c.a1 = s.f[NormA1], setup.c.a2 = s.f[NormA2];
}

BlockSetup setUpBlock(Node& node) {
    CoefficientRequest request = requestFor(node, inputFlags(node, BiquadInFlags));
    if (request.kind > AllPass) {
        computeCoefficients(request);
        noteSetKey(node.state, request);
    } else {
        const uint32_t roundingKey = roundingModeKey();
        if (!holdsSet(node.state, modeOf(request, roundingKey), request.f, request.q)) {
            locateCoefficients(request, roundingKey);
            if (!foundCoefficients(request)) computeCoefficients(request);
            noteSetKey(node.state, request);
        }
    }
    BlockSetup setup;
    readSetup(node, setup);
    return setup;
}

void renderNode(Node& node, const BlockSetup& setup) {
    const Frame* in = inputFrames(node, BiquadInSignal);
    // Only the memories of the stages in use are touched.
    float* memory = &node.state.f[StageMemory];
    switch (setup.stages) {
        case 1: renderStages<1>(setup.stereo, in, node.out, memory, setup.c); break;
        case 2: renderStages<2>(setup.stereo, in, node.out, memory, setup.c); break;
        case 3: renderStages<3>(setup.stereo, in, node.out, memory, setup.c); break;
        default: renderStages<4>(setup.stereo, in, node.out, memory, setup.c); break;
    }
}

// Several filters at once, one channel of one node in each of four lanes:
// each lane does the operations of runStage in its order and rounds as it
// does, so every lane's bits are those of its node rendered alone. A few
// sets of four lanes run in the same frame loop, so that their recursions,
// each waiting on its last frame, overlap: four sets of one stage, two of
// longer cascades, whose memories would not fit the registers four sets at a
// time (spilled and read back every frame, they cost more than the overlap
// gains).
typedef double Lanes __attribute__((vector_size(32)));
typedef float LaneFloats __attribute__((vector_size(16)));
constexpr int kLanes = 4;
constexpr int kMaxStages = 1 + kBiquadMaxExtraStages;
constexpr int kMaxWidth = 4;  // sets of lanes in one loop
constexpr int kMaxWidthOfCascades = 2;  // of two stages or more

// Four mono nodes, or two stereo nodes (left and right in adjacent lanes).
// A set short of nodes reads a silent block and writes to a scratch block.
struct LaneSet {
    const Frame* in[kLanes];
    Frame* out[kLanes];
    float* memory[kLanes];  // the node's first stage memory, per node slot
    Lanes b0, b1, b2, a1, a2;
};

const Frame kSilentBlock[kBlockFrames] = {};
Frame gScratchBlock[kBlockFrames];
float gScratchMemory[kStageWords * kMaxStages];

// Float to double and back, in the current rounding mode. The baseline
// build lets the compiler choose the instructions; the AVX2 build names the
// four-lane ones, which the compiler would otherwise split in halves. The
// four-lane values go by reference: the baseline's calling convention has
// no register for them.
struct PlainConversions {
    static void widen(const LaneFloats& v, Lanes& out) { out = __builtin_convertvector(v, Lanes); }
    static void narrow(const Lanes& v, LaneFloats& out) { out = __builtin_convertvector(v, LaneFloats); }
    // A mono set's four outputs, each into both channels of its node's frame.
    static void storeMono(Frame* const* out, int i, const LaneFloats& v) {
        for (int k = 0; k < kLanes; ++k) out[k][i] = {v[k], v[k]};
    }
};
#ifdef VELMORA_LANES_X86
struct WideConversions {
    __attribute__((target("avx2"))) static void widen(const LaneFloats& v, Lanes& out) {
        out = reinterpret_cast<Lanes>(_mm256_cvtps_pd(reinterpret_cast<__m128>(v)));
    }
    __attribute__((target("avx2"))) static void narrow(const Lanes& v, LaneFloats& out) {
        out = reinterpret_cast<LaneFloats>(_mm256_cvtpd_ps(reinterpret_cast<__m256d>(v)));
    }
    // Two shuffles make each node's frame, stored whole; extracting the four
    // values one by one would take the ports the filter's arithmetic needs.
    __attribute__((target("avx2"))) static void storeMono(Frame* const* out, int i, const LaneFloats& v) {
        const __m128 x = reinterpret_cast<__m128>(v);
        const __m128 first = _mm_unpacklo_ps(x, x);  // v0 v0 v1 v1
        const __m128 second = _mm_unpackhi_ps(x, x);  // v2 v2 v3 v3
        _mm_storel_pi(reinterpret_cast<__m64*>(&out[0][i]), first);
        _mm_storeh_pi(reinterpret_cast<__m64*>(&out[1][i]), first);
        _mm_storel_pi(reinterpret_cast<__m64*>(&out[2][i]), second);
        _mm_storeh_pi(reinterpret_cast<__m64*>(&out[3][i]), second);
    }
};
#else
using WideConversions = PlainConversions;
#endif

template <bool Stereo>
inline LaneFloats loadLanes(const LaneSet& set, int i) {
    if constexpr (Stereo) {
        return LaneFloats{set.in[0][i].left, set.in[0][i].right, set.in[1][i].left, set.in[1][i].right};
    } else {
        return LaneFloats{set.in[0][i].left, set.in[1][i].left, set.in[2][i].left, set.in[3][i].left};
    }
}

// A stereo set's two nodes, left and right in adjacent lanes.
inline void storeStereoLanes(const LaneSet& set, int i, LaneFloats v) {
    set.out[0][i] = {v[0], v[1]};
    set.out[1][i] = {v[2], v[3]};
}

// The word of stage memory that lane l reads and writes.
template <bool Stereo>
inline float& laneWord(const LaneSet& set, int lane, int stage, int word) {
    const int node = Stereo ? lane / 2 : lane;
    const int channel = Stereo ? lane % 2 : 0;
    return set.memory[node][kStageWords * stage + kRightMemoryOffset * channel + word];
}

template <class Convert, int Stages, bool Stereo, int Width>
inline void filterLanes(const LaneSet* sets) {
    // Each stage's last two outputs and inputs: [p] holds the later one in
    // frames of parity p (y1, x1) and the earlier one in the others (y2, x2),
    // so a frame writes its new y1 and x1 over the y2 and x2 it has read and
    // nothing moves from one to the other.
    Lanes ys[2][Stages][Width], xs[2][Stages][Width];
    for (int stage = 0; stage < Stages; ++stage) {
        for (int w = 0; w < Width; ++w) {
            for (int l = 0; l < kLanes; ++l) {
                ys[0][stage][w][l] = laneWord<Stereo>(sets[w], l, stage, MemY1);
                ys[1][stage][w][l] = laneWord<Stereo>(sets[w], l, stage, MemY2);
                xs[0][stage][w][l] = laneWord<Stereo>(sets[w], l, stage, MemX1);
                xs[1][stage][w][l] = laneWord<Stereo>(sets[w], l, stage, MemX2);
            }
        }
    }
    auto frame = [&]<int Later>(int i) {
        constexpr int Earlier = 1 - Later;
        Lanes x[Width];
        for (int w = 0; w < Width; ++w) Convert::widen(loadLanes<Stereo>(sets[w], i), x[w]);
        LaneFloats output[Width];
        for (int stage = 0; stage < Stages; ++stage) {
            for (int w = 0; w < Width; ++w) {
                const LaneSet& c = sets[w];
                const Lanes y = c.b0 * x[w] + c.b1 * xs[Later][stage][w] + c.b2 * xs[Earlier][stage][w] -
                                c.a1 * ys[Later][stage][w] - c.a2 * ys[Earlier][stage][w];
                // Rounded to floats and back, as the memories are stored.
                LaneFloats stored;
                Convert::narrow(x[w] + kDenormalGuard, stored);
                Convert::widen(stored, xs[Earlier][stage][w]);
                x[w] = y + kDenormalGuard;
                Convert::narrow(x[w], output[w]);
                Convert::widen(output[w], ys[Earlier][stage][w]);
            }
        }
        // The last stage's stored output is the block's output.
        for (int w = 0; w < Width; ++w) {
            if constexpr (Stereo) {
                storeStereoLanes(sets[w], i, output[w]);
            } else {
                Convert::storeMono(sets[w].out, i, output[w]);
            }
        }
    };
    static_assert(kBlockFrames % 2 == 0);
    for (int i = 0; i < kBlockFrames; i += 2) {
        frame.template operator()<0>(i);
        frame.template operator()<1>(i + 1);
    }
    for (int w = 0; w < Width; ++w) {
        for (int stage = 0; stage < Stages; ++stage) {
            for (int l = 0; l < kLanes; ++l) {
                laneWord<Stereo>(sets[w], l, stage, MemY1) = static_cast<float>(ys[0][stage][w][l]);
                laneWord<Stereo>(sets[w], l, stage, MemY2) = static_cast<float>(ys[1][stage][w][l]);
                laneWord<Stereo>(sets[w], l, stage, MemX1) = static_cast<float>(xs[0][stage][w][l]);
                laneWord<Stereo>(sets[w], l, stage, MemX2) = static_cast<float>(xs[1][stage][w][l]);
            }
        }
    }
}

// The same loop built for AVX2 (one instruction per four lanes) and for the
// baseline (two instructions of two lanes).
template <int Stages, bool Stereo, int Width>
__attribute__((target("avx2"), flatten)) void filterLanesWide(const LaneSet* sets) {
    filterLanes<WideConversions, Stages, Stereo, Width>(sets);
}

template <int Stages, bool Stereo, int Width>
__attribute__((flatten)) void filterLanesPlain(const LaneSet* sets) {
    filterLanes<PlainConversions, Stages, Stereo, Width>(sets);
}

using LaneFilter = void (*)(const LaneSet*);

template <int Stages, bool Stereo>
LaneFilter chooseLaneFilter(int width) {
    static constexpr LaneFilter kWide[kMaxWidth] = {
        filterLanesWide<Stages, Stereo, 1>, filterLanesWide<Stages, Stereo, 2>, filterLanesWide<Stages, Stereo, 3>,
        filterLanesWide<Stages, Stereo, 4>};
    static constexpr LaneFilter kPlain[kMaxWidth] = {
        filterLanesPlain<Stages, Stereo, 1>, filterLanesPlain<Stages, Stereo, 2>,
        filterLanesPlain<Stages, Stereo, 3>, filterLanesPlain<Stages, Stereo, 4>};
    return (gWideVectors ? kWide : kPlain)[width - 1];
}

LaneFilter chooseLaneFilter(int stages, bool stereo, int width) {
    switch (stages) {
        case 1: return stereo ? chooseLaneFilter<1, true>(width) : chooseLaneFilter<1, false>(width);
        case 2: return stereo ? chooseLaneFilter<2, true>(width) : chooseLaneFilter<2, false>(width);
        case 3: return stereo ? chooseLaneFilter<3, true>(width) : chooseLaneFilter<3, false>(width);
        default: return stereo ? chooseLaneFilter<4, true>(width) : chooseLaneFilter<4, false>(width);
    }
}

// A set's coefficient lanes from its nodes' words, a node per lane (two
// lanes for a stereo node); a slot without a node gets zeros. The words are
// floats, so each lane holds them exactly.
void fillLaneCoefficients(LaneSet& set, const StateWords* const* words, bool stereo) {
    const int perSet = stereo ? kLanes / 2 : kLanes;
    for (int slot = 0; slot < perSet; ++slot) {
        const StateWords* s = words[slot];
        const Coefficients c = s != nullptr ? Coefficients{s->f[NormB0], s->f[NormB1], s->f[NormB2], s->f[NormA1],
                                                           s->f[NormA2]}
                                            : Coefficients{};
        const int lane = stereo ? 2 * slot : slot;
        for (int l = lane; l < lane + (stereo ? 2 : 1); ++l) {
            set.b0[l] = c.b0, set.b1[l] = c.b1, set.b2[l] = c.b2, set.a1[l] = c.a1, set.a2[l] = c.a2;
        }
    }
}

#ifdef VELMORA_LANES_X86
// The same, four nodes' rows of words turned into columns and each
// coefficient stored whole, as the filter loop's wide loads read it.
VELMORA_WIDE_TARGET void fillLaneCoefficientsWide(LaneSet& set, const StateWords* const* words, bool stereo) {
    static const StateWords kZeroWords{};
    const StateWords* lane[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        const StateWords* s = words[stereo ? l / 2 : l];
        lane[l] = s != nullptr ? s : &kZeroWords;
    }
    __m128 r0 = _mm_loadu_ps(&lane[0]->f[NormB0]);
    __m128 r1 = _mm_loadu_ps(&lane[1]->f[NormB0]);
    __m128 r2 = _mm_loadu_ps(&lane[2]->f[NormB0]);
    __m128 r3 = _mm_loadu_ps(&lane[3]->f[NormB0]);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    const __m128 a2 = _mm_setr_ps(lane[0]->f[NormA2], lane[1]->f[NormA2], lane[2]->f[NormA2], lane[3]->f[NormA2]);
    set.b0 = reinterpret_cast<Lanes>(_mm256_cvtps_pd(r0));
    set.b1 = reinterpret_cast<Lanes>(_mm256_cvtps_pd(r1));
    set.b2 = reinterpret_cast<Lanes>(_mm256_cvtps_pd(r2));
    set.a1 = reinterpret_cast<Lanes>(_mm256_cvtps_pd(r3));
    set.a2 = reinterpret_cast<Lanes>(_mm256_cvtps_pd(a2));
}
#endif

// A set's coefficient lanes from the columns of its nodes' sets computed
// together, nodes first to first + slots - 1 (the columns' order): the same
// values fillLaneCoefficients reads back from the words. A slot without a
// node gets zeros. Each lane is stored whole, as the filter loop's wide loads
// read it.
VELMORA_WIDE_TARGET void fillLaneCoefficientsFromColumns(LaneSet& set, const CoefficientColumns* columns, int first,
                                                         int slots, bool stereo) {
    const CoefficientLanes* c = columns[first / kCoefficientLanes];
    const CoefficientMask lane = {0, 1, 2, 3};
    const CoefficientMask inUse = lane < (stereo ? 2 * slots : slots);
    const Lanes zero = {};
    Lanes* const out[kColumnCoefficients] = {&set.b0, &set.b1, &set.b2, &set.a1, &set.a2};
    // A stereo set's two nodes are lanes 0 and 1 of the columns' entry, or
    // 2 and 3, each node in two adjacent lanes.
    const int stereoHalf = stereo ? 1 + (first % kCoefficientLanes != 0 ? 1 : 0) : 0;
    for (int k = 0; k < kColumnCoefficients; ++k) {
        Lanes v = c[k];
        if (stereoHalf == 1) v = __builtin_shufflevector(v, v, 0, 0, 1, 1);
        if (stereoHalf == 2) v = __builtin_shufflevector(v, v, 2, 2, 3, 3);
        *out[k] = inUse ? v : zero;
    }
}

// Renders nodes that share a cascade length and the stereo flag, in sets of
// four lanes, each node's coefficient words read as they are, or, given
// columns, taken from them (see fillLaneCoefficientsFromColumns). A lone mono
// node costs less on its own.
void renderLaneGroup(Node* const* nodes, int stages, bool stereo, int count,
                     const CoefficientColumns* columns = nullptr) {
    const int perSet = stereo ? kLanes / 2 : kLanes;
    if (count == 1 && !stereo) {
        BlockSetup setup;
        readSetup(*nodes[0], setup);
        renderNode(*nodes[0], setup);
        return;
    }
    LaneSet sets[kMaxBiquadGroup / 2 + 1];
    int setCount = 0;
    for (int first = 0; first < count; first += perSet, ++setCount) {
        LaneSet& set = sets[setCount];
        const StateWords* words[kLanes] = {};
        for (int slot = 0; slot < perSet; ++slot) {
            const int k = first + slot;
            if (k < count) {
                set.in[slot] = inputFrames(*nodes[k], BiquadInSignal);
                set.out[slot] = nodes[k]->out;
                set.memory[slot] = &nodes[k]->state.f[StageMemory];
                words[slot] = &nodes[k]->state;
            } else {
                // Silence through zero coefficients, into scratch.
                set.in[slot] = kSilentBlock;
                set.out[slot] = gScratchBlock;
                set.memory[slot] = gScratchMemory;
            }
        }
        if (columns != nullptr) {
            fillLaneCoefficientsFromColumns(set, columns, first, std::min(perSet, count - first), stereo);
            continue;
        }
#ifdef VELMORA_LANES_X86
        if (gWideVectors) {
            fillLaneCoefficientsWide(set, words, stereo);
            continue;
        }
#endif
        fillLaneCoefficients(set, words, stereo);
    }
    const int widest = stages == 1 ? kMaxWidth : kMaxWidthOfCascades;
    for (int first = 0; first < setCount; first += widest) {
        const int width = std::min(widest, setCount - first);
        chooseLaneFilter(stages, stereo, width)(sets + first);
    }
}

}  // namespace

void allowUnguardedFeedback(bool allowed) { gUnguardedFeedback = allowed; }
void allowRepeatedFrames(bool allowed) { gRepeatedFrames = allowed; }
void allowRoundingByBits(bool allowed) { gRoundByBits = allowed; }

void processBiquad(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < BiquadInputCount; ++k) pull(node, k, clock);
    renderNode(node, setUpBlock(node));
}

void forgetBiquadCoefficientSets() {
    for (MemoEntry& entry : gCoefficientMemo) entry.mode = 0;
}

void processBiquadGroup(Node* const* nodes, int count, int32_t clock) {
    constexpr int kKeys = 2 * kMaxStages;  // by cascade length and the stereo flag
    Node* grouped[kKeys][kMaxBiquadGroup];
    int sizes[kKeys] = {};
    // First every node's coefficients, the ones that changed computed
    // together; then the filters, grouped by cascade length and stereo flag.
    // A node keeps its words while its key holds, as alone. The others do
    // not look in the memo: a group's cutoffs that move are nearly always
    // swept (by an Lfo, an envelope), and a swept cutoff misses every block,
    // so the look-up and the entry written would be spent for nothing.
    // Computing gives the bits the memo holds.
    // The flags are read once: the group key comes from the same word as
    // the request.
    Node* begun[kMaxBiquadGroup];
    int keys[kMaxBiquadGroup];
    // Kinds with a response go to the lanes where wide vectors are on; the
    // rest, and the requests the lanes refuse, are computed one node at a
    // time once the group is read.
    LaneBatch batch;
    CoefficientRequest alone[kMaxBiquadGroup];
    int begunCount = 0, aloneCount = 0;
    bool oneKey = true, allInBatch = true;
    const uint32_t roundingKey = roundingModeKey();
    const bool wide = gWideVectors;
    for (int k = 0; k < count; ++k) {
        Node& node = *nodes[k];
        if (!beginBlock(node, clock)) continue;
        const uint32_t flags = inputFlags(node, BiquadInFlags);
        keys[begunCount] = 2 * (cascadeStages(flags) - 1) + ((flags & kBiquadStereo) != 0 ? 1 : 0);
        oneKey = oneKey && keys[begunCount] == keys[0];
        begun[begunCount++] = &node;
        CoefficientRequest request = requestFor(node, flags);
        if (request.kind <= AllPass) {
            request.mode = modeOf(request, roundingKey);
            if (holdsSet(node.state, request.mode, request.f, request.q)) {
                allInBatch = false;
                continue;
            }
            if (wide && addToBatch(batch, request)) continue;
        }
        alone[aloneCount++] = request;
        allInBatch = false;
    }
    for (int k = 0; k < aloneCount; ++k) computeAlone(alone[k]);
    CoefficientColumns columns[kMaxBiquadGroup / kCoefficientLanes];
    const bool allInColumns = computeBatch(batch, columns) && allInBatch;
    // Where every node's set was computed in the columns and the nodes share
    // one key (a channel's voices swept together), the group's order is the
    // columns' and the sets take their coefficients from there, instead of
    // reading back the words just stored.
    if (oneKey) {
        if (begunCount > 0)
            renderLaneGroup(begun, 1 + keys[0] / 2, (keys[0] & 1) != 0, begunCount, allInColumns ? columns : nullptr);
        return;
    }
    for (int k = 0; k < begunCount; ++k) grouped[keys[k]][sizes[keys[k]]++] = begun[k];
    for (int key = 0; key < kKeys; ++key) {
        if (sizes[key] == 0) continue;
        const bool fromColumns = allInColumns && sizes[key] == begunCount;
        renderLaneGroup(grouped[key], 1 + key / 2, (key & 1) != 0, sizes[key], fromColumns ? columns : nullptr);
    }
}

}  // namespace velmora
