// Reverb: first arrivals of an impulse on each side, the dry path through the
// output high-pass, the width switch, the feed and room controls, and memory
// safety under hostile control values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/wide_vectors.h"
#include "modules/processors/reverb.h"
#include "support/guarded_memory.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using test::GuardedMemory;
using test::NodeArena;
using test::renderBlock;

constexpr double kAllPassGain = 0.6179999709129333;  // 0.618 as a float
constexpr int kLeftFirstComb = 1116;
constexpr int kRightFirstComb = 1139;
constexpr int kReverbFloats = 25450;  // all 24 lines end to end
constexpr float kSilence = 1e-15f;    // the denormal guards' level

struct Controls {
    float gain = 1.0f;
    float room = 0.5f;
    float damping = 0.0f;
    float dry = 0.0f;
    float wet = 1.0f;
    float width = 1.0f;
};

class ReverbTest : public ::testing::Test {
protected:
    Node* reverb(const Controls& c) {
        return arena_.wire(ModuleType::Reverb, {{ReverbInSignal, source_},
                                                {ReverbInGain, arena_.constant(c.gain)},
                                                {ReverbInSize, arena_.constant(c.room)},
                                                {ReverbInDamping, arena_.constant(c.damping)},
                                                {ReverbInDry, arena_.constant(c.dry)},
                                                {ReverbInWet, arena_.constant(c.wet)},
                                                {ReverbInWidth, arena_.constant(c.width)}});
    }

    std::vector<Frame> render(Node& node, int frames, const std::function<Frame(int)>& input) {
        return test::renderFed(node, *source_, frames, input, clock_);
    }

    static Frame impulse(int n) { return {n == 0 ? 1.0f : 0.0f, 0.0f}; }

    NodeArena arena_;
    Node* source_ = arena_.signal();
    int32_t clock_ = 16;
};

// The shortest comb of each side returns the impulse first; the four
// all-passes pass it on at once, each inverting it and scaling it by 0.618.
TEST_F(ReverbTest, ImpulseArrivesAfterTheShortestCombOfEachSide) {
    struct Case {
        const char* name;
        Controls controls;
        int leftArrival;
        int rightArrival;
        double level;
    };
    const double allPasses = std::pow(kAllPassGain, 4);
    const Case cases[] = {
        {"full width keeps the sides apart", {}, kLeftFirstComb, kRightFirstComb, allPasses},
        {"input gain is cubed", {.gain = 0.5f}, kLeftFirstComb, kRightFirstComb, 0.125 * allPasses},
        // Width 0 turns the right side off; both channels carry the left wet.
        {"width 0 runs the left side alone", {.width = 0.0f}, kLeftFirstComb, kLeftFirstComb, allPasses},
    };
    constexpr int kFrames = 1152;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node* node = reverb(c.controls);
        const auto out = render(*node, kFrames, impulse);
        for (int n = 0; n < kFrames; ++n) {
            const double left = n == c.leftArrival ? c.level : 0.0;
            const double right = n == c.rightArrival ? c.level : 0.0;
            if (n <= c.leftArrival) {
                EXPECT_NEAR(out[n].left, left, n == c.leftArrival ? 1e-6 : kSilence) << n;
            }
            if (n <= c.rightArrival) {
                EXPECT_NEAR(out[n].right, right, n == c.rightArrival ? 1e-6 : kSilence) << n;
            }
        }
        if (c.controls.width == 0.0f) {
            // The right side's lines and words stay untouched.
            const float* right = static_cast<const float*>(node->buffer) + kReverbFloats / 2;
            for (int k = 0; k < kReverbFloats / 2; ++k) ASSERT_EQ(right[k], 0.0f) << k;
            for (int w = 20; w < 40; ++w) EXPECT_EQ(node->state.u[w], 0u) << "word " << w;
        }
    }
}

