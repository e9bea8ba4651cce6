// The Lfo: the twelve draws of its first block, free-running and tempo-synced
// rates, the wrap with its new targets, the glide of the wandering factors
// toward them, shapes and the stereo channel.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "modules/sources/lfo.h"
#include "support/test_support.h"

namespace velmora {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// At this tempo a synced rate of 0 advances exactly 1/64 cycle per block:
// 16 * 2583.984375 / 2,646,000 = 1/64.
constexpr float kSixtyFourBlockTempo = 2583.984375f;
constexpr double kSixtyFourth = 1.0 / 64.0;

class LfoTest : public ::testing::Test, protected test::SignalRig {
protected:
    LfoTest() : SignalRig(ModuleType::Lfo, LfoInputCount) {}
    void SetUp() override { fresh(); }
    // The engine and the node every test starts from, made afresh: each case
    // of a table calls it again, and the next call (or the fixture's
    // TearDown) shuts the previous engine down.
    void fresh() {
        test::resetEngineState();
        lfo = build();
        set(LfoInShape, 0.5f);
        set(LfoInAmplitude, 1.0f);
    }
    void TearDown() override { shutdownEngine(); }

    void setFlags(uint32_t bits) { setBits(LfoInFlags, bits); }
    // Tempo sync with rate 0 at the tempo that makes one cycle 64 blocks.
    void syncSixtyFourBlocks(uint32_t extraFlags) {
        gEngine.tempo = kSixtyFourBlockTempo;
        setFlags(LfoTempoSync | extraFlags);
        set(LfoInRate, 0.0f);
    }
    void render() {
        test::renderBlock(*lfo, clock);
        clock += kBlockFrames;
    }
    float left() const { return lfo->out[0].left; }
    float right() const { return lfo->out[0].right; }
    float phase(int c = 0) const { return lfo->state.f[LfoPhase + c]; }

    Node* lfo = nullptr;
    int32_t clock = 16;
};

// Rate factor 1 + a r / 2 and amplitude factor (1 - b) + b (1 + r) / 2, from
// the draws in order rate, amplitude, random value.
float rateTarget(double a, float r) { return static_cast<float>(1.0 + a * r / 2.0); }
float ampTarget(double b, float r) { return static_cast<float>((1.0 - b) + b * (1.0 + r) / 2.0); }

TEST_F(LfoTest, FirstBlockDrawsTwiceForEachChannelEvenInMono) {
    constexpr double a = 0.5;
    constexpr double b = 0.25;
    setFlags(0);  // mono sine, free-running at rate 0: the phase never moves
    set(LfoInRate, 0.0f);
    set(LfoInRateWander, a);
    set(LfoInAmpWander, b);
    const std::vector<float> d = test::upcomingDraws(13);
    render();
    const StateWords& s = lfo->state;
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const int first = 6 * c;  // left: draws 0-5, right: draws 6-11
        EXPECT_FLOAT_EQ(s.f[LfoRatePrevious + c], rateTarget(a, d[first]));
        EXPECT_FLOAT_EQ(s.f[LfoAmpPrevious + c], ampTarget(b, d[first + 1]));
        EXPECT_EQ(s.f[LfoRandomPrevious + c], d[first + 2]);
        EXPECT_FLOAT_EQ(s.f[LfoRateCurrent + c], rateTarget(a, d[first + 3]));
        EXPECT_FLOAT_EQ(s.f[LfoAmpCurrent + c], ampTarget(b, d[first + 4]));
        EXPECT_EQ(s.f[LfoRandomCurrent + c], d[first + 5]);
    }
    EXPECT_EQ(test::upcomingDraws(1)[0], d[12]);
    render();
    render();
    EXPECT_EQ(test::upcomingDraws(1)[0], d[12]) << "no draws without a wrap";
}

