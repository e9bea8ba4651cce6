// The rounding-direction test that picks the downward-only fast paths: true in
// the downward direction alone, and the guard's direction restored after it;
// and the downward rounding to a float's precision done on the bits.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/rounding.h"

namespace velmora {
namespace {

TEST(RoundingDirection, OnlyDownwardIsReportedAsDownward) {
    struct Case {
        int mode;
        bool downward;
    };
    const Case cases[] = {
        {FE_TONEAREST, false},
        {FE_UPWARD, false},
        {FE_TOWARDZERO, false},
        {FE_DOWNWARD, true},
    };
    const int saved = std::fegetround();
    for (const Case& c : cases) {
        ASSERT_EQ(std::fesetround(c.mode), 0);
        EXPECT_EQ(roundingIsDownward(), c.downward) << "mode " << c.mode;
    }
    std::fesetround(FE_TONEAREST);
    {
        DownwardRounding rounding;
        EXPECT_TRUE(roundingIsDownward());
    }
    EXPECT_FALSE(roundingIsDownward());
    std::fesetround(saved);
}

// The key of cached results names each rounding direction apart.
TEST(RoundingDirection, EachDirectionHasItsOwnKey) {
    struct Case {
        int mode;
        uint32_t key;
    };
    const Case cases[] = {{FE_TONEAREST, 0}, {FE_DOWNWARD, 1}, {FE_UPWARD, 2}, {FE_TOWARDZERO, 3}};
    const int saved = std::fegetround();
    for (const Case& c : cases) {
        ASSERT_EQ(std::fesetround(c.mode), 0);
        EXPECT_EQ(roundingModeKey(), c.key) << c.mode;
    }
    std::fesetround(saved);
}

// Rounding by the bits is the float store rounded down, widened back, for
// +-0 and every magnitude from the smallest normal float to the largest:
// exact values, values just off a float, negative ones whose rounding
// carries into the exponent, the ends of the range, and a spread of values
// of both signs over every exponent in it.
TEST(RoundingByBits, IsTheDownwardFloatStore) {
    std::vector<double> values = {0.0,
                                  1.0,
                                  0.3,
                                  1.0 + 0x1p-30,
                                  2.0 - 0x1p-40,          // negative: the carry reaches the exponent
                                  0x1.fffffep0 + 0x1p-30,  // the last float below 2 and a little
                                  0x1p-126,
                                  0x1p-126 + 0x1p-150,
                                  0x1.fffffep127,
                                  0x1.fffffep127 - 0x1p90,
                                  1e-20,
                                  12345.678901234};
    uint64_t seed = 12345;
    for (int exponent = -126; exponent <= 126; ++exponent) {
        for (int k = 0; k < 8; ++k) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            // 1.x with 52 random fraction bits, scaled to the exponent.
            const double x = std::bit_cast<double>((uint64_t{1023} << 52) | (seed >> 12));
            values.push_back(std::ldexp(x, exponent));
        }
    }
    DownwardRounding rounding;
    for (const double magnitude : values) {
        for (const double y : {magnitude, -magnitude}) {
            const double expected = static_cast<float>(y);
            EXPECT_EQ(std::bit_cast<uint64_t>(roundDownToFloat(y)), std::bit_cast<uint64_t>(expected))
                << std::hexfloat << y;
#ifdef __SSE2__
            // Both lanes of a pair, each with the other's sign beside it.
            const __m128d pair = roundDownToFloat(_mm_set_pd(-y, y));
            EXPECT_EQ(std::bit_cast<uint64_t>(_mm_cvtsd_f64(pair)), std::bit_cast<uint64_t>(expected)) << std::hexfloat << y;
            EXPECT_EQ(std::bit_cast<uint64_t>(_mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair))),
                      std::bit_cast<uint64_t>(static_cast<double>(static_cast<float>(-y))))
                << std::hexfloat << -y;
#endif
        }
    }
}

}  // namespace
}  // namespace velmora