// Every comb returns the impulse after its own length, through the four
// all-passes (0.618^4); an all-pass's delayed echo of the first arrival comes
// out as -0.618^3 * (1 - 0.618^2). The listed frames are the ones where no
// other comb or all-pass path lands (1580 on the right is 1139 + 441, so it
// is left out). The output high-pass is undone first, so each frame shows
// the wet sum alone.
TEST_F(ReverbTest, EveryLineDelaysByItsLength) {
    const double g = kAllPassGain;
    const double comb = std::pow(g, 4);
    const double allPassEcho = -g * g * g * (1.0 - g * g);
    struct Arrival {
        int frame;
        double level;
    };
    const std::vector<Arrival> left = {
        {1116, comb}, {1211, comb}, {1277, comb}, {1379, comb}, {1422, comb}, {1514, comb}, {1557, comb},
        {1640, comb}, {1116 + 248, allPassEcho}, {1116 + 341, allPassEcho}, {1116 + 464, allPassEcho},
    };
    const std::vector<Arrival> right = {
        {1139, comb}, {1188, comb}, {1300, comb}, {1356, comb}, {1445, comb}, {1491, comb}, {1617, comb},
        {1139 + 225, allPassEcho}, {1139 + 364, allPassEcho}, {1188 + 225, allPassEcho},
    };
    constexpr int kFrames = 1648;
    constexpr double kDcFeedback = 1.0 - 1.0 / 256.0;
    Node* node = reverb({});
    const auto out = render(*node, kFrames, impulse);
    const auto wet = [&](float Frame::*channel) {
        std::vector<double> z(kFrames);
        z[0] = out[0].*channel;
        for (int n = 1; n < kFrames; ++n) z[n] = z[n - 1] + out[n].*channel - kDcFeedback * out[n - 1].*channel;
        return z;
    };
    const std::vector<double> wetLeft = wet(&Frame::left);
    const std::vector<double> wetRight = wet(&Frame::right);
    for (const Arrival& a : left) EXPECT_NEAR(wetLeft[a.frame], a.level, 1e-5) << "left frame " << a.frame;
    for (const Arrival& a : right) EXPECT_NEAR(wetRight[a.frame], a.level, 1e-5) << "right frame " << a.frame;
}

// Dry only: the input passes through the one-pole high-pass alone, so a step
// decays by 1 - 1/256 per frame on each channel.
TEST_F(ReverbTest, DryPathIsHighPassed) {
    Node* node = reverb({.dry = 1.0f, .wet = 0.0f});
    const auto out = render(*node, 512, [](int) { return Frame{1.0f, -0.5f}; });
    for (int n : {0, 1, 100, 255, 511}) {
        const double decay = std::pow(1.0 - 1.0 / 256.0, n);
        EXPECT_NEAR(out[n].left, decay, 1e-5) << n;
        EXPECT_NEAR(out[n].right, -0.5 * decay, 1e-5) << n;
    }
}

// What the first comb writes back when the impulse comes round: the
// feedback from the room size, through the damping low-pass (damping 1
// freezes its store at 0, so nothing is fed back).
TEST_F(ReverbTest, RoomAndDampingSetTheCombFeedback) {
    struct Case {
        float room;
        float damping;
        float recirculated;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.703125f}, {1.0f, 0.0f, 0.984375f}, {0.5f, 0.0f, 0.84375f},
        {1.0f, 0.5f, 0.4921875f}, {1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "room " << c.room << ", damping " << c.damping);
        Node* node = reverb({.room = c.room, .damping = c.damping});
        render(*node, kLeftFirstComb + kBlockFrames, impulse);
        const float* firstComb = static_cast<const float*>(node->buffer);
        EXPECT_NEAR(firstComb[0], c.recirculated, kSilence);
    }
}

// The stereo reverb runs its two sides in the lanes of a pair; its left side
// must compute exactly what the one-side reverb (width 0) computes from the
// same feed: the same cells in the left side's lines and the same state words
// (comb positions and filter stores, all-pass positions) after every block,
// and, with the width at 1 (no cross mix) and the wet level at 1, the same
// left output through the paired output high-pass.
TEST_F(ReverbTest, StereoLeftSideMatchesTheOneSideReverbBitForBit) {
    struct Case {
        const char* name;
        float room;
        float damping;
        float dry;
    };
    const Case cases[] = {
        {"no damping", 0.5f, 0.0f, 0.0f},
        {"long room, damped, with dry", 0.9375f, 0.375f, 0.5f},
        {"short room, heavily damped", 0.0f, 0.875f, 0.25f},
    };
    constexpr int kLeftSideFloats = kReverbFloats / 2;  // the left side's 12 lines come first
    constexpr int kLeftSideWords = 20;                  // positions and stores of the left side
    constexpr int kFrames = 2 * kLeftFirstComb + 4 * kBlockFrames;  // every comb recirculates at least once
    const auto signal = [](int n) {
        return Frame{static_cast<float>(std::sin(0.37 * n)) * (n % 3 == 0 ? 1.0f : 0.1f),
                     static_cast<float>(std::cos(0.11 * n)) * 0.5f};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node* stereo = reverb({.room = c.room, .damping = c.damping, .dry = c.dry, .width = 1.0f});
        Node* oneSide = reverb({.room = c.room, .damping = c.damping, .dry = c.dry, .width = 0.0f});
        for (int start = 0; start < kFrames; start += kBlockFrames) {
            for (int i = 0; i < kBlockFrames; ++i) source_->out[i] = signal(start + i);
            renderBlock(*stereo, clock_);
            renderBlock(*oneSide, clock_);
            clock_ += kBlockFrames;
            for (int i = 0; i < kBlockFrames; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(stereo->out[i].left), std::bit_cast<uint32_t>(oneSide->out[i].left))
                    << "frame " << start + i;
            for (int w = 0; w < kLeftSideWords; ++w)
                ASSERT_EQ(stereo->state.u[w], oneSide->state.u[w]) << "state word " << w << ", block at " << start;
        }
        const auto* stereoCells = static_cast<const uint32_t*>(stereo->buffer);
        const auto* oneSideCells = static_cast<const uint32_t*>(oneSide->buffer);
        EXPECT_TRUE(std::equal(stereoCells, stereoCells + kLeftSideFloats, oneSideCells));
    }
}

