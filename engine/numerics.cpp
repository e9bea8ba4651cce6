// The engine's own transcendental routines, built only from +, -, *, / and
// exact bit operations, so every platform computes the same bits. Each one is
// accurate to about one ulp in round-to-nearest and in downward rounding.
#include "engine/numerics.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/engine.h"
#include "engine/wide_vectors.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELMORA_NUMERICS_LANES 1
#endif

namespace velmora {
namespace {

#include "engine/numerics_constants.inc"

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2^x is +inf from here on, and +0 (in every rounding mode) below the floor.
constexpr double kExp2Overflow = 1024.0;
constexpr double kExp2Underflow = -1080.0;
// e^x overflows above ln(2^1024) and is +0 below ln(2^-1080).
constexpr double kExpOverflow = 709.79;
constexpr double kExpUnderflow = -748.6;
// Below 2^-27 the square of the reduced angle no longer reaches the last bit
// of a cosine, nor its cube the last bit of a sine.
constexpr double kTinyAngle = 0x1p-27;
// Angles up to here are reduced with a three-part pi/2 (quotient < 2^26).
constexpr double kMediumAngle = 1.0e8;
// atan(x) is pi/2 to double precision beyond this.
constexpr double kAtanHuge = 0x1p60;

inline double powerOfTwo(int e) {  // 2^e for e in [-1022, 1023], exactly
    return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52);
}

// y * 2^n with a single rounding (only where the result is subnormal).
inline double scaleByPowerOfTwo(double y, int n) {
    if (n > 1023) return y * powerOfTwo(1023) * powerOfTwo(n - 1023);
    if (n < -1022) return y * powerOfTwo(n + 1022) * powerOfTwo(-1022);
    return y * powerOfTwo(n);
}

// x cut to its leading 26 significant bits; x - highPart(x) is exact and has
// at most 27 bits, so products of such halves are exact.
inline double highPart(double x) {
    constexpr uint64_t kLowBits = (uint64_t{1} << 27) - 1;
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & ~kLowBits);
}

// a + b as hi + lo (the error term is exact in round-to-nearest and within a
// tiny fraction of an ulp of lo under directed rounding).
inline void twoSum(double a, double b, double& hi, double& lo) {
    hi = a + b;
    const double bv = hi - a;
    const double av = hi - bv;
    lo = (a - av) + (b - bv);
}

// a * b as hi + lo, by splitting both into halves whose products are exact.
inline void twoProduct(double a, double b, double& hi, double& lo) {
    hi = a * b;
    const double ah = highPart(a), al = a - ah;
    const double bh = highPart(b), bl = b - bh;
    lo = (((ah * bh - hi) + ah * bl) + al * bh) + al * bl;
}

// 2^(k/64) * e^t for |t| <= about ln2/128: one table pair times e^t, where
// e^t - 1 comes from its Taylor series, then an exact scaling.
double expKernel(int k, double t) {
    const int n = k >> 6;  // floor(k / 64)
    const double* entry = kExp2Table[k & 63];
    const double p = t + t * t * (kExpTaylor[0] + t * (kExpTaylor[1] + t * (kExpTaylor[2] +
                                 t * (kExpTaylor[3] + t * (kExpTaylor[4] + t * kExpTaylor[5])))));
    const double y = entry[0] + (entry[0] * p + entry[1] * (1.0 + p));
    return scaleByPowerOfTwo(y, n);
}

// 2^(hi + lo) with |lo| tiny against hi.
double exp2Pair(double hi, double lo) {
    if (hi != hi) return hi;
    if (hi >= kExp2Overflow) return kInfinity;
    if (hi < kExp2Underflow) return 0.0;
    // The integer part follows the current rounding mode (down inside the
    // render), so 2^n comes out exact and the fraction r lies in [-1, 1].
    const double n = std::nearbyint(hi);
    const double r = hi - n;
    const double j = std::floor(r * 64.0 + 0.5);
    // s = x - (n + j/64) taken from x itself: n + j/64 is exact and close to
    // x, so the difference is exact even where x - n was rounded.
    const double s = (hi - (n + j * (1.0 / 64.0))) + lo;  // |s| <= about 1/128
    return expKernel(static_cast<int>(n) * 64 + static_cast<int>(j), s * kLn2);
}

