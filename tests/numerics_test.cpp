// The engine's own exponential, logarithm, power, sine, cosine and arctangent
// against the C library's long double versions, in both rounding modes the
// engine runs in; exact values the synthesis relies on; the random generator.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"

namespace velmora {
namespace {

// Error of `value` against the exact `reference` in units of the last place
// of the double nearest the reference.
long double ulpError(double value, long double reference) {
    if (std::isnan(value) || std::isnan(static_cast<double>(reference))) {
        return std::isnan(value) == std::isnan(static_cast<double>(reference)) ? 0.0L : 1e30L;
    }
    const double nearest = static_cast<double>(reference);
    if (std::isinf(nearest)) return value == nearest ? 0.0L : 1e30L;
    int exponent = 0;
    std::frexp(nearest, &exponent);
    const int ulpExponent = std::max(exponent - 53, -1074);
    return std::fabs(static_cast<long double>(value) - reference) / std::ldexp(1.0L, ulpExponent);
}

enum class Spacing { Linear, Logarithmic };

struct RangeCase {
    const char* name;
    double (*ours)(double);
    long double (*reference)(long double);
    double low, high;
    Spacing spacing;
    double maxUlps;  // in either rounding mode
};

long double referenceExp2(long double x) { return exp2l(x); }
long double referenceExp(long double x) { return expl(x); }
long double referenceLog2(long double x) { return log2l(x); }
long double referenceSin(long double x) { return sinl(x); }
long double referenceCos(long double x) { return cosl(x); }
long double referenceAtan(long double x) { return atanl(x); }

std::vector<double> sampleRange(double low, double high, Spacing spacing, int count) {
    std::mt19937_64 generator(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xs;
    for (int i = 0; i < count; ++i) {
        const double u = unit(generator);
        xs.push_back(spacing == Spacing::Linear
                         ? low + (high - low) * u
                         : std::exp(std::log(low) + (std::log(high) - std::log(low)) * u));
    }
    return xs;
}

struct ModeResult {
    long double worstUlps = 0.0L;
    double worstInput = 0.0;
};

// Runs `ours` over xs in the given rounding mode; references in round-to-nearest.
template <typename Ours, typename Reference>
ModeResult measure(const std::vector<double>& xs, int mode, Ours ours, Reference reference) {
    std::vector<double> values(xs.size());
    {
        const int saved = std::fegetround();
        std::fesetround(mode);
        for (size_t i = 0; i < xs.size(); ++i) values[i] = ours(xs[i]);
        std::fesetround(saved);
    }
    ModeResult result;
    for (size_t i = 0; i < xs.size(); ++i) {
        const long double error = ulpError(values[i], reference(xs[i]));
        if (error > result.worstUlps) {
            result.worstUlps = error;
            result.worstInput = xs[i];
        }
    }
    return result;
}

TEST(NumericsAccuracy, FunctionsMatchLongDoubleReferenceInBothModes) {
    const RangeCase cases[] = {
        {"exp2 pitch range", mathExp2, referenceExp2, -12.0, 12.0, Spacing::Linear, 2.0},
        {"exp2 small", mathExp2, referenceExp2, -1e-3, 1e-3, Spacing::Linear, 2.0},
        {"exp2 full range", mathExp2, referenceExp2, -1021.0, 1023.9, Spacing::Linear, 2.0},
        {"exp2 subnormal results", mathExp2, referenceExp2, -1074.0, -1022.0, Spacing::Linear, 1.5},
        {"exp unit", mathExp, referenceExp, -1.0, 1.0, Spacing::Linear, 2.0},
        {"exp full range", mathExp, referenceExp, -708.0, 709.7, Spacing::Linear, 2.0},
        {"log2 near one", mathLog2, referenceLog2, 0.5, 2.0, Spacing::Linear, 2.0},
        {"log2 wide", mathLog2, referenceLog2, 1e-300, 1e300, Spacing::Logarithmic, 2.0},
        {"log2 subnormal", mathLog2, referenceLog2, 5e-324, 2e-308, Spacing::Logarithmic, 2.0},
        {"log2 detector levels", mathLog2, referenceLog2, 1e-20, 16.0, Spacing::Logarithmic, 2.0},
        {"sin one cycle", mathSin, referenceSin, 0.0, 6.2832, Spacing::Linear, 2.0},
        {"cos one cycle", mathCos, referenceCos, 0.0, 6.2832, Spacing::Linear, 2.0},
        {"sin wide", mathSin, referenceSin, -1e5, 1e5, Spacing::Linear, 2.0},
        {"cos wide", mathCos, referenceCos, -1e5, 1e5, Spacing::Linear, 2.0},
        {"sin small", mathSin, referenceSin, 1e-12, 0.1, Spacing::Logarithmic, 2.0},
        {"atan unit", mathAtan, referenceAtan, -1.5, 1.5, Spacing::Linear, 2.0},
        {"atan drive range", mathAtan, referenceAtan, -1000.0, 1000.0, Spacing::Linear, 2.0},
        {"atan wide", mathAtan, referenceAtan, 1e-10, 1e20, Spacing::Logarithmic, 2.0},
    };
    constexpr int kSamples = 40000;
    for (const RangeCase& c : cases) {
#ifdef _WIN32
        // The Windows runtime's sinl and cosl are the x87 instructions, whose
        // argument reduction uses a 66-bit pi: thousands of ulps off for large
        // arguments and a few near multiples of pi, too coarse for a
        // reference. Our routines are the same code on every platform; the
        // Linux run checks them against glibc.
        if (c.reference == referenceSin || c.reference == referenceCos) continue;
#endif
        const std::vector<double> xs = sampleRange(c.low, c.high, c.spacing, kSamples);
        for (const int mode : {FE_TONEAREST, FE_DOWNWARD}) {
            const ModeResult r = measure(xs, mode, c.ours, c.reference);
            EXPECT_LE(r.worstUlps, c.maxUlps)
                << c.name << (mode == FE_DOWNWARD ? " (downward)" : " (nearest)") << " worst at x = "
                << r.worstInput;
        }
    }
}

TEST(NumericsAccuracy, PowMatchesLongDoubleReferenceInBothModes) {
    struct PowCase {
        const char* name;
        double baseLow, baseHigh, exponentLow, exponentHigh;
    };
    // The envelope's 2^-10 base with rates 0..1, the LFO's (2.13 a)^5, the
    // shaper's 10^(3 d^2), and a wide sweep.
    const PowCase cases[] = {
        {"envelope", 0.0009765625, 0.0009765625, 0.0, 1.0},
        {"lfo rate", 0.001, 2.2, 5.0, 5.0},
        {"shaper drive", 10.0, 10.0, 0.0, 3.0},
        {"wide", 1e-3, 1e3, -50.0, 50.0},
    };
    std::mt19937_64 generator(777);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const PowCase& c : cases) {
        std::vector<double> bases, exponents;
        for (int i = 0; i < 20000; ++i) {
            bases.push_back(c.baseLow + (c.baseHigh - c.baseLow) * unit(generator));
            exponents.push_back(c.exponentLow + (c.exponentHigh - c.exponentLow) * unit(generator));
        }
        for (const int mode : {FE_TONEAREST, FE_DOWNWARD}) {
            long double worst = 0.0L;
            size_t worstIndex = 0;
            std::vector<double> values(bases.size());
            {
                const int saved = std::fegetround();
                std::fesetround(mode);
                for (size_t i = 0; i < bases.size(); ++i) values[i] = mathPow(bases[i], exponents[i]);
                std::fesetround(saved);
            }
            for (size_t i = 0; i < bases.size(); ++i) {
                const long double e = ulpError(values[i], powl(bases[i], exponents[i]));
                if (e > worst) {
                    worst = e;
                    worstIndex = i;
                }
            }
            EXPECT_LE(worst, 2.0L) << c.name << (mode == FE_DOWNWARD ? " (downward)" : " (nearest)")
                                   << " worst at " << bases[worstIndex] << " ^ " << exponents[worstIndex];
        }
    }
}

class BothModes : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        saved_ = std::fegetround();
        std::fesetround(GetParam());
    }
    void TearDown() override { std::fesetround(saved_); }

private:
    int saved_ = FE_TONEAREST;
};

