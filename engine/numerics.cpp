// Placeholder numeric routines on the C library until our own land.
#include "engine/numerics.h"

#include <cmath>

#include "engine/engine.h"

namespace velmora {

double mathExp2(double x) { return std::exp2(x); }
double mathExp(double x) { return std::exp(x); }
double mathPow(double x, double y) {
    if (static_cast<float>(x) == 0.0f && !std::signbit(static_cast<float>(x))) return 0.0;
    return mathExp2(y * mathLog2(x));
}
double mathLog2(double x) { return std::log2(x); }
double mathSin(double x) { return std::sin(x); }
double mathCos(double x) { return std::cos(x); }
double mathAtan(double x) { return std::atan(x); }

double nextRandom() {
    gEngine.randomSeed *= 16807u;
    return static_cast<double>(static_cast<int32_t>(gEngine.randomSeed)) / -2147483648.0;
}

double keyFrequency(double key) { return 440.0 * mathExp2((key - 69.0) * kOneTwelfthBelow); }
double keyIncrement(double key) { return keyFrequency(key) / 88200.0 * 2.0; }

}  // namespace velmora