// log2(x) for finite x > 0 as hi + lo, good to about 2^-59 relative.
void log2Pair(double x, double& hi, double& lo) {
    int e = 0;
    if (x < std::numeric_limits<double>::min()) {  // subnormal: scale up exactly
        x *= 0x1p54;
        e = -54;
    }
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    e += static_cast<int>(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52));
    if (m > 2.0 * kSqrtHalf) {  // m in [sqrt(1/2), sqrt(2)): log2(m) stays small
        m *= 0.5;
        e += 1;
    }
    // m = F (1 + u) with F = i/128 from the table; f = m - F is exact.
    const double i = std::floor(m * 128.0 + 0.5);
    const double bigF = i * (1.0 / 128.0);
    const double f = m - bigF;
    const double uHi = f / bigF;
    const double uH = highPart(uHi), uL = uHi - uH;
    const double remainder = (f - uH * bigF) - uL * bigF;  // exact
    const double uLo = remainder / bigF;
    // ln(1 + u) = uHi + v with v the small rest of the series.
    const double u2 = uHi * uHi;
    const double series = uHi * u2 * (kLog1pSeries[0] + uHi * (kLog1pSeries[1] +
                          uHi * (kLog1pSeries[2] + uHi * (kLog1pSeries[3] + uHi * (kLog1pSeries[4] +
                          uHi * (kLog1pSeries[5] + uHi * (kLog1pSeries[6] + uHi * kLog1pSeries[7])))))));
    const double v = uLo - 0.5 * u2 - uHi * uLo + series;
    // log2(1 + u) = uHi * log2(e) + v * log2(e), the leading product exact.
    const double a1 = uH * kLog2EHi, a2 = uL * kLog2EHi;
    const double small = uHi * kLog2ELo + v * kLog2E;
    const double* entry = kLog2Table[static_cast<int>(i) - kLogTableFirst];
    double s, err1, err2, err3;
    twoSum(static_cast<double>(e), entry[0], s, err1);
    twoSum(s, a1, s, err2);
    twoSum(s, a2, s, err3);
    const double rest = entry[1] + small + err1 + err2 + err3;
    hi = s + rest;
    lo = rest - (hi - s);
}

// Reduces x to r + y in [-pi/4, pi/4] (a little beyond under downward
// rounding) and returns the quadrant.
int reduceAngle(double x, double& r, double& y) {
    if (!(std::fabs(x) <= kMediumAngle)) {
        // Far outside any angle the engine uses: fold exactly by a 26-bit
        // 2 pi so the result stays bounded and deterministic (not accurate).
        // Binary long division: at most about a thousand exact steps.
        const double sign = x < 0.0 ? -1.0 : 1.0;
        double a = std::fabs(x);
        double step = kTwoPiCoarse;
        while (step * 2.0 <= a) step *= 2.0;
        for (; step >= kTwoPiCoarse; step *= 0.5) {
            if (a >= step) a -= step;  // exact: a is below twice step
        }
        x = sign * a;
    }
    const double k = std::floor(x * kTwoOverPi + 0.5);
    const double t = x - k * kHalfPi1;  // exact
    const double w = k * kHalfPi2;      // exact
    const double r1 = t - w;
    const double e1 = (t - r1) - w;
    const double w2 = k * kHalfPi3 - e1;
    r = r1 - w2;
    y = (r1 - r) - w2;
    return static_cast<int>(static_cast<int64_t>(k) & 3);
}

double sinKernel(double r, double y) {
    if (std::fabs(r) < kTinyAngle) return r + y;
    const double z = r * r;
    const double poly = kSinTaylor[0] + z * (kSinTaylor[1] + z * (kSinTaylor[2] + z * (kSinTaylor[3] +
                        z * (kSinTaylor[4] + z * (kSinTaylor[5] + z * (kSinTaylor[6] +
                        z * (kSinTaylor[7] + z * kSinTaylor[8])))))));
    return r + ((r * z) * poly + (y - 0.5 * z * y));
}

double cosKernel(double r, double y) {
    if (std::fabs(r) < kTinyAngle) return 1.0;
    // 1 - r^2/2 carried with its rounding error: r^2 = rh^2 (exact) + rest.
    const double rh = highPart(r), rl = r - rh;
    const double halfSquareHi = 0.5 * (rh * rh);
    const double halfSquareLo = 0.5 * (rl * (r + rh));
    const double z = r * r;
    const double poly = z * z * (kCosTaylor[0] + z * (kCosTaylor[1] + z * (kCosTaylor[2] +
                        z * (kCosTaylor[3] + z * (kCosTaylor[4] + z * (kCosTaylor[5] +
                        z * (kCosTaylor[6] + z * (kCosTaylor[7] + z * kCosTaylor[8]))))))));
    const double w = 1.0 - halfSquareHi;
    const double wError = (1.0 - w) - halfSquareHi;  // exact
    return w + (((wError - halfSquareLo) + poly) - r * y);
}

