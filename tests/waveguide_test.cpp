// The Waveguide: realised delay lengths of the two lines, the bow table, the
// silent string, index wrapping, and memory safety under wild inputs.
#include "modules/sources/waveguide.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "support/test_support.h"

namespace velmora {
namespace {

enum : int { WriteA = 0, WriteB = 1, DelayA = 2, DelayB = 3, FractionA = 4, FractionB = 5, Nut = 8 };

struct Bow {
    float position = 0.5f;
    float pressure = 1.0f;  // slope 1: the table passes everything below 0.25
    float speed = 1.0f;
    float detune = 0.0f;
    float offset = 0.0f;
};

class WaveguideTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetEngineState(&voice);
        setFrequency(440.0);
        voice.velocityValue = 0.5f;  // bow speed V = 0.5 / 5 + 0.027236
    }

    void setFrequency(double hz) { voice.increment = static_cast<float>(hz / 44100.0); }

    Node* waveguide(const Bow& bow) {
        return arena.wire(ModuleType::Waveguide, {{WaveguideInPosition, arena.constant(bow.position)},
                                                  {WaveguideInPressure, arena.constant(bow.pressure)},
                                                  {WaveguideInSpeed, arena.constant(bow.speed)},
                                                  {WaveguideInDetune, arena.constant(bow.detune)},
                                                  {WaveguideInOffset, arena.constant(bow.offset)}});
    }

    void render(Node* node) {
        test::renderBlock(*node, clock);
        clock += kBlockFrames;
    }

    static float* lineA(Node* node) { return static_cast<float*>(node->buffer); }

    Voice voice{};
    test::NodeArena arena;
    int32_t clock = 16;
};

constexpr double kV = 0.5 / 5 + 0.027236;  // bow speed at velocity 64 with speed input 1

