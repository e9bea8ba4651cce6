// Scoped control of the floating-point rounding direction, and the floor
// conversion used everywhere a process routine turns a value into an integer.
#pragma once

#include <bit>
#include <cfenv>
#include <cstdint>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velmora {

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
// The Windows runtime's fegetround and fesetround ask the processor whether
// it has SSE (cpuid) on every call: microseconds each, more than rendering a
// silent block, and far more under virtualisation. There the guard sets the
// SSE control register and the x87 control word itself, in out-of-line calls
// (engine/rounding.cpp) that no arithmetic is moved across, as with
// fesetround.
struct FloatControl {
    uint32_t sseControl;
    uint16_t x87Control;
};
FloatControl enterDownwardRounding();
void restoreRounding(const FloatControl& saved);
#endif

// Rounds toward minus infinity for the lifetime of the guard, then restores
// the thread's previous mode on every way out of the scope. The mode belongs
// to the thread: a worker thread needs its own guard.
class DownwardRounding {
public:
#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
    DownwardRounding() : saved_(enterDownwardRounding()) {}
    ~DownwardRounding() { restoreRounding(saved_); }
#else
    DownwardRounding() : saved_(std::fegetround()) { std::fesetround(FE_DOWNWARD); }
    ~DownwardRounding() { std::fesetround(saved_); }
#endif
    DownwardRounding(const DownwardRounding&) = delete;
    DownwardRounding& operator=(const DownwardRounding&) = delete;

private:
#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
    FloatControl saved_;
#else
    int saved_;
#endif
};

// A number that tells the current rounding direction apart from the others,
// for keys of cached results: 0 to nearest, 1 downward, 2 upward, 3 toward
// zero (the values of the SSE control register's rounding field). With SSE
// arithmetic the arithmetic itself is asked, which is cheaper than reading
// the control register (its store stalls the load that follows it; and
// fegetround costs microseconds on Windows): 1 + 3/4 ulp goes up to the next
// double only to nearest and upward, -1 - 3/4 ulp goes down only to nearest
// and downward. (The empty volatile asm keeps the compiler from working the
// sums out at build time, or from sharing one answer between calls made in
// different directions.) Both sums go in one instruction, +1 in the low lane
// and -1 in the high one (-1 - 3/4 ulp as -1 + (-3/4 ulp), the same IEEE
// operation), and one comparison gives both answers as a two-bit mask: this
// key is read in every block by several nodes of every voice.
inline uint32_t roundingModeKey() {
#if defined(__SSE2__)
    constexpr double kThreeQuartersUlp = 0x1.8p-53;
    __m128d ones = _mm_set_pd(-1.0, 1.0);
    asm volatile("" : "+x"(ones));
    const __m128d sums = _mm_add_pd(ones, _mm_set_pd(-kThreeQuartersUlp, kThreeQuartersUlp));
    // Bit 0: the +1 sum moved (to nearest or upward); bit 1: the -1 sum moved
    // (to nearest or downward).
    const int moved = _mm_movemask_pd(_mm_cmpneq_pd(sums, ones));
    return static_cast<uint32_t>(~moved & 3);
#elif defined(__SSE__) || defined(__x86_64__)
    return (_mm_getcsr() >> 13) & 3u;
#else
    return static_cast<uint32_t>(std::fegetround());
#endif
}

// True while the thread rounds toward minus infinity, as every render does.
// With SSE arithmetic it asks the arithmetic itself: only downward rounding
// takes -1 - 2^-60 to the double below -1 (the other directions give -1).
// That is cheaper than reading the control register, whose store stalls the
// load that follows it. (The empty volatile asm keeps the compiler from
// working the subtraction out at build time, or from sharing one answer
// between calls made in different directions.)
inline bool roundingIsDownward() {
#if defined(__SSE2__)
    constexpr double kBelowHalfUlp = 0x1p-60;
    double minusOne = -1.0;
    asm volatile("" : "+x"(minusOne));
    return minusOne - kBelowHalfUlp != -1.0;
#elif defined(__SSE__) || defined(__x86_64__)
    constexpr uint32_t kDownwardField = 1;  // the SSE rounding field's value for "down"
    return roundingModeKey() == kDownwardField;
#else
    return std::fegetround() == FE_DOWNWARD;
#endif
}