// atan(t) - t for |t| <= 1/8.
double atanSeriesRest(double t) {
    const double z = t * t;
    return t * z * (kAtanSeries[0] + z * (kAtanSeries[1] + z * (kAtanSeries[2] + z * (kAtanSeries[3] +
           z * (kAtanSeries[4] + z * (kAtanSeries[5] + z * (kAtanSeries[6] + z * (kAtanSeries[7] +
           z * (kAtanSeries[8] + z * kAtanSeries[9])))))))));
}

#ifdef VELMORA_NUMERICS_LANES
// The base-2 exponential and logarithm above, four values at a time: the same
// operations on the same constants in the same order, so each lane gives the
// one-value routine's bits. Each holds only on the range its caller checks.
namespace lanes {

VELMORA_WIDE_TARGET inline __m256d all(double x) { return _mm256_set1_pd(x); }

// table[index] for four indices (the masked form: every lane is loaded).
VELMORA_WIDE_TARGET inline __m256d gather(const double* table, __m128i index) {
    const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, every, 8);
}

// c[0] + t (c[1] + t (c[2] + ...)), innermost first.
template <int N>
VELMORA_WIDE_TARGET inline __m256d horner(__m256d t, const double (&c)[N]) {
    __m256d acc = _mm256_mul_pd(t, all(c[N - 1]));
    for (int k = N - 2; k >= 1; --k) acc = _mm256_mul_pd(t, _mm256_add_pd(all(c[k]), acc));
    return _mm256_add_pd(all(c[0]), acc);
}

VELMORA_WIDE_TARGET inline void twoSum(__m256d a, __m256d b, __m256d& hi, __m256d& lo) {
    hi = _mm256_add_pd(a, b);
    const __m256d bv = _mm256_sub_pd(hi, a);
    const __m256d av = _mm256_sub_pd(hi, bv);
    lo = _mm256_add_pd(_mm256_sub_pd(a, av), _mm256_sub_pd(b, bv));
}

// 2^x for x in [-1000, 1000], where 2^n needs no second scaling step.
VELMORA_WIDE_TARGET inline __m256d exp2(__m256d x) {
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
VELMORA_WIDE_TARGET inline __m256d log2(__m256d x) {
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

// Sine and cosine of x for |x| <= kMediumAngle: reduceAngle's three-part
// reduction, both kernels in every lane with the tiny-angle answers blended
// in, then the quadrant's choice and signs. A sign change is exact, so each
// lane gives mathSinCos's bits.
VELMORA_WIDE_TARGET inline void sinCos(__m256d x, __m256d& sine, __m256d& cosine) {
    const __m256d k = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(x, all(kTwoOverPi)), all(0.5)));
    const __m256d t = _mm256_sub_pd(x, _mm256_mul_pd(k, all(kHalfPi1)));
    const __m256d w = _mm256_mul_pd(k, all(kHalfPi2));
    const __m256d r1 = _mm256_sub_pd(t, w);
    const __m256d e1 = _mm256_sub_pd(_mm256_sub_pd(t, r1), w);
    const __m256d w2 = _mm256_sub_pd(_mm256_mul_pd(k, all(kHalfPi3)), e1);
    const __m256d r = _mm256_sub_pd(r1, w2);
    const __m256d y = _mm256_sub_pd(_mm256_sub_pd(r1, r), w2);

    const __m256d z = _mm256_mul_pd(r, r);
    const __m256d sinPoly = horner(z, kSinTaylor);
    const __m256d sinFull = _mm256_add_pd(
        r, _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r, z), sinPoly),
                         _mm256_sub_pd(y, _mm256_mul_pd(_mm256_mul_pd(all(0.5), z), y))));

    constexpr int64_t kHighPartBits = ~((int64_t{1} << 27) - 1);
    const __m256d rh = _mm256_and_pd(r, _mm256_castsi256_pd(_mm256_set1_epi64x(kHighPartBits)));
    const __m256d rl = _mm256_sub_pd(r, rh);
    const __m256d halfSquareHi = _mm256_mul_pd(all(0.5), _mm256_mul_pd(rh, rh));
    const __m256d halfSquareLo = _mm256_mul_pd(all(0.5), _mm256_mul_pd(rl, _mm256_add_pd(r, rh)));
    const __m256d cosPoly = _mm256_mul_pd(_mm256_mul_pd(z, z), horner(z, kCosTaylor));
    const __m256d wc = _mm256_sub_pd(all(1.0), halfSquareHi);
    const __m256d wError = _mm256_sub_pd(_mm256_sub_pd(all(1.0), wc), halfSquareHi);
    const __m256d cosFull = _mm256_add_pd(
        wc, _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(wError, halfSquareLo), cosPoly), _mm256_mul_pd(r, y)));

    const __m256d signBit = all(-0.0);
    const __m256d tiny = _mm256_cmp_pd(_mm256_andnot_pd(signBit, r), all(kTinyAngle), _CMP_LT_OQ);
    const __m256d sinK = _mm256_blendv_pd(sinFull, _mm256_add_pd(r, y), tiny);
    const __m256d cosK = _mm256_blendv_pd(cosFull, all(1.0), tiny);

    // The quadrant's low bits; |k| < 2^27, so the truncation is exact.
    const __m256i quadrant = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(k));
    const __m256d swap = _mm256_castsi256_pd(_mm256_slli_epi64(quadrant, 63));
    const __m256d sineSign =
        _mm256_and_pd(_mm256_castsi256_pd(_mm256_slli_epi64(quadrant, 62)), signBit);  // quadrants 2, 3
    const __m256d cosineSign = _mm256_and_pd(
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(quadrant, _mm256_set1_epi64x(1)), 62)),
        signBit);  // quadrants 1, 2
    sine = _mm256_xor_pd(_mm256_blendv_pd(sinK, cosK, swap), sineSign);
    cosine = _mm256_xor_pd(_mm256_blendv_pd(cosK, sinK, swap), cosineSign);
}

}  // namespace lanes

