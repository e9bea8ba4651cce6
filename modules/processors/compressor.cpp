// Feed-forward dynamics with a separate detector: compresses above the
// threshold for ratios up to 1, expands (gates) below it for larger ratios.
#include "modules/processors/compressor.h"

#include <bit>
#include <cmath>
#include <limits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELMORA_COMPRESSOR_WIDE 1
#endif

#include "engine/memo.h"
#include "engine/numerics.h"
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

// The exponential's lanes take exponents up to this size; 2^x stays a
// normal double with room to spare.
constexpr double kLanesExponentLimit = 1000.0;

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

#ifdef VELMORA_COMPRESSOR_WIDE
// The engine's base-2 exponential and logarithm, four values at a time: the
// same operations on the same constants in the same order as the one-value
// routines, so each lane gives their bits. Each holds only on the range its
// caller checks; everything else goes to the one-value routines.
namespace lanes {

#include "engine/numerics_constants.inc"

#define VELMORA_AVX2 __attribute__((target("avx2")))

VELMORA_AVX2 inline __m256d all(double x) { return _mm256_set1_pd(x); }

// table[index] for four indices (the masked form: every lane is loaded).
VELMORA_AVX2 inline __m256d gather(const double* table, __m128i index) {
    const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, every, 8);
}

// c[0] + t (c[1] + t (c[2] + ...)), innermost first.
template <int N>
VELMORA_AVX2 inline __m256d horner(__m256d t, const double (&c)[N]) {
    __m256d acc = _mm256_mul_pd(t, all(c[N - 1]));
    for (int k = N - 2; k >= 1; --k) acc = _mm256_mul_pd(t, _mm256_add_pd(all(c[k]), acc));
    return _mm256_add_pd(all(c[0]), acc);
}

VELMORA_AVX2 inline void twoSum(__m256d a, __m256d b, __m256d& hi, __m256d& lo) {
    hi = _mm256_add_pd(a, b);
    const __m256d bv = _mm256_sub_pd(hi, a);
    const __m256d av = _mm256_sub_pd(hi, bv);
    lo = _mm256_add_pd(_mm256_sub_pd(a, av), _mm256_sub_pd(b, bv));
}

// 2^x for x in [-1000, 1000], where 2^n needs no second scaling step.
VELMORA_AVX2 inline __m256d exp2(__m256d x) {
    const __m256d n = _mm256_round_pd(x, _MM_FROUND_CUR_DIRECTION);
    const __m256d r = _mm256_sub_pd(x, n);
    const __m256d j = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(r, all(64.0)), all(0.5)));
    const __m256d s = _mm256_add_pd(_mm256_sub_pd(x, _mm256_add_pd(n, _mm256_mul_pd(j, all(1.0 / 64.0)))),
                                    _mm256_setzero_pd());
    const __m256d t = _mm256_mul_pd(s, all(kLn2));
    const __m128i k = _mm_add_epi32(_mm_slli_epi32(_mm256_cvttpd_epi32(n), 6), _mm256_cvttpd_epi32(j));
    const __m128i pairIndex = _mm_slli_epi32(_mm_and_si128(k, _mm_set1_epi32(63)), 1);
    const __m256d e0 = gather(&kExp2Table[0][0], pairIndex);
    const __m256d e1 = gather(&kExp2Table[0][1], pairIndex);
    const __m256d p = _mm256_add_pd(t, _mm256_mul_pd(_mm256_mul_pd(t, t), horner(t, kExpTaylor)));
    const __m256d y = _mm256_add_pd(e0, _mm256_add_pd(_mm256_mul_pd(e0, p), _mm256_mul_pd(e1, _mm256_add_pd(all(1.0), p))));
    const __m128i biased = _mm_add_epi32(_mm_srai_epi32(k, 6), _mm_set1_epi32(1023));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(biased), 52));
    return _mm256_mul_pd(y, scale);
}

