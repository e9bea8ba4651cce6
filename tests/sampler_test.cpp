// The Sampler: speed from the key, forward and backward play, both loop modes,
// the empty slot, and reads that stay inside the sample whatever the inputs.
#include "modules/sources/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "player/sample_bank.h"
#include "support/test_support.h"

namespace velmora {
namespace {

constexpr int kSlot = 5;
constexpr uint32_t kBackward = kSamplerAlternate;
constexpr uint32_t kLoop = kSamplerLoop;
constexpr uint32_t kBackAndForth = kSamplerAlternate | kSamplerLoop;

// Frame k of a test sample is 3k - 1500: distinct, so an output names the
// frame it came from.
int16_t frameValue(int k) { return static_cast<int16_t>(3 * k - 1500); }

class SamplerTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetEngineState(&voice); }
    void TearDown() override { clearSampleBank(); }

    void makeSample(int frameCount) {
        clearSampleBank();
        auto* slot = static_cast<SampleSlot*>(std::calloc(1, sizeof(SampleSlot)));
        slot->frameCount = frameCount;
        slot->frames = static_cast<int16_t*>(std::calloc(static_cast<size_t>(frameCount), sizeof(int16_t)));
        for (int k = 0; k < frameCount; ++k) slot->frames[k] = frameValue(k);
        gSampleBank[kSlot] = slot;
    }

    void setKey(int key) { voice.keyValue = static_cast<float>(key) / 128.0f; }

    Node* sampler(uint32_t mode, float coarse, float fine, float loopStart = 0.0f, float loopEnd = 0.0f,
                  float amplitude = 1.0f) {
        return sampler(mode, coarse, fine, loopStart, loopEnd, arena.constant(amplitude));
    }
    Node* sampler(uint32_t mode, float coarse, float fine, float loopStart, float loopEnd, Node* amplitude) {
        return arena.wire(ModuleType::Sampler, {{SamplerInFlags, arena.flags(kSlot | mode)},
                                                {SamplerInCoarse, arena.constant(coarse)},
                                                {SamplerInFine, arena.constant(fine)},
                                                {SamplerInLoopStart, arena.constant(loopStart)},
                                                {SamplerInLoopEnd, arena.constant(loopEnd)},
                                                {SamplerInAmplitude, amplitude}});
    }

    // Renders whole blocks and returns, frame by frame, the index of the
    // sample frame each output came from (amplitude 1).
    std::vector<int> playedFrames(Node* node, int frames) {
        std::vector<int> played;
        for (int block = 0; static_cast<int>(played.size()) < frames; ++block) {
            test::renderBlock(*node, clock);
            clock += kBlockFrames;
            for (const Frame& f : node->out) {
                EXPECT_EQ(f.left, f.right);
                const double value = f.left * 32768.0;
                const int k = static_cast<int>(std::lround((value + 1500.0) / 3.0));
                EXPECT_EQ(value, frameValue(k)) << "output " << f.left << " is no sample frame";
                played.push_back(k);
            }
        }
        played.resize(static_cast<size_t>(frames));
        return played;
    }

    Voice voice{};
    test::NodeArena arena;
    int32_t clock = 16;
};

// Coarse 21/128 with key 48 puts the sample at its stored speed (48 + 21 = 69).
constexpr float kCoarse21 = 21.0f / 128.0f;

TEST_F(SamplerTest, ForwardSpeedFollowsKeyCoarseAndFine) {
    makeSample(40);
    const auto sequence = [](auto indexOf) {
        std::vector<int> v;
        for (int i = 0; i < 48; ++i) v.push_back(std::min(indexOf(i), 39));  // holds the last frame
        return v;
    };
    const std::vector<int> stored = sequence([](int i) { return i; });
    // Rate 2^(12 k) with k a hair under 1/12 is the float just below 2, so
    // positions stay just under 2i: frames 0, 1, 3, 5, ...
    const std::vector<int> octaveUp = sequence([](int i) { return i == 0 ? 0 : 2 * i - 1; });
    // An octave down the rate rounds to exactly 0.5: every frame twice.
    const std::vector<int> octaveDown = sequence([](int i) { return i / 2; });
    struct Case {
        int key;
        float coarse;
        float fine;
        const std::vector<int>& expected;
    };
    const Case cases[] = {
        {48, kCoarse21, 0.0f, stored},   {60, 0.0f, 9.0f, stored},      {69, 0.0f, 0.0f, stored},
        {60, kCoarse21, 0.0f, octaveUp}, {36, kCoarse21, 0.0f, octaveDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " coarse " << c.coarse << " fine " << c.fine);
        setKey(c.key);
        Node* node = sampler(0, c.coarse, c.fine);
        EXPECT_EQ(playedFrames(node, 48), c.expected);
    }
    setKey(60);
    Node* node = sampler(0, kCoarse21, 0.0f);
    playedFrames(node, 16);
    EXPECT_LT(node->state.f[1], 2.0f);
    EXPECT_GT(node->state.f[1], 1.9999f);
}

TEST_F(SamplerTest, AmplitudeIsReadEveryFrame) {
    makeSample(40);
    setKey(48);
    Node* amplitude = arena.signal();
    for (int i = 0; i < kBlockFrames; ++i) amplitude->out[i] = {(i + 1) / 16.0f, 0.0f};
    Node* node = sampler(0, kCoarse21, 0.0f, 0.0f, 0.0f, amplitude);
    // Blocks inside the sample, across its end, and wholly past it, where
    // the last frame is held.
    for (int block = 0; block < 4; ++block, clock += kBlockFrames) {
        test::renderBlock(*node, clock);
        for (int i = 0; i < kBlockFrames; ++i) {
            // frameValue(k) / 32768 * (i + 1) / 16, exact in a float
            const int k = std::min(block * kBlockFrames + i, 39);
            EXPECT_EQ(node->out[i].left, frameValue(k) * (i + 1) / 524288.0f) << block << " " << i;
        }
    }
}