TEST_F(LfoTest, AdvancePerBlockFromRateAndTempo) {
    struct Case {
        uint32_t flags;
        float rate;
        float tempo;
        double cyclesPerSecond;
    };
    const double fiveTwelfthsUp = std::pow(2.0, 12.0 / 12.0);
    const Case cases[] = {
        {0, 0.5f, 128.0f, std::pow(32.0 / 15.0 * 0.5, 5.0)},   // about 1.38 Hz
        {0, 1.0f, 128.0f, std::pow(32.0 / 15.0, 5.0)},         // about 44.2 Hz
        {0, 0.0f, 128.0f, 0.0},                                // stands still
        {LfoTempoSync, 0.0f, 128.0f, 128.0 / 60.0},            // one cycle per beat
        {LfoTempoSync, 12.0f / 128.0f, 128.0f, fiveTwelfthsUp * 128.0 / 60.0},  // an octave: two per beat
        {LfoTempoSync, -12.0f / 128.0f, 90.0f, 0.5 * 90.0 / 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << " " << c.rate << " " << c.tempo);
        fresh();
        gEngine.tempo = c.tempo;
        setFlags(c.flags);
        set(LfoInRate, c.rate);
        render();
        const double expected = 16.0 * c.cyclesPerSecond / 44100.0;
        EXPECT_NEAR(lfo->state.f[LfoAdvance], expected, expected * 1e-6);
        EXPECT_EQ(lfo->state.f[LfoAdvance + 1], lfo->state.f[LfoAdvance]);
    }
}

// The advance follows everything it is computed from between blocks: after
// each change it has the bits a fresh Lfo computes for the new values, in the
// render's downward rounding and to nearest. The sync bit counts even where
// the tempo is 0, whose bits are those of a free-running Lfo's tempo key.
TEST_F(LfoTest, AdvanceFollowsRateTempoSyncAndRoundingBetweenBlocks) {
    setFlags(0);
    set(LfoInRate, 0.4f);
    render();
    bool downward = true;
    const std::function<void()> changes[] = {
        [&] {},
        [&] { set(LfoInRate, 0.45f); },
        [&] { downward = false; },
        [&] { downward = true; },
        [&] { setFlags(LfoTempoSync); },
        [&] { gEngine.tempo = 97.0f; },
        [&] { set(LfoInRate, -0.25f); },
        [&] { downward = false; },
        [&] { downward = true; gEngine.tempo = 0.0f; },
        [&] { setFlags(0); },
        [&] { setFlags(LfoTempoSync); },
        [&] { set(LfoInRate, -0.0f); setFlags(0); },
        [&] { set(LfoInRate, 0.0f); },
    };
    int step = 0;
    for (const auto& change : changes) {
        change();
        test::NodeArena freshArena;
        Node* fresh = freshArena.make(ModuleType::Lfo, in);
        for (Node* n : {lfo, fresh}) test::renderBlock(*n, clock, downward);
        clock += kBlockFrames;
        EXPECT_EQ(std::bit_cast<uint32_t>(lfo->state.f[LfoAdvance]), std::bit_cast<uint32_t>(fresh->state.f[LfoAdvance]))
            << "change " << step;
        EXPECT_EQ(lfo->state.u[LfoAdvance + 1], lfo->state.u[LfoAdvance]) << "change " << step;
        ++step;
    }
}

// The shape is taken at the phase before the block's advance; the phase
// wraps only once it is above 1.0, and each wrap draws three new values.
TEST_F(LfoTest, WrapsAboveOneAndDrawsNewTargets) {
    syncSixtyFourBlocks(LfoTriangle | LfoUnipolarUp);  // 2p for p <= 1/2: shows the phase
    set(LfoInShape, 0.5f);
    const std::vector<float> d = test::upcomingDraws(16);
    for (int k = 0; k < 64; ++k) {
        render();
        const double p = k * kSixtyFourth;
        const double expected = p <= 0.5 ? 2.0 * p : 2.0 * (1.0 - p);
        ASSERT_NEAR(left(), expected, 1e-6) << k;
    }
    // 64/64 is not above 1.0: the phase stands at exactly 1.0 for a block.
    EXPECT_EQ(phase(), 1.0f);
    EXPECT_EQ(test::upcomingDraws(1)[0], d[12]);
    render();
    EXPECT_EQ(left(), 0.0f);  // frac(1.0) = 0
    EXPECT_EQ(phase(), static_cast<float>(kSixtyFourth));
    EXPECT_EQ(test::upcomingDraws(1)[0], d[15]);
    EXPECT_EQ(lfo->state.f[LfoRandomCurrent], d[14]);
    EXPECT_EQ(lfo->state.f[LfoRandomPrevious], d[5]);
}

