// Numeric routines shared by the modules. The transcendental functions are
// our own, built only from +, -, *, / and sqrt, so that every platform's
// build computes the same bits whatever its maths library does.
#pragma once

#include <cstdint>

namespace velmora {

// Exactly representable 32-bit constants with repeating fractions are the
// float one step below the nearest float.
constexpr double kOneTwelfthBelow = 0.0833333283662796;      // 1/12, for every pitch
constexpr double kSemitonesPerUnitBelow = 10.666666030883789;  // 128/12
constexpr double kThirtyTwoFifteenthsBelow = 2.133333206176758;  // 32/15
constexpr double kDenormalGuard = 1e-20f;  // added in feedback paths
constexpr double kCubeTimeScale = 418381.8125;

// 2^x to double precision. The integer part is taken in the current
// rounding mode (downward inside a render), as the design requires.
double mathExp2(double x);
double mathExp(double x);
// x^y for positive x; 0 when x, as a float, is +0.0.
double mathPow(double x, double y);
double mathLog2(double x);
double mathSin(double x);
double mathCos(double x);
// Both of one angle from a single reduction: the bits of mathSin and mathCos.
void mathSinCos(double x, double& sine, double& cosine);
double mathAtan(double x);
// mathExp2 and mathLog2 of count values (a multiple of four) in AVX2 lanes,
// each lane the one-value routine's bits. Each returns false, writing
// nothing, where wide vectors are off or a value lies outside the range the
// lanes take (exponents beyond +-1000; logarithms of values that are not
// normal, finite and positive): the caller then takes the one-value routine.
constexpr double kExp2LanesLimit = 1000.0;  // the largest exponent size the lanes take
bool mathExp2Lanes(const double* x, double* y, int count);
bool mathLog2Lanes(const double* x, double* y, int count);
// mathSinCos of count values (a multiple of four) in the same way; false,
// writing nothing, where wide vectors are off or an angle is NaN, infinite or
// beyond 1e8 in size.
bool mathSinCosLanes(const double* x, double* sine, double* cosine, int count);

inline double cubeTime(double x) { return x * x * x * kCubeTimeScale; }
inline double cubeRate(double x) { return 1.0 / (1.0 + x * x * x * kCubeTimeScale); }

// The engine's one pseudo-random generator (state in the Engine): a value in
// (-1, 1). The order of draws is part of the output.
double nextRandom();

// One step of that generator on the seed given: nextRandom() is this on the
// engine's seed. A block may step a copy of the seed and store it back.
inline double randomFromSeed(uint32_t& seed) {
    seed *= 16807u;  // wraps modulo 2^32
    return static_cast<double>(static_cast<int32_t>(seed)) / -2147483648.0;
}

// Frequency of a (possibly fractional) key in Hz: 440 * 2^((key - 69) / 12).
double keyFrequency(double key);
// Phase increment of a key in cycles per frame (frequency / 88,200, doubled).
double keyIncrement(double key);

}  // namespace velmora