TEST_F(SamplerTest, BackwardStartsAtTheEndAndHoldsTheFirstFrame) {
    makeSample(20);
    setKey(48);
    // Position 20 reads the clamped last frame, then 19, 18, ... 0, then holds
    // 0, over a block that crosses the start and one wholly before it.
    std::vector<int> expected = {19};
    for (int k = 19; k >= 0; --k) expected.push_back(k);
    expected.resize(48, 0);
    EXPECT_EQ(playedFrames(sampler(kBackward, kCoarse21, 0.0f), 48), expected);
}

TEST_F(SamplerTest, ForwardLoopJumpsBackToTheLoopStart) {
    makeSample(1000);
    setKey(48);
    std::vector<int> expected;
    for (int i = 0; i < 1600; ++i) expected.push_back(i < 750 ? i : 250 + (i - 750) % 500);
    EXPECT_EQ(playedFrames(sampler(kLoop, kCoarse21, 0.0f, 0.25f, 0.75f), 1600), expected);
}

TEST_F(SamplerTest, ForwardLoopDropsTheFractionAtTheJump) {
    makeSample(100);
    setKey(34);  // rate 2^(-14/12): 0.445 frames per output frame
    Node* node = sampler(kLoop, kCoarse21, 0.0f, 0.1f, 0.2f);
    const std::vector<int> played = playedFrames(node, 160);
    // The first frame at 20 jumps to 10 exactly; from there positions are
    // 10 + m * rate again, so the stretch after every jump repeats the first
    // one from frame 10 on.
    size_t jump = 0;
    while (played[jump] < 19) ++jump;
    while (played[jump] == 19) ++jump;
    ASSERT_EQ(played[jump], 10);
    size_t next = jump + 1;
    while (!(played[next] == 10 && played[next - 1] == 19)) ++next;
    const size_t period = next - jump;
    for (size_t i = jump; i + period < played.size(); ++i) EXPECT_EQ(played[i + period], played[i]) << i;
}

TEST_F(SamplerTest, LoopEndNotAboveStartHoldsTheLoopStart) {
    makeSample(100);
    setKey(48);
    std::vector<int> expected;
    for (int i = 0; i < 96; ++i) expected.push_back(std::min(i, 50));
    EXPECT_EQ(playedFrames(sampler(kLoop, kCoarse21, 0.0f, 0.5f, 0.25f), 96), expected);
}

TEST_F(SamplerTest, BackAndForthTurnsOutsideTheLoop) {
    makeSample(100);
    setKey(48);
    // Loop 25..50: the loop arms at 25; the direction turns in the frame whose
    // position first lies outside, so 51 and 24 are still played.
    std::vector<int> expected;
    for (int k = 0; k <= 51; ++k) expected.push_back(k);
    for (int round = 0; round < 4; ++round) {
        for (int k = 50; k >= 24; --k) expected.push_back(k);
        for (int k = 25; k <= 51; ++k) expected.push_back(k);
    }
    const int frames = static_cast<int>(expected.size());
    EXPECT_EQ(playedFrames(sampler(kBackAndForth, kCoarse21, 0.0f, 0.25f, 0.5f), frames), expected);
}

TEST_F(SamplerTest, EmptySlotLeavesTheBlockAndPosition) {
    setKey(48);
    Node* node = sampler(0, kCoarse21, 0.0f);
    for (Frame& f : node->out) f = {0.25f, -0.25f};
    test::renderBlock(*node, clock);
    for (const Frame& f : node->out) {
        EXPECT_EQ(f.left, 0.25f);
        EXPECT_EQ(f.right, -0.25f);
    }
    EXPECT_EQ(node->state.f[0], 0.0f);
    EXPECT_EQ(node->state.f[2], 0.0f);
}

TEST_F(SamplerTest, SampleOfOneFramePlaysItInEveryMode) {
    makeSample(1);
    setKey(48);
    for (uint32_t mode : {0u, kBackward, kLoop, kBackAndForth}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(playedFrames(sampler(mode, kCoarse21, 0.0f, 0.25f, 0.75f), 48), std::vector<int>(48, 0));
    }
}

TEST_F(SamplerTest, WildInputsStillReadFramesOfTheSample) {
    makeSample(10);
    setKey(48);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f, 3.5f, -2.0f};
    for (uint32_t mode : {0u, kBackward, kLoop, kBackAndForth}) {
        for (float v : values) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " value " << v);
            for (const std::vector<float>& in : {std::vector<float>{v, 0.0f, 0.25f, 0.75f},
                                                 std::vector<float>{kCoarse21, v, 0.25f, 0.75f},
                                                 std::vector<float>{kCoarse21, 0.0f, v, 0.75f},
                                                 std::vector<float>{kCoarse21, 0.0f, 0.25f, v},
                                                 std::vector<float>{kCoarse21, 0.0f, v, -v}}) {
                const std::vector<int> played = playedFrames(sampler(mode, in[0], in[1], in[2], in[3]), 64);
                for (int k : played) ASSERT_TRUE(k >= 0 && k < 10) << k;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