TEST_F(WaveguideTest, DelayLengthsFollowPitchBowPositionAndDetune) {
    struct Case {
        double hz;
        float position;
        float detune;
    };
    const Case cases[] = {
        {440.0, 0.5f, 0.0f}, {440.0, 0.0f, 0.0f}, {440.0, 0.5f, 1.0f}, {220.0, 0.25f, 0.0f}, {55.0, 1.0f, -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, position " << c.position << ", detune " << c.detune);
        setFrequency(c.hz);
        Bow bow;
        bow.position = c.position;
        bow.detune = c.detune;
        Node* node = waveguide(bow);
        render(node);
        // The string is the period less half a frame; the bow splits it at
        // P = position / 5 + 0.027236, and detune lengthens the nut side only.
        const double length = 44100.0 / c.hz - 0.5;
        const double p = c.position / 5.0 + 0.027236;
        const double dA = length * p;
        const double dB = length * (1.0 + c.detune / 16.0 - p);
        EXPECT_NEAR(node->state.i[DelayA] + node->state.f[FractionA], dA, 1e-3);
        EXPECT_NEAR(node->state.i[DelayB] + node->state.f[FractionB], dB, 1e-3);
        EXPECT_GE(node->state.f[FractionA], 0.0f);
        EXPECT_LT(node->state.f[FractionA], 1.0f);
        EXPECT_GE(node->state.f[FractionB], 0.0f);
        EXPECT_LT(node->state.f[FractionB], 1.0f);
    }
    // At A 440 with the bow at 0.5: dA = 99.727 * 0.127236 = 12.689.
    setFrequency(440.0);
    Node* node = waveguide(Bow{});
    render(node);
    EXPECT_EQ(node->state.i[DelayA], 12);
    EXPECT_EQ(node->state.i[DelayB], 87);
}

TEST_F(WaveguideTest, BowWaveReachesTheBridgeAfterLineADelay) {
    // From silence the bow writes V into line A every frame; the output is
    // that wave doubled once it has crossed dA = 12.689 frames: the first
    // frame gets the interpolated 1 - 0.689 share of it.
    Node* node = waveguide(Bow{});
    render(node);
    const double fraction = (44100.0 / 440.0 - 0.5) * 0.127236 - 12.0;
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(node->out[i].left, 0.0, 1e-15) << i;
    EXPECT_NEAR(node->out[12].left, 2.0 * (1.0 - fraction) * kV, 1e-4);
    for (int i = 13; i < kBlockFrames; ++i) EXPECT_NEAR(node->out[i].left, 2.0 * kV, 1e-6) << i;
    for (const Frame& f : node->out) EXPECT_EQ(f.left, f.right);
}

TEST_F(WaveguideTest, WaveReachesTheNutAfterLineBDelay) {
    // Detune chosen so that line B is 95.5 frames long: the wave written at
    // frame 0 reaches the nut in frame 95, the last frame of the sixth block,
    // with half its weight; one frame earlier the line still reads silence.
    const double length = 44100.0 / 440.0 - 0.5;
    const double p = 0.5 / 5.0 + 0.027236;
    Bow bow;
    bow.detune = static_cast<float>((95.5 / length - 1.0 + p) * 16.0);
    Node* node = waveguide(bow);
    for (int block = 0; block < 5; ++block) render(node);
    EXPECT_NEAR(node->state.f[Nut], 0.0, 1e-15);  // frame 79
    render(node);
    EXPECT_NEAR(node->state.f[Nut], -0.5 * kV, 1e-4);  // frame 95
}

TEST_F(WaveguideTest, BowTableSticksBelowAQuarterAndSlipsAbove) {
    // The first frame meets a silent string, so line A's first word is the
    // bow's output y = dv * g with dv = V * speed.
    struct Case {
        float pressure;
        float offset;
        double expected;
    };
    const double slipSlope5 = kV / std::pow(kV * 5.0 + 0.75, 4.0);                  // |dv * 5| > 0.25
    const double slipOffset = kV / std::pow((kV + 0.28125) * 1.0 + 0.75, 4.0);      // offset 1 -> 0.28125
    const double stickNegative = kV;  // (V - 0.28125 * 0.5) = -0.0134: sticks
    const Case cases[] = {
        {1.0f, 0.0f, kV},
        {0.0f, 0.0f, slipSlope5},
        {1.0f, 1.0f, slipOffset},
        {1.0f, -0.5f, stickNegative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pressure " << c.pressure << " offset " << c.offset);
        Bow bow;
        bow.pressure = c.pressure;
        bow.offset = c.offset;
        Node* node = waveguide(bow);
        render(node);
        EXPECT_NEAR(lineA(node)[0], c.expected, 1e-6);
    }
}

TEST_F(WaveguideTest, UnbowedStringStaysSilent) {
    Bow bow;
    bow.speed = 0.0f;
    Node* node = waveguide(bow);
    for (int block = 0; block < 200; ++block) {
        render(node);
        for (const Frame& f : node->out) ASSERT_LT(std::fabs(f.left), 1e-18f) << "block " << block;
    }
}

TEST_F(WaveguideTest, IndicesWrapAroundTheLines) {
    Bow bow;
    bow.speed = 0.0f;
    Node* node = waveguide(bow);
    // Write index 5 with a 12.689-frame delay reads 7 and 8 frames below 0,
    // that is from the top of the line.
    node->state.i[WriteA] = 5;
    lineA(node)[kDelayLineFrames - 7] = 1.0f;
    render(node);
    const double fraction = (44100.0 / 440.0 - 0.5) * 0.127236 - 12.0;
    EXPECT_NEAR(node->out[0].left, 2.0 * (1.0 - fraction), 1e-4);

    node->state.i[WriteA] = kDelayLineFrames - 2;
    node->state.i[WriteB] = kDelayLineFrames - 1;
    render(node);
    EXPECT_EQ(node->state.i[WriteA], 14);
    EXPECT_EQ(node->state.i[WriteB], 15);
}

// Blocks where no index wraps and both delays span two frames or more run
// two frames at a time; the others run frame by frame. A string whose lines
// start near their top takes the frame loop for the blocks where its indices
// wrap, while the same string starting mid-line runs two frames at a time
// throughout: bowed alike, the two must sound bit for bit the same.
TEST_F(WaveguideTest, StringSoundsTheSameWhereverItsLinesStart) {
    struct Case {
        const char* name;
        double hz;
        float position;
        float pressure;
        float detune;
        uint32_t startA;
        uint32_t startB;
    };
    const Case cases[] = {
        {"both lines wrap in the first block", 440.0, 0.5f, 0.55f, 0.0f, kDelayLineFrames - 5, kDelayLineFrames - 11},
        {"line A wraps later than line B", 196.0, 0.8f, 0.45f, 0.3f, kDelayLineFrames - 37, kDelayLineFrames - 16},
        {"line A two frames long", 440.0, 0.0f, 0.0f, -0.2f, kDelayLineFrames - 1, kDelayLineFrames - 23},
    };
    constexpr uint32_t kMidLine = kDelayLineFrames / 2;
    constexpr int kBlocks = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setFrequency(c.hz);
        Bow bow;
        bow.position = c.position;
        bow.pressure = c.pressure;
        bow.detune = c.detune;
        bow.offset = 0.1f;
        Node* nearTop = waveguide(bow);
        Node* midLine = waveguide(bow);
        nearTop->state.u[WriteA] = c.startA;
        nearTop->state.u[WriteB] = c.startB;
        midLine->state.u[WriteA] = kMidLine;
        midLine->state.u[WriteB] = kMidLine;
        for (int block = 0; block < kBlocks; ++block) {
            test::renderBlock(*nearTop, clock);
            test::renderBlock(*midLine, clock);
            clock += kBlockFrames;
            for (int i = 0; i < kBlockFrames; ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(nearTop->out[i].left), std::bit_cast<uint32_t>(midLine->out[i].left))
                    << "block " << block << " frame " << i;
                ASSERT_EQ(std::bit_cast<uint32_t>(nearTop->out[i].right), std::bit_cast<uint32_t>(midLine->out[i].right))
                    << "block " << block << " frame " << i;
            }
        }
        EXPECT_NE(midLine->out[0].left, 0.0f);  // the string sounds
    }
}

TEST_F(WaveguideTest, WildInputsKeepTheIndicesInsideTheLines) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float increments[] = {0.0f, -0.01f, 1e-30f, 1e30f, 2.0f, nan, inf};
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f, -7.0f};
    for (float increment : increments) {
        for (float v : values) {
            for (int which = 0; which < 5; ++which) {
                SCOPED_TRACE(testing::Message() << "increment " << increment << " input " << which << " = " << v);
                voice.increment = increment;
                Bow bow;
                float* fields[] = {&bow.position, &bow.pressure, &bow.speed, &bow.detune, &bow.offset};
                *fields[which] = v;
                Node* node = waveguide(bow);
                for (int block = 0; block < 3; ++block) render(node);
                EXPECT_LT(node->state.u[WriteA], kDelayLineFrames);
                EXPECT_LT(node->state.u[WriteB], kDelayLineFrames);
            }
        }
    }
}

}  // namespace
}  // namespace velmora