// log2(x) for normal, finite, positive x.
VELMORA_AVX2 inline __m256d log2(__m256d x) {
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i biased = _mm256_srli_epi64(bits, 52);
    const __m128i exponent = _mm_sub_epi32(
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(biased, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6))),
        _mm_set1_epi32(1023));
    constexpr int64_t kFractionBits = (int64_t{1} << 52) - 1;
    constexpr int64_t kOneBits = int64_t{1023} << 52;
    __m256d m = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(kFractionBits)), _mm256_set1_epi64x(kOneBits)));
    const __m256d high = _mm256_cmp_pd(m, all(2.0 * kSqrtHalf), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, all(0.5)), high);
    const __m256d e = _mm256_add_pd(_mm256_cvtepi32_pd(exponent), _mm256_and_pd(high, all(1.0)));
    const __m256d i = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(m, all(128.0)), all(0.5)));
    const __m256d bigF = _mm256_mul_pd(i, all(1.0 / 128.0));
    const __m256d f = _mm256_sub_pd(m, bigF);
    const __m256d uHi = _mm256_div_pd(f, bigF);
    constexpr int64_t kHighPartBits = ~((int64_t{1} << 27) - 1);
    const __m256d uH = _mm256_and_pd(uHi, _mm256_castsi256_pd(_mm256_set1_epi64x(kHighPartBits)));
    const __m256d uL = _mm256_sub_pd(uHi, uH);
    const __m256d remainder = _mm256_sub_pd(_mm256_sub_pd(f, _mm256_mul_pd(uH, bigF)), _mm256_mul_pd(uL, bigF));
    const __m256d uLo = _mm256_div_pd(remainder, bigF);
    const __m256d u2 = _mm256_mul_pd(uHi, uHi);
    const __m256d series = _mm256_mul_pd(_mm256_mul_pd(uHi, u2), horner(uHi, kLog1pSeries));
    const __m256d v = _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(uLo, _mm256_mul_pd(all(0.5), u2)), _mm256_mul_pd(uHi, uLo)), series);
    const __m256d a1 = _mm256_mul_pd(uH, all(kLog2EHi));
    const __m256d a2 = _mm256_mul_pd(uL, all(kLog2EHi));
    const __m256d small = _mm256_add_pd(_mm256_mul_pd(uHi, all(kLog2ELo)), _mm256_mul_pd(v, all(kLog2E)));
    const __m128i pairIndex = _mm_slli_epi32(_mm_sub_epi32(_mm256_cvttpd_epi32(i), _mm_set1_epi32(kLogTableFirst)), 1);
    const __m256d entry0 = gather(&kLog2Table[0][0], pairIndex);
    const __m256d entry1 = gather(&kLog2Table[0][1], pairIndex);
    __m256d sum, err1, err2, err3;
    twoSum(e, entry0, sum, err1);
    twoSum(sum, a1, sum, err2);
    twoSum(sum, a2, sum, err3);
    const __m256d rest = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(entry1, small), err1), err2), err3);
    const __m256d hi = _mm256_add_pd(sum, rest);
    const __m256d lo = _mm256_sub_pd(rest, _mm256_sub_pd(hi, sum));
    return _mm256_add_pd(hi, lo);
}

}  // namespace lanes

// Four values whose every lane lies in [low, high] (none is NaN).
VELMORA_AVX2 inline bool allWithin(__m256d v, double low, double high) {
    const __m256d within = _mm256_and_pd(_mm256_cmp_pd(v, lanes::all(low), _CMP_GE_OQ),
                                         _mm256_cmp_pd(v, lanes::all(high), _CMP_LE_OQ));
    return _mm256_movemask_pd(within) == 0xf;
}

VELMORA_AVX2 bool exp2InRange(const double* x, double* y) {
    const __m256d v = _mm256_loadu_pd(x);
    if (!allWithin(v, -kLanesExponentLimit, kLanesExponentLimit)) return false;
    _mm256_storeu_pd(y, lanes::exp2(v));
    return true;
}

VELMORA_AVX2 bool log2InRange(const double* x, double* y) {
    const __m256d v = _mm256_loadu_pd(x);
    if (!allWithin(v, std::numeric_limits<double>::min(), std::numeric_limits<double>::max())) return false;
    _mm256_storeu_pd(y, lanes::log2(v));
    return true;
}