TEST_P(BothModes, ExactValues) {
    EXPECT_EQ(mathExp2(-1.0), 0.5);
    EXPECT_EQ(mathExp2(0.0), 1.0);
    for (int n = -1074; n <= 1023; ++n) {
        ASSERT_EQ(mathExp2(static_cast<double>(n)), std::ldexp(1.0, n)) << "2^" << n;
    }
    EXPECT_EQ(mathPow(2.0, 10.0), 1024.0);
    EXPECT_EQ(mathPow(0.0009765625, 1.0), 0.0009765625);
    EXPECT_EQ(mathPow(1.0, 123.456), 1.0);
    EXPECT_EQ(mathLog2(1.0), 0.0);
    EXPECT_EQ(mathLog2(0.25), -2.0);
    EXPECT_EQ(mathLog2(std::ldexp(1.0, -1074)), -1074.0);
    EXPECT_EQ(mathSin(0.0), 0.0);
    EXPECT_EQ(mathCos(0.0), 1.0);
    EXPECT_EQ(mathAtan(0.0), 0.0);
}

TEST_P(BothModes, SquareRootOfTwo) {
    const double root = mathExp2(0.5);
    // The float the same mode makes of the true value 1.41421356237309504880.
    EXPECT_EQ(static_cast<float>(root), static_cast<float>(std::sqrt(2.0L)));
    EXPECT_LE(ulpError(root, std::sqrt(2.0L)), 1.0L);
}