TEST_F(LfoTest, StereoChannelsWrapAndDrawLeftFirst) {
    syncSixtyFourBlocks(LfoStereo | LfoTriangle);
    set(LfoInShape, 0.5f, 0.25f);
    set(LfoInOffset, 0.0f, 0.25f);
    set(LfoInAmplitude, 1.0f, 0.5f);
    const std::vector<float> d = test::upcomingDraws(19);
    render();
    EXPECT_EQ(left(), -1.0f);          // S(0, 0.5)
    EXPECT_EQ(right(), 0.5f * 1.0f);   // S(0.25, 0.25) = 1, amplitude 0.5
    for (int k = 1; k <= 64; ++k) render();
    EXPECT_EQ(lfo->state.f[LfoRandomCurrent], d[14]);
    EXPECT_EQ(lfo->state.f[LfoRandomCurrent + 1], d[17]);
    EXPECT_EQ(test::upcomingDraws(1)[0], d[18]);

    // Without the stereo bit the right values are ignored.
    fresh();
    syncSixtyFourBlocks(LfoTriangle);
    set(LfoInShape, 0.5f, 0.25f);
    set(LfoInOffset, 0.0f, 0.25f);
    set(LfoInAmplitude, 1.0f, 0.5f);
    render();
    EXPECT_EQ(right(), left());
    EXPECT_EQ(left(), -1.0f);
}

TEST_F(LfoTest, ShapesAtAPhase) {
    struct Case {
        uint32_t flags;
        float shape;
        float offset;  // the phase, since the first block's phase is 0
        double expected;
    };
    const Case cases[] = {
        {LfoTriangle | LfoUnipolarUp, 0.5f, 0.0f, 0.0},
        {LfoTriangle | LfoUnipolarUp, 0.5f, 0.25f, 0.5},
        {LfoTriangle | LfoUnipolarUp, 0.5f, 0.5f, 1.0},
        {LfoTriangle | LfoUnipolarUp, 0.5f, 1.75f, 0.5},   // offsets wrap
        {LfoTriangle | LfoUnipolarUp, 0.5f, -0.25f, 0.5},
        {LfoTriangle | LfoUnipolarDown, 0.5f, 0.0f, -1.0},
        {LfoTriangle | LfoUnipolarDown, 0.5f, 0.5f, 0.0},
        {LfoTriangle | LfoUnipolarUp | LfoUnipolarDown, 0.5f, 0.25f, -0.25},  // up, then down
        {LfoTriangle | LfoPulse, 0.2f, 0.1f, 0.0},         // triangle wins: 2 * 0.1 / 0.2 - 1
        {LfoPulse, 0.3f, 0.3f, 1.0},                       // +1 up to and including w
        {LfoPulse, 0.3f, 0.3125f, -1.0},
        {0, 0.5f, 0.25f, 1.0},                             // sine
        {0, 0.5f, 0.125f, std::sin(kTwoPi * 0.125)},
        {0, 0.5f, 0.75f, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << " w " << c.shape << " p " << c.offset);
        fresh();
        setFlags(c.flags);
        set(LfoInShape, c.shape);
        set(LfoInOffset, c.offset);
        render();
        EXPECT_NEAR(left(), c.expected, 1e-6);
    }
}