// findExcessPlain four frames at a time; false where the plain loop is as
// cheap or a level lies outside the lanes' range (the plain loop then
// writes the whole block again).
VELMORA_AVX2 bool findExcessWide(const double* peaks, const bool* working, double threshold, bool compressing,
                                 double* excess) {
    int fresh = 0;
    for (int i = 0; i < kBlockFrames; ++i) {
        if (working[i] && (i == 0 || std::bit_cast<uint64_t>(peaks[i]) != std::bit_cast<uint64_t>(peaks[i - 1]))) ++fresh;
    }
    if (fresh < kFreshValuesForLanes) return false;
    alignas(32) double detected[kBlockFrames];
    alignas(32) double logarithms[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) detected[i] = detectedOf(peaks[i]);
    for (int i = 0; i < kBlockFrames; i += 4) {
        if (!log2InRange(detected + i, logarithms + i)) return false;
    }
    for (int i = 0; i < kBlockFrames; ++i) {
        excess[i] = working[i] ? excessOf(logarithms[i], threshold, compressing) : 0.0;
    }
    return true;
}

// findGainsPlain four frames at a time, under the same conditions.
VELMORA_AVX2 bool findGainsWide(const float* envelopes, double gainExponent, float* gains) {
    int fresh = 1;
    for (int i = 1; i < kBlockFrames; ++i) {
        if (std::bit_cast<uint32_t>(envelopes[i]) != std::bit_cast<uint32_t>(envelopes[i - 1])) ++fresh;
    }
    if (fresh < kFreshValuesForLanes) return false;
    alignas(32) double exponents[kBlockFrames];
    alignas(32) double powers[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) exponents[i] = gainOctaves(gainExponent, envelopes[i]);
    for (int i = 0; i < kBlockFrames; i += 4) {
        if (!exp2InRange(exponents + i, powers + i)) return false;
    }
    for (int i = 0; i < kBlockFrames; ++i) gains[i] = static_cast<float>(powers[i]);
    return true;
}

#undef VELMORA_AVX2
#else
bool findExcessWide(const double*, const bool*, double, bool, double*) { return false; }
bool findGainsWide(const float*, double, float*) { return false; }
#endif

}  // namespace

#ifdef VELMORA_COMPRESSOR_WIDE
bool exp2FourLanes(const double* x, double* y) { return gWideVectors && exp2InRange(x, y); }
bool log2FourLanes(const double* x, double* y) { return gWideVectors && log2InRange(x, y); }
#else
bool exp2FourLanes(const double*, double*) { return false; }
bool log2FourLanes(const double*, double*) { return false; }
#endif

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
    for (int i = 0; i < kBlockFrames; ++i) {
        const float left = std::fabs(detector[i].left);
        const float right = std::fabs(detector[i].right);
        const double peak = left < right ? right : left;
        const double detected = detectedOf(peak);
        peaks[i] = peak;
        working[i] = compressing ? !(detected < quietBelow) : !(detected > loudAbove);
    }
    const bool wide = gWideVectors;
    double excess[kBlockFrames];
    if (!(wide && findExcessWide(peaks, working, threshold, compressing, excess))) {
        findExcessPlain(peaks, working, threshold, compressing, excess);
    }

    float envelopes[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) {
        const double k = envelope <= excess[i] ? attack : release;
        envelope = static_cast<float>((excess[i] + k * (envelope - excess[i])) + kDenormalGuard);
        envelopes[i] = envelope;
    }

    float gains[kBlockFrames];
    if (!(wide && findGainsWide(envelopes, gainExponent, gains))) findGainsPlain(envelopes, gainExponent, gains);

    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(static_cast<double>(signal[i].left) * gains[i]);
        node.out[i].right = static_cast<float>(static_cast<double>(signal[i].right) * gains[i]);
    }
    s.f[Envelope] = envelope;
    s.f[Gain] = gains[kBlockFrames - 1];
}

}  // namespace velmora