// The sine and cosine of one reduction are the bits of the two separate
// calls: every quadrant and its edges, tiny angles, the far fold, both
// zeros, infinities and NaN.
TEST_P(BothModes, SinCosGivesTheBitsOfSinAndCos) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> angles = {0.0, -0.0, 1e-300, -1e-12, 1e-9, 0.7853981633974483, 1.5707963267948966,
                                  3.141592653589793, -3.141592653589793, 4.71238898038469, 6.283185307179586,
                                  1e5, -2.5e7, 1e9, -3e12, 1e200, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    for (int k = -64; k <= 64; ++k) {
        // Both sides of each multiple of pi/4, where the quadrant changes.
        const double edge = k * 0.7853981633974483;
        angles.push_back(std::nextafter(edge, -inf));
        angles.push_back(std::nextafter(edge, inf));
        angles.push_back(edge + 0.1234 * k);
    }
    for (const double x : angles) {
        double sine = 0.0, cosine = 0.0;
        mathSinCos(x, sine, cosine);
        EXPECT_EQ(std::bit_cast<uint64_t>(sine), std::bit_cast<uint64_t>(mathSin(x))) << "sin " << x;
        EXPECT_EQ(std::bit_cast<uint64_t>(cosine), std::bit_cast<uint64_t>(mathCos(x))) << "cos " << x;
    }
}

TEST_P(BothModes, PowOfZeroBaseIsZero) {
    for (const double y : {-5.0, -1.0, 0.0, 0.5, 1.0, 7.0}) EXPECT_EQ(mathPow(0.0, y), 0.0) << y;
    // A base that rounds to +0 as a float also counts as zero.
    EXPECT_EQ(mathPow(1e-50, 2.0), 0.0);
    EXPECT_TRUE(std::isnan(mathPow(-0.0, 2.0)));
    EXPECT_TRUE(std::isnan(mathPow(-2.0, 2.0)));
}

