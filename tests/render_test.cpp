// The output conversion and the render loop's block timing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/rounding.h"
#include "player/render.h"

namespace velmora {
namespace {

TEST(OutputConversion, ClampsScalesAndFloors) {
    struct Case {
        float value;
        int16_t expected;
    };
    const Case cases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {2.5f, 32767},     {-7.0f, -32767}, {-0.00001f, -1},
        {0.00001f, 0},   {0.5f, 16383},   {0.0f, 0},         {-0.5f, -16384},
        {std::numeric_limits<float>::quiet_NaN(), 32767},
        {std::numeric_limits<float>::infinity(), 32767},  {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toOutputSample(c.value), c.expected) << c.value;
        DownwardRounding rounding;
        EXPECT_EQ(toOutputSample(c.value), c.expected) << c.value << " (rounding down)";
    }
}

TEST(FloorConversion, DefinedForEveryInput) {
    DownwardRounding rounding;
    EXPECT_EQ(floorToInt(-2.5), -3);
    EXPECT_EQ(floorToInt(2.5), 2);
    EXPECT_EQ(floorToInt(-0.0), 0);
    EXPECT_EQ(floorToInt(-1e-300), -1);
    EXPECT_EQ(floorToInt(2147483647.5), 2147483647);
    EXPECT_EQ(floorToInt(-2147483648.0), INT32_MIN);
    EXPECT_EQ(floorToInt(std::nan("")), kIntegerIndefinite);
    EXPECT_EQ(floorToInt(1e300), kIntegerIndefinite);
    EXPECT_EQ(floorToInt(-1e300), kIntegerIndefinite);
    EXPECT_EQ(floatToInt(-2.7), -2);
    EXPECT_EQ(floatToInt(2.7), 2);
}

}  // namespace
}  // namespace velmora
