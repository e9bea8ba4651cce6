// The Noise source: colours, the bounded brown walk and the order in which
// left and right draw from the engine's one generator.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/sources/noise.h"
#include "support/test_support.h"

namespace velmora {
namespace {

constexpr int32_t kFirstClock = 16;

class NoiseTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetEngineState();
        colour = arena.signal();
        amplitude = arena.signal();
        noise = arena.wire(ModuleType::Noise, {{NoiseInColour, colour}, {NoiseInAmplitude, amplitude}});
    }
    void TearDown() override { shutdownEngine(); }
    void setInputs(float m, float a) {
        for (Frame& f : colour->out) f = {m, 0.25f};  // right values are never read
        for (Frame& f : amplitude->out) f = {a, 3.0f};
    }

    test::NodeArena arena;
    Node* colour = nullptr;
    Node* amplitude = nullptr;
    Node* noise = nullptr;
};

// Frame 0 from a fresh node, derived by hand: the pink filter from zero
// state gives b0 + b1 + b2 = (0.0990460 + 0.2965164 + 1.0526913) w, and pink
// = 0.2 (that + 0.1848 w) = 0.30661074 w; the walk's first step from 0 is
// always accepted, so brown = r / 16 with r the frame's second draw.
TEST_F(NoiseTest, ColourCrossfadesWhitePinkAndBrown) {
    struct Case {
        float colour;
        int drawsPerFrame;
        double whiteWeight, pinkWeight, brownWeight;
    };
    constexpr double kPinkOfWhite = 0.2 * (0.0990460 + 0.2965164 + 1.0526913 + 0.1848);
    const Case cases[] = {
        {0.0f, 1, 1.0, 0.0, 0.0},  {0.25f, 1, 0.5, 0.5, 0.0},  {0.5f, 2, 0.0, 1.0, 0.0},
        {0.75f, 2, 0.0, 0.5, 0.5}, {1.0f, 2, 0.0, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        noise = arena.wire(ModuleType::Noise, {{NoiseInColour, colour}, {NoiseInAmplitude, amplitude}});
        setInputs(c.colour, 0.5f);
        const std::vector<float> draws = test::upcomingDraws(64);
        test::renderBlock(*noise, kFirstClock);
        const double w = draws[0];
        const double brown = c.drawsPerFrame == 2 ? draws[1] / 16.0 : 0.0;
        const double expected =
            (c.whiteWeight * w + c.pinkWeight * kPinkOfWhite * w + c.brownWeight * brown) * 0.5;
        EXPECT_NEAR(noise->out[0].left, expected, 1e-7);
        EXPECT_EQ(noise->out[0].right, noise->out[0].left);
        EXPECT_EQ(noise->state.f[NoiseWhite], draws[15 * c.drawsPerFrame]);  // the last frame's
        // Every frame draws one white value, plus one walk step from 0.5 on
        // (only steps that would leave [-1, 1] need more, none near 0).
        EXPECT_EQ(test::upcomingDraws(1)[0], draws[16 * c.drawsPerFrame]);
        if (c.colour == 0.0f) {
            EXPECT_EQ(noise->state.f[NoisePinkB0], 0.0f) << "white noise leaves the pink filter alone";
            EXPECT_EQ(noise->state.f[NoisePink], 0.0f);
        }
    }
}

TEST_F(NoiseTest, NegativeZeroColourStillRunsThePinkFilter) {
    setInputs(-0.0f, 1.0f);
    const std::vector<float> draws = test::upcomingDraws(1);
    test::renderBlock(*noise, kFirstClock);
    EXPECT_EQ(noise->out[0].left, draws[0]);  // still white: 2m = -0 < 1 and its weight is 0
    EXPECT_NE(noise->state.f[NoisePinkB0], 0.0f);
    EXPECT_NE(noise->state.f[NoisePink], 0.0f);
}

TEST_F(NoiseTest, BrownWalkNeverLeavesTheUnitRange) {
    setInputs(1.0f, 1.0f);
    int32_t clock = kFirstClock;
    float lowest = 0.0f;
    float highest = 0.0f;
    for (int block = 0; block < 20000; ++block, clock += 16) {
        test::renderBlock(*noise, clock);
        for (const Frame& f : noise->out) {
            ASSERT_LE(std::fabs(f.left), 1.0f);
            lowest = std::min(lowest, f.left);
            highest = std::max(highest, f.left);
        }
    }
    // Long enough for the walk to have pressed against the limits, so the
    // retry path has run.
    EXPECT_LT(lowest, -0.9f);
    EXPECT_GT(highest, 0.9f);
}

// In a stereo frame the left channel draws everything it needs before the
// right one draws anything; a mono frame leaves the right words untouched.
TEST_F(NoiseTest, StereoFramesDrawLeftThenRight) {
    setInputs(1.0f, 1.0f);
    const float amplitudes[kBlockFrames] = {-0.5f, 1.0f, -0.0f, 2.0f, -1.0f, -1.0f, 1.0f, 1.0f,
                                            -2.0f, 1.0f, 1.0f,  1.0f, 1.0f,  1.0f,  1.0f, -0.25f};
    for (int i = 0; i < kBlockFrames; ++i) amplitude->out[i].left = amplitudes[i];
    const std::vector<float> draws = test::upcomingDraws(128);
    test::renderBlock(*noise, kFirstClock);

    // Brown only (m = 1): each channel takes a white draw and a walk step;
    // none of these first walks comes near the limits.
    DownwardRounding rounding;  // as the render computes
    size_t next = 0;
    double brown[2] = {0.0, 0.0};
    for (int i = 0; i < kBlockFrames; ++i) {
        SCOPED_TRACE(i);
        const double a = amplitudes[i];
        const bool stereo = std::signbit(amplitudes[i]);
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            next += 1;  // white value
            brown[c] = static_cast<float>(brown[c] + draws[next++] / 16.0);
        }
        EXPECT_FLOAT_EQ(noise->out[i].left, static_cast<float>(brown[0] * a));
        EXPECT_FLOAT_EQ(noise->out[i].right, static_cast<float>((stereo ? brown[1] : brown[0]) * a));
    }
    EXPECT_EQ(test::upcomingDraws(1)[0], draws[next]);
    EXPECT_FLOAT_EQ(noise->state.f[NoiseBrown + 1], static_cast<float>(brown[1]));
    // -0.0 made frame 2 a stereo frame of silence.
    EXPECT_EQ(noise->out[2].left, 0.0f);
    EXPECT_EQ(noise->out[2].right, 0.0f);
}