// Four values whose every lane lies in [low, high] (none is NaN).
VELMORA_WIDE_TARGET inline bool allWithin(__m256d v, double low, double high) {
    const __m256d within = _mm256_and_pd(_mm256_cmp_pd(v, lanes::all(low), _CMP_GE_OQ),
                                         _mm256_cmp_pd(v, lanes::all(high), _CMP_LE_OQ));
    return _mm256_movemask_pd(within) == 0xf;
}

// y = 2^x (or log2 x) of count values, count a multiple of four; false,
// writing nothing, where a value lies outside the lanes' range.
VELMORA_WIDE_TARGET bool exp2InRange(const double* x, double* y, int count) {
    for (int i = 0; i < count; i += 4) {
        if (!allWithin(_mm256_loadu_pd(x + i), -kExp2LanesLimit, kExp2LanesLimit)) return false;
    }
    for (int i = 0; i < count; i += 4) _mm256_storeu_pd(y + i, lanes::exp2(_mm256_loadu_pd(x + i)));
    return true;
}

VELMORA_WIDE_TARGET bool log2InRange(const double* x, double* y, int count) {
    for (int i = 0; i < count; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        if (!allWithin(v, std::numeric_limits<double>::min(), std::numeric_limits<double>::max())) return false;
    }
    for (int i = 0; i < count; i += 4) _mm256_storeu_pd(y + i, lanes::log2(_mm256_loadu_pd(x + i)));
    return true;
}

VELMORA_WIDE_TARGET bool sinCosInRange(const double* x, double* sine, double* cosine, int count) {
    for (int i = 0; i < count; i += 4) {
        if (!allWithin(_mm256_loadu_pd(x + i), -kMediumAngle, kMediumAngle)) return false;
    }
    for (int i = 0; i < count; i += 4) {
        __m256d s, c;
        lanes::sinCos(_mm256_loadu_pd(x + i), s, c);
        _mm256_storeu_pd(sine + i, s);
        _mm256_storeu_pd(cosine + i, c);
    }
    return true;
}

#endif

}  // namespace

double mathExp2(double x) { return exp2Pair(x, 0.0); }

double mathExp(double x) {
    if (x != x) return x;
    if (x > kExpOverflow) return kInfinity;
    if (x < kExpUnderflow) return 0.0;
    // x = k ln2/64 + t, with ln2/64 in two parts so k * hi is exact.
    const double k = std::floor(x * kSixtyFourOverLn2 + 0.5);
    const double t = (x - k * kLn2Over64Hi) - k * kLn2Over64Lo;
    return expKernel(static_cast<int>(k), t);
}