TEST_P(BothModes, EdgeInputsGiveSoundResults) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(mathExp2(inf), inf);
    EXPECT_EQ(mathExp2(1e300), inf);
    EXPECT_EQ(mathExp2(1024.0), inf);
    EXPECT_EQ(mathExp2(-inf), 0.0);
    EXPECT_EQ(mathExp2(-1e300), 0.0);
    EXPECT_EQ(mathExp2(-1200.0), 0.0);
    EXPECT_TRUE(std::isnan(mathExp2(nan)));
    EXPECT_EQ(mathExp(1000.0), inf);
    EXPECT_EQ(mathExp(-1000.0), 0.0);
    EXPECT_TRUE(std::isnan(mathExp(nan)));
    // The smallest subnormal: 2^-1074 exactly, half of it rounds per mode.
    EXPECT_EQ(mathExp2(-1074.0), std::ldexp(1.0, -1074));
    EXPECT_EQ(mathLog2(0.0), -inf);
    EXPECT_EQ(mathLog2(inf), inf);
    EXPECT_TRUE(std::isnan(mathLog2(-1.0)));
    EXPECT_TRUE(std::isnan(mathLog2(nan)));
    EXPECT_EQ(mathPow(2.0, 2000.0), inf);
    EXPECT_EQ(mathPow(2.0, -2000.0), 0.0);
    EXPECT_EQ(mathPow(inf, 2.0), inf);
    EXPECT_TRUE(std::isnan(mathSin(inf)));
    EXPECT_TRUE(std::isnan(mathCos(nan)));
    EXPECT_EQ(mathAtan(inf), static_cast<double>(std::atan(static_cast<long double>(inf))));
    EXPECT_LE(ulpError(mathAtan(-1e300), atanl(-1e300L)), 1.0L);
    EXPECT_TRUE(std::isnan(mathAtan(nan)));
    // Angles far beyond any the engine uses still give values in [-1, 1].
    for (const double x : {1e9, -3e12, 1e200, -1.7e308}) {
        EXPECT_LE(std::fabs(mathSin(x)), 1.0) << x;
        EXPECT_LE(std::fabs(mathCos(x)), 1.0) << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Numerics, BothModes, ::testing::Values(FE_TONEAREST, FE_DOWNWARD),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == FE_DOWNWARD ? "Downward" : "Nearest");
                         });