// Both random shapes read the targets drawn at the wraps: sample-and-hold
// changes only in the block after a wrap; the smoothed one glides.
TEST_F(LfoTest, RandomShapesFollowTheTargets) {
    syncSixtyFourBlocks(LfoSampleHold);
    const std::vector<float> d = test::upcomingDraws(24);
    std::vector<float> held;
    for (int k = 0; k < 130; ++k) {
        render();
        held.push_back(left());
    }
    // Wraps in blocks 64 and 128 (the phase is exactly 1.0 after 63 and 127).
    for (int k = 0; k < 130; ++k) {
        const float expected = k <= 64 ? d[5] : k <= 128 ? d[14] : d[17];
        EXPECT_EQ(held[k], expected) << k;
    }

    fresh();
    syncSixtyFourBlocks(LfoSmoothRandom);
    // The stored phase, 1.0 included (blocks 64 and 128), is the glide's
    // position, so the output arrives at each target before the wrap.
    for (int k = 0; k <= 128; ++k) {
        render();
        const double p = (k <= 64 ? k : k - 64) * kSixtyFourth;
        const double from = k <= 64 ? d[2] : d[5];
        const double to = k <= 64 ? d[5] : d[14];
        ASSERT_NEAR(left(), from + (to - from) * p, 1e-6) << k;
    }
}

// With wander the rate and amplitude factors glide from one target to the
// next: no jump at a wrap, but movement over the cycles.
TEST_F(LfoTest, WanderingFactorsGlideAcrossWraps) {
    syncSixtyFourBlocks(LfoPulse);
    set(LfoInShape, 1.0f);  // a pulse that is always +1: the output is the amplitude factor
    set(LfoInRateWander, 0.5f);
    set(LfoInAmpWander, 0.5f);
    std::vector<double> gain;
    std::vector<double> advance;
    int wraps = 0;
    for (int k = 0; k < 2000; ++k) {
        const double before = phase();
        render();
        gain.push_back(left());
        double moved = phase() - before;
        if (moved < 0) {
            moved += 1.0;
            ++wraps;
        }
        advance.push_back(moved);
    }
    EXPECT_GT(wraps, 20);
    double lowGain = 1.0, highGain = 0.0, lowRate = 1.0, highRate = 0.0;
    for (size_t k = 1; k < gain.size(); ++k) {
        ASSERT_GE(gain[k], 0.5);
        ASSERT_LE(gain[k], 1.0);
        // Factor targets at most 0.5 apart, one cycle of at least 51 blocks.
        ASSERT_LT(std::fabs(gain[k] - gain[k - 1]), 0.011) << k;
        ASSERT_LT(std::fabs(advance[k] - advance[k - 1]), 3e-4) << k;
        lowGain = std::min(lowGain, gain[k]);
        highGain = std::max(highGain, gain[k]);
        lowRate = std::min(lowRate, advance[k] / kSixtyFourth);
        highRate = std::max(highRate, advance[k] / kSixtyFourth);
    }
    EXPECT_LT(lowGain, 0.65);
    EXPECT_GT(highGain, 0.9);
    EXPECT_LT(lowRate, 0.85);
    EXPECT_GT(highRate, 1.15);
    EXPECT_GE(lowRate, 0.75 - 1e-6);
    EXPECT_LE(highRate, 1.25 + 1e-6);
}

// How many values the generator has handed out since it stood at `from`
// (up to `limit`; limit + 1 means more).
int drawsSince(uint32_t from, int limit) {
    for (int n = 0; n <= limit; ++n, from *= 16807u) {
        if (from == gEngine.randomSeed) return n;
    }
    return limit + 1;
}

// Non-finite rates, offsets and shape values read the sine table inside its
// bounds (the sanitizer build checks), and a block draws at most six values
// (one wrap per channel).
TEST_F(LfoTest, HostileInputsStayInsideTheTable) {
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f, -1.0f};
    for (uint32_t flags : {0x0u, 0x80u, 0xc0u, 0x88u, 0x81u}) {
        for (float bad : hostile) {
            for (int k = LfoInRate; k < LfoInputCount; ++k) {
                fresh();
                setFlags(flags);
                set(k, bad);
                render();
                const uint32_t seed = gEngine.randomSeed;
                render();
                EXPECT_LE(drawsSince(seed, 6), 6) << flags << " " << bad << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