// Downward rounding to a float's precision without a conversion: for y = +-0
// and for every y from the smallest normal float (2^-126) to the largest
// float, clearing the 29 low significand bits that a float lacks is exactly
// the float store of y rounded down (the result keeps y's exponent, which a
// float can hold, and drops only bits below a float's last place). It is not
// the downward rounding for negative y (clearing rounds toward zero), for
// float subnormals (they have fewer bits) or above the largest float; callers
// keep y in the range, or test for the subnormal case afterwards. The result
// is still a double, for a chain that goes on in double.
constexpr uint64_t kFloatPrecisionBits = 0xFFFFFFFFE0000000;  // sign, exponent and 23 fraction bits
static_assert(kFloatPrecisionBits == ~((uint64_t{1} << 29) - 1));
#ifdef __SSE2__
inline __m128d roundDownToFloatBits(__m128d y) {
    return _mm_and_pd(y, _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(kFloatPrecisionBits))));
}
#endif
// The same for one double, computed where y lives (an SSE register on x86),
// so no move to an integer register lengthens a dependency chain.
inline double roundDownToFloatBits(double y) {
#ifdef __SSE2__
    return _mm_cvtsd_f64(roundDownToFloatBits(_mm_set_sd(y)));
#else
    return std::bit_cast<double>(std::bit_cast<uint64_t>(y) & kFloatPrecisionBits);
#endif
}

// Downward rounding to a float's precision for either sign, without a
// conversion: a negative y rounds away from zero, so its magnitude gains
// 2^29 - 1 in the low bits before they are cleared (a carry into the
// exponent gives the next power of two, as it should). For y = +-0 and every
// |y| from the smallest normal float to the largest float this is the float
// store of y rounded down, widened back; outside that range it is not, and
// callers check the range. The sign, spread over the lane's high half by the
// arithmetic shift, becomes the 2^29 - 1 by the logical one: four integer
// steps instead of the conversion there and back, which take longer.
#ifdef __SSE2__
inline __m128d roundDownToFloat(__m128d y) {
    const __m128i bits = _mm_castpd_si128(y);
    const __m128i awayFromZero = _mm_srli_epi64(_mm_srai_epi32(bits, 31), 35);
    return _mm_and_pd(_mm_castsi128_pd(_mm_add_epi64(bits, awayFromZero)),
                      _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(kFloatPrecisionBits))));
}
#endif
inline double roundDownToFloat(double y) {
#ifdef __SSE2__
    return _mm_cvtsd_f64(roundDownToFloat(_mm_set_sd(y)));
#else
    const uint64_t bits = std::bit_cast<uint64_t>(y);
    const uint64_t awayFromZero = (bits >> 63) != 0 ? ~kFloatPrecisionBits : 0;
    return std::bit_cast<double>((bits + awayFromZero) & kFloatPrecisionBits);
#endif
}

// The value the x86 conversion instructions give for a NaN or an
// out-of-range value ("integer indefinite"); we keep it so that a bad value
// converts the same way on every platform and never invokes undefined
// behaviour.
constexpr int32_t kIntegerIndefinite = INT32_MIN;

// floor(x) as a 32-bit integer, whatever the rounding mode. NaN, infinities
// and values outside the 32-bit range give kIntegerIndefinite.
inline int32_t floorToInt(double x) {
    if (!(x >= -2147483648.0 && x < 2147483648.0)) return kIntegerIndefinite;
    const int32_t t = static_cast<int32_t>(x);  // truncates toward zero
    return t - (static_cast<double>(t) > x ? 1 : 0);
}

// Truncation toward zero as a 32-bit integer, whatever the rounding mode;
// out-of-range values give kIntegerIndefinite like floorToInt.
inline int32_t floatToInt(double x) {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return kIntegerIndefinite;
    return static_cast<int32_t>(x);
}

}  // namespace velmora