// The exponential and logarithm lanes against the one-value routines, bit for bit,
// in both rounding modes: random arguments over the whole range the lanes
// take, and the edges of each step (integers and the table's sixty-fourths
// and their neighbours for the exponential; powers of two, the square root
// of 2 where the reduction halves, the table's 128ths and their neighbours
// for the logarithm). Arguments outside the range are refused.
TEST(NumericsLanes, GiveTheOneValueBits) {
    if (!processorHasWideVectors()) GTEST_SKIP() << "no wide vectors on this processor";
    allowWideVectors(true);
    uint32_t seed = 7u;
    auto nextUnit = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) * 0x1p-24;
    };
    auto withNeighbours = [](std::vector<double>& values, double x) {
        for (const double v : {std::nextafter(x, -1e300), x, std::nextafter(x, 1e300)}) values.push_back(v);
    };
    std::vector<double> exponents = {0.0, -0.0, 1e-300, -1e-300, 1000.0, -1000.0};
    for (int k = -64 * 3; k <= 64 * 3; ++k) withNeighbours(exponents, k / 64.0);
    for (int k = -64; k <= 64; ++k) withNeighbours(exponents, k / 64.0 + 1.0 / 128.0);
    for (int n = -999; n <= 999; n += 37) withNeighbours(exponents, n);
    for (int k = 0; k < 4000; ++k) exponents.push_back((nextUnit() * 2.0 - 1.0) * std::exp2(20.0 * nextUnit() - 10.0));
    for (int k = 0; k < 1000; ++k) exponents.push_back((nextUnit() * 2.0 - 1.0) * 1000.0);
    std::vector<double> levels = {std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), 1.0,
                                  1e-20f, 0.75};
    for (int n = -1021; n <= 1023; n += 11) {
        withNeighbours(levels, std::ldexp(1.0, n));
        withNeighbours(levels, std::ldexp(std::sqrt(2.0), n));
    }
    for (int i = 90; i <= 182; ++i) {
        withNeighbours(levels, i / 128.0);
        withNeighbours(levels, (i + 0.5) / 128.0);
    }
    for (int k = 0; k < 4000; ++k) levels.push_back((1.0 + nextUnit()) * std::exp2(std::floor(140.0 * nextUnit() - 100.0)));
    while (exponents.size() % 4 != 0) exponents.push_back(0.5);
    while (levels.size() % 4 != 0) levels.push_back(0.5);

    auto check = [](const char* name, const std::vector<double>& xs, bool (*lanes)(const double*, double*, int),
                    double (*one)(double), const char* mode) {
        int mismatches = 0;
        for (size_t k = 0; k < xs.size(); k += 4) {
            double ys[4];
            ASSERT_TRUE(lanes(&xs[k], ys, 4)) << name << " refused " << xs[k] << " .. " << xs[k + 3];
            for (int j = 0; j < 4; ++j) {
                const double expected = one(xs[k + j]);
                if (std::bit_cast<uint64_t>(ys[j]) != std::bit_cast<uint64_t>(expected) && ++mismatches <= 5) {
                    ADD_FAILURE() << name << ", " << mode << ", at " << xs[k + j] << ": lanes " << ys[j] << ", one value "
                                  << expected;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << name << ", " << mode;
    };
    const int saved = std::fegetround();
    for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
        const char* modeName = mode == FE_DOWNWARD ? "downward" : "to nearest";
        std::fesetround(mode);
        check("exp2", exponents, mathExp2Lanes, mathExp2, modeName);
        check("log2", levels, mathLog2Lanes, mathLog2, modeName);
        std::fesetround(saved);
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double refusedExponents[][4] = {{1000.5, 0, 0, 0}, {0, -1001, 0, 0}, {0, 0, nan, 0}, {0, 0, 0, inf}};
    const double refusedLevels[][4] = {{0.0, 1, 1, 1}, {1, 0x1p-1030, 1, 1}, {1, 1, -0.5, 1}, {1, 1, 1, inf}, {nan, 1, 1, 1}};
    double ys[4] = {};
    for (const auto& xs : refusedExponents) EXPECT_FALSE(mathExp2Lanes(xs, ys, 4)) << xs[0] << " " << xs[1] << " " << xs[2] << " " << xs[3];
    for (const auto& xs : refusedLevels) EXPECT_FALSE(mathLog2Lanes(xs, ys, 4)) << xs[0] << " " << xs[1] << " " << xs[2] << " " << xs[3];
    allowWideVectors(false);
    const double one[4] = {1, 1, 1, 1};
    EXPECT_FALSE(mathExp2Lanes(one, ys, 4));
    EXPECT_FALSE(mathLog2Lanes(one, ys, 4));
    allowWideVectors(true);
}

// The sine and cosine lanes against mathSinCos, bit for bit, in both rounding
// modes: both sides of every multiple of pi/4 out to the largest angle the
// lanes take (where the quadrant and the reduction's quotient change), the
// tiny-angle step, both zeros, and random angles; NaN, infinities and angles
// beyond 1e8 are refused, and so is everything with wide vectors off.
TEST(NumericsLanes, SinCosGivesTheOneValueBits) {
    if (!processorHasWideVectors()) GTEST_SKIP() << "no wide vectors on this processor";
    allowWideVectors(true);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> angles = {0.0, -0.0, 1e-300, -1e-300, 0x1p-27, -0x1p-27, std::nextafter(0x1p-27, 0.0),
                                  std::nextafter(-0x1p-27, 0.0), 1e-9, 1e8, -1e8, 3.0840734641020675};
    for (int k = -80; k <= 80; ++k) {
        const double edge = k * 0.7853981633974483;
        for (const double v : {std::nextafter(edge, -inf), edge, std::nextafter(edge, inf), edge + 0.1234 * k})
            angles.push_back(v);
    }
    for (const double big : {1e3, 1e6, 1e8}) {
        const double edge = std::floor(big / 0.7853981633974483) * 0.7853981633974483;
        for (const double v : {std::nextafter(edge, -inf), edge, std::nextafter(edge, inf), -edge}) angles.push_back(v);
    }
    std::mt19937_64 generator(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 4000; ++k) {
        // The angles the filters use (pi times a cutoff) and wider ones.
        const double size = k % 2 == 0 ? 3.2 : std::exp2(60.0 * unit(generator) - 33.0);
        angles.push_back((2.0 * unit(generator) - 1.0) * size);
    }
    while (angles.size() % 4 != 0) angles.push_back(0.5);

    const int saved = std::fegetround();
    for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
        std::fesetround(mode);
        std::vector<double> sines(angles.size()), cosines(angles.size());
        const bool taken = mathSinCosLanes(angles.data(), sines.data(), cosines.data(), static_cast<int>(angles.size()));
        std::fesetround(saved);
        ASSERT_TRUE(taken) << "mode " << mode;
        int mismatches = 0;
        for (size_t k = 0; k < angles.size(); ++k) {
            std::fesetround(mode);
            double sine = 0.0, cosine = 0.0;
            mathSinCos(angles[k], sine, cosine);
            std::fesetround(saved);
            if ((std::bit_cast<uint64_t>(sines[k]) != std::bit_cast<uint64_t>(sine) ||
                 std::bit_cast<uint64_t>(cosines[k]) != std::bit_cast<uint64_t>(cosine)) &&
                ++mismatches <= 5) {
                ADD_FAILURE() << (mode == FE_DOWNWARD ? "downward" : "to nearest") << ", at " << angles[k]
                              << ": lanes " << sines[k] << " " << cosines[k] << ", one value " << sine << " " << cosine;
            }
        }
        EXPECT_EQ(mismatches, 0) << "mode " << mode;
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double refused[][4] = {{nan, 0, 0, 0}, {0, inf, 0, 0}, {0, 0, -inf, 0}, {0, 0, 0, std::nextafter(1e8, inf)},
                                 {-1.5e8, 0, 0, 0}};
    double sines[8] = {}, cosines[8] = {};
    for (const auto& xs : refused) {
        EXPECT_FALSE(mathSinCosLanes(xs, sines, cosines, 4)) << xs[0] << " " << xs[1] << " " << xs[2] << " " << xs[3];
    }
    // A refusal anywhere writes nothing, even for the sets before it.
    const double laterRefused[8] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, nan, 0.5};
    EXPECT_FALSE(mathSinCosLanes(laterRefused, sines, cosines, 8));
    for (const double v : sines) EXPECT_EQ(v, 0.0);
    allowWideVectors(false);
    const double quarter[4] = {0.25, 0.25, 0.25, 0.25};
    EXPECT_FALSE(mathSinCosLanes(quarter, sines, cosines, 4));
    allowWideVectors(true);
}

TEST(NumericsRandom, FirstDrawsFromSeedOne) {
    gEngine.randomSeed = 1;
    // seed * 16807 each step, read as signed and divided by -2^31.
    const uint32_t seeds[] = {16807u, 282475249u, 1622647863u, static_cast<uint32_t>(-1199696159)};
    const float values[] = {-7.826369e-06f, -0.1315378f, -0.7556043f, 0.5586521f};
    for (int i = 0; i < 4; ++i) {
        const float drawn = static_cast<float>(nextRandom());
        EXPECT_EQ(gEngine.randomSeed, seeds[i]) << i;
        EXPECT_NEAR(drawn, values[i], std::fabs(values[i]) * 1e-6f) << i;
    }
    gEngine.randomSeed = 1;
}

TEST(NumericsPitch, KeyFrequencyAndIncrement) {
    DownwardRounding downward;
    EXPECT_EQ(keyFrequency(69.0), 440.0);
    EXPECT_EQ(keyIncrement(69.0), 440.0 / 88200.0 * 2.0);
    // The 1/12 constant lies below 1/12, so an octave up falls just short of 880.
    EXPECT_LT(keyFrequency(81.0), 880.0);
    EXPECT_GT(keyFrequency(81.0), 879.999);
    EXPECT_NEAR(keyFrequency(60.0), 261.6255653, 1e-5);
}

}  // namespace
}  // namespace velmora
