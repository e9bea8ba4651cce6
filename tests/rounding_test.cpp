// The rounding-direction test that picks the downward-only fast paths: true in
// the downward direction alone, and the guard's direction restored after it.
#include <gtest/gtest.h>

#include <cfenv>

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

}  // namespace
}  // namespace velmora
