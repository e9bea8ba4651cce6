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

}  // namespace
}  // namespace velmora