double mathPow(double x, double y) {
    const float xAsFloat = static_cast<float>(x);
    if (std::bit_cast<uint32_t>(xAsFloat) == 0u) return 0.0;
    if (!(x > 0.0)) return kNaN;  // negative, -0 and NaN bases
    if (x == kInfinity) return mathExp2(y * x);
    double logHi, logLo;
    log2Pair(x, logHi, logLo);
    const double z = y * logHi;
    if (!(std::fabs(z) < kExp2Overflow * 2.0)) return mathExp2(z);  // inf, 0 or NaN
    double zHi, zLo;
    twoProduct(y, logHi, zHi, zLo);
    return exp2Pair(zHi, zLo + y * logLo);
}

double mathLog2(double x) {
    if (x != x) return x;
    if (x < 0.0) return kNaN;
    if (x == 0.0) return -kInfinity;
    if (x == kInfinity) return x;
    double hi, lo;
    log2Pair(x, hi, lo);
    return hi + lo;
}

double mathSin(double x) {
    if (std::fabs(x) == kInfinity || x != x) return kNaN;
    double r, y;
    switch (reduceAngle(x, r, y)) {
        case 0: return sinKernel(r, y);
        case 1: return cosKernel(r, y);
        case 2: return -sinKernel(r, y);
        default: return -cosKernel(r, y);
    }
}

double mathCos(double x) {
    if (std::fabs(x) == kInfinity || x != x) return kNaN;
    double r, y;
    switch (reduceAngle(x, r, y)) {
        case 0: return cosKernel(r, y);
        case 1: return -sinKernel(r, y);
        case 2: return -cosKernel(r, y);
        default: return sinKernel(r, y);
    }
}

void mathSinCos(double x, double& sine, double& cosine) {
    if (std::fabs(x) == kInfinity || x != x) {
        sine = cosine = kNaN;
        return;
    }
    double r, y;
    switch (reduceAngle(x, r, y)) {
        case 0: sine = sinKernel(r, y), cosine = cosKernel(r, y); break;
        case 1: sine = cosKernel(r, y), cosine = -sinKernel(r, y); break;
        case 2: sine = -sinKernel(r, y), cosine = -cosKernel(r, y); break;
        default: sine = -cosKernel(r, y), cosine = sinKernel(r, y); break;
    }
}

double mathAtan(double x) {
    if (x != x) return x;
    const double a = std::fabs(x);
    double result;
    if (a <= 0.125) {
        result = a + atanSeriesRest(a);
    } else if (a <= 8.0) {
        // atan(a) = atan(c) + atan((a - c) / (1 + a c)) with c the nearest
        // table point; a - c is exact.
        const bool fine = a <= 1.0;
        const double steps = fine ? 32.0 : 8.0;
        const double i = std::floor(a * steps + 0.5);
        const double c = i / steps;
        const double t = (a - c) / (1.0 + a * c);
        const double* entry = fine ? kAtanFine[static_cast<int>(i)] : kAtanCoarse[static_cast<int>(i)];
        result = entry[0] + (entry[1] + (t + atanSeriesRest(t)));
    } else if (a < kAtanHuge) {
        const double u = 1.0 / a;
        result = kHalfPiHi + (kHalfPiLo - (u + atanSeriesRest(u)));
    } else {
        result = kHalfPiHi + kHalfPiLo;
    }
    return x < 0.0 ? -result : result;
}

#ifdef VELMORA_NUMERICS_LANES
bool mathExp2Lanes(const double* x, double* y, int count) { return gWideVectors && exp2InRange(x, y, count); }
bool mathLog2Lanes(const double* x, double* y, int count) { return gWideVectors && log2InRange(x, y, count); }
bool mathSinCosLanes(const double* x, double* sine, double* cosine, int count) {
    return gWideVectors && sinCosInRange(x, sine, cosine, count);
}
#else
bool mathExp2Lanes(const double*, double*, int) { return false; }
bool mathLog2Lanes(const double*, double*, int) { return false; }
bool mathSinCosLanes(const double*, double*, double*, int) { return false; }
#endif

double nextRandom() { return randomFromSeed(gEngine.randomSeed); }

double keyFrequency(double key) { return 440.0 * mathExp2((key - 69.0) * kOneTwelfthBelow); }
double keyIncrement(double key) { return keyFrequency(key) / 88200.0 * 2.0; }

}  // namespace velmora