// The wide (AVX2) path against the plain one: two stereo reverbs fed the same
// frames, one on each path, in both rounding modes, over enough blocks for
// every line to wrap at several points of a block. Each block's output, every
// state word and, at the end, every cell of the lines must agree to the bit.
// The feed spans many scales, with zeros of both signs and subnormals.
TEST_F(ReverbTest, WidePathGivesThePlainBits) {
    struct Case {
        const char* name;
        Controls controls;
    };
    const Case cases[] = {
        {"half width, damped", {.gain = 0.8f, .room = 0.7f, .damping = 0.3f, .dry = 0.5f, .wet = 0.3f, .width = 0.5f}},
        {"full width, long room", {.gain = 1.0f, .room = 1.0f, .damping = 0.0f, .dry = 0.0f, .wet = 1.0f, .width = 1.0f}},
        {"negative width, full damping", {.gain = 0.6f, .room = 0.2f, .damping = 1.0f, .dry = 1.0f, .wet = 0.7f, .width = -0.25f}},
    };
    constexpr int kFrames = 3 * 1640 + 7 * kBlockFrames;
    uint32_t seed = 4242u;
    auto nextFloat = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        const float scales[] = {1.0f, 0x1p-20f, 0x1p-130f, 0.0f, 4.0f};
        const float magnitude = static_cast<float>(seed >> 8) * 0x1p-24f * scales[(seed >> 3) % 5];
        return (seed & 1u) != 0 ? -magnitude : magnitude;
    };
    for (const Case& c : cases) {
        for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
            SCOPED_TRACE(std::string(c.name) + (mode == FE_DOWNWARD ? ", downward" : ", to nearest"));
            Node* plain = reverb(c.controls);
            Node* wide = reverb(c.controls);
            const int saved = std::fegetround();
            for (int start = 0; start < kFrames; start += kBlockFrames) {
                for (int i = 0; i < kBlockFrames; ++i) source_->out[i] = {nextFloat(), nextFloat()};
                std::fesetround(mode);
                allowWideVectors(false);
                plain->process(*plain, clock_);
                allowWideVectors(true);
                wide->process(*wide, clock_);
                std::fesetround(saved);
                clock_ += kBlockFrames;
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint64_t>(plain->out[i]), std::bit_cast<uint64_t>(wide->out[i]))
                        << "frame " << start + i;
                }
                ASSERT_EQ(std::memcmp(&plain->state, &wide->state, sizeof(plain->state)), 0) << "block at " << start;
            }
            EXPECT_EQ(std::memcmp(plain->buffer, wide->buffer, kReverbFloats * sizeof(float)), 0);
        }
    }
}

// No input value reaches a line position; hostile controls may fill the
// lines with NaN but must leave the memory beyond the 24 lines alone.
TEST_F(ReverbTest, HostileControlsStayInsideTheLines) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (float bad : {kNaN, kInf, -kInf, 1e30f, -1e30f}) {
        SCOPED_TRACE(bad);
        Node* node = reverb({.gain = bad, .room = bad, .damping = bad, .dry = bad, .wet = bad, .width = bad});
        const auto hostile = [bad](int n) { return Frame{n % 3 == 0 ? bad : 0.5f, -0.25f}; };
        render(*node, 4 * 1640, hostile);  // in the node's own memory, for a sanitizer
        GuardedMemory memory(*node, kDelayMemoryBytes);
        render(*node, 4 * 1640, hostile);
        EXPECT_TRUE(memory.intact());
        const float* beyond = memory.data() + kReverbFloats;
        const size_t rest = kDelayMemoryBytes / sizeof(float) - kReverbFloats;
        EXPECT_TRUE(std::all_of(beyond, beyond + rest, [](float v) { return v == 0.0f; }));
    }
}

}  // namespace
}  // namespace velmora