TEST_F(NoiseTest, WhiteStereoChannelsAreIndependentDraws) {
    setInputs(0.0f, -0.5f);
    const std::vector<float> draws = test::upcomingDraws(32);
    test::renderBlock(*noise, kFirstClock);
    for (int i = 0; i < kBlockFrames; ++i) {
        EXPECT_EQ(noise->out[i].left, static_cast<float>(draws[2 * i] * -0.5)) << i;
        EXPECT_EQ(noise->out[i].right, static_cast<float>(draws[2 * i + 1] * -0.5)) << i;
    }
}

TEST_F(NoiseTest, RendersOncePerBlock) {
    setInputs(0.0f, 1.0f);
    const std::vector<float> draws = test::upcomingDraws(17);
    test::renderBlock(*noise, kFirstClock);
    test::renderBlock(*noise, kFirstClock);
    EXPECT_EQ(test::upcomingDraws(1)[0], draws[16]);
}

// The wide paths (white mono blocks drawn four to a register, every other
// block on a copy of the seed) against the plain one, which calls the
// engine's generator for every value: two nodes fed the same frames render
// each block from the same seed, one on each path, in both rounding modes;
// the output, every state word and the seed after the block must agree to
// the bit. The amplitudes cover zeros, subnormals and huge values; the
// colours white, -0.0, pink, brown, NaN and changes within a block; the
// starting words a pink value that is infinite and a walk at its limit.
TEST_F(NoiseTest, WidePathsGiveThePlainBitsAndDraws) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float (*colour)(int frame);
        float (*amplitude)(int frame);
        float pink;   // the starting pink words
        float brown;  // the starting walk
    };
    const Case cases[] = {
        {"white", [](int) { return 0.0f; }, [](int) { return 0.5f; }, 0.0f, 0.0f},
        {"white, amplitudes of every size",
         [](int) { return 0.0f; },
         [](int i) {
             const float a[] = {0.0f, 1e-40f, 3e38f, 1.0f, 0.3f, 7.5f, 1e-30f, 0.0f};
             return a[i % 8];
         },
         0.25f, 0.0f},
        {"white over an infinite pink value", [](int) { return 0.0f; }, [](int) { return 1.0f; }, kInf, 0.0f},
        {"white, one stereo frame", [](int) { return 0.0f; }, [](int i) { return i == 9 ? -0.5f : 0.5f; }, 0.0f, 0.0f},
        {"white, stereo by -0.0", [](int) { return 0.0f; }, [](int i) { return i == 0 ? -0.0f : 0.5f; }, 0.0f, 0.0f},
        {"white but for one frame", [](int i) { return i == 15 ? 0.25f : 0.0f; }, [](int) { return 0.5f; }, 0.0f, 0.0f},
        {"colour -0.0", [](int) { return -0.0f; }, [](int) { return 0.5f; }, 0.0f, 0.0f},
        {"pink, stereo", [](int) { return 0.5f; }, [](int) { return -0.5f; }, 0.0f, 0.0f},
        {"brown at the walk's limit", [](int) { return 1.0f; }, [](int) { return 0.5f; }, 0.0f, 0.999f},
        {"between pink and brown, stereo", [](int) { return 0.75f; }, [](int i) { return i % 3 == 0 ? -1.0f : 1.0f; },
         0.1f, -0.999f},
        {"colours changing in the block", [](int i) { return i % 2 == 0 ? 0.0f : 0.75f; }, [](int) { return 0.5f; },
         0.0f, 0.0f},
        {"colour NaN", [](int) { return kNaN; }, [](int) { return 0.5f; }, 0.0f, 0.0f},
    };
    constexpr int kBlocks = 40;
    for (const Case& c : cases) {
        for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
            SCOPED_TRACE(std::string(c.name) + (mode == FE_DOWNWARD ? ", downward" : ", to nearest"));
            Node* plain = arena.wire(ModuleType::Noise, {{NoiseInColour, colour}, {NoiseInAmplitude, amplitude}});
            Node* wide = arena.wire(ModuleType::Noise, {{NoiseInColour, colour}, {NoiseInAmplitude, amplitude}});
            for (Node* node : {plain, wide}) {
                node->state.f[NoisePink] = node->state.f[NoisePink + 1] = c.pink;
                node->state.f[NoiseBrown] = node->state.f[NoiseBrown + 1] = c.brown;
            }
            for (int i = 0; i < kBlockFrames; ++i) {
                colour->out[i] = {c.colour(i), 0.0f};
                amplitude->out[i] = {c.amplitude(i), 0.0f};
            }
            gEngine.randomSeed = 12345u;
            int32_t clock = kFirstClock;
            for (int block = 0; block < kBlocks; ++block, clock += kBlockFrames) {
                const uint32_t seed = gEngine.randomSeed;
                const int saved = std::fegetround();
                std::fesetround(mode);
                allowWideVectors(false);
                plain->process(*plain, clock);
                const uint32_t plainSeed = gEngine.randomSeed;
                gEngine.randomSeed = seed;
                allowWideVectors(true);
                wide->process(*wide, clock);
                std::fesetround(saved);
                ASSERT_EQ(gEngine.randomSeed, plainSeed) << "block " << block;
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint64_t>(plain->out[i]), std::bit_cast<uint64_t>(wide->out[i]))
                        << "block " << block << " frame " << i;
                }
                ASSERT_EQ(std::memcmp(&plain->state, &wide->state, sizeof(plain->state)), 0) << "block " << block;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
