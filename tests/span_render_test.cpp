// The span render on the built-in piece's first bars: the full span is the
// plain render loop's output, a range is the same span of it, a soloed
// channel's gate output is bit-identical to the full render's, and muted
// gates are silent to everything that reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "player/span_render.h"
#include "sequencer/sequencer.h"

namespace velmora {
namespace {

// 34 seconds and a few frames: kick, bass, hats, pluck and pads have played.
constexpr uint32_t kEnd = 34 * kSampleRate + 7;

struct Capture {
    std::vector<int16_t> output;
    std::vector<Frame> master;
    std::vector<Frame> gates[kChannels];
    uint32_t first = 0;
};

Capture capture(const SpanPlan& plan) {
    Capture c;
    c.first = plan.begin;
    uint32_t expected = plan.begin;
    std::string error;
    const bool ok = renderSpan(builtinPiece(), plan,
                               [&](const SpanBlock& b) {
                                   EXPECT_EQ(b.first, expected);  // contiguous, in order
                                   expected = b.first + b.count;
                                   c.output.insert(c.output.end(), b.output, b.output + 2 * b.count);
                                   c.master.insert(c.master.end(), b.master, b.master + b.count);
                                   for (int ch = 0; ch < kChannels; ++ch) {
                                       EXPECT_EQ(b.gates[ch] != nullptr, (plan.tapped >> ch & 1) != 0);
                                       if (b.gates[ch]) c.gates[ch].insert(c.gates[ch].end(), b.gates[ch], b.gates[ch] + b.count);
                                   }
                                   return true;
                               },
                               error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(expected, plan.end);
    return c;
}

bool sameBits(const std::vector<Frame>& a, const std::vector<Frame>& b, size_t offset = 0) {
    return a.size() >= offset + b.size() &&
           std::equal(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(offset), [](const Frame& x, const Frame& y) {
               return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
           });
}

bool silent(const std::vector<Frame>& frames) {
    return std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f.left == 0.0f && f.right == 0.0f; });
}

constexpr uint16_t kKick = 1u << 0, kHats = 1u << 2, kBass = 1u << 4;

class SpanRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { full_ = new Capture(capture({0, kEnd, kAllChannels, kKick | kHats | kBass})); }
    static void TearDownTestSuite() { delete full_; }
    static Capture* full_;
};
Capture* SpanRender::full_ = nullptr;

// The output against the player's render loop; the master and the tapped
// gates against each block's root and gate outputs, read right after the
// block renders, one block at a time.
TEST_F(SpanRender, FullSpanIsThePlainRender) {
    auto player = std::make_unique<Player>();
    std::string error;
    ASSERT_TRUE(startPlayer(*player, builtinPiece(), error)) << error;
    std::vector<int16_t> plain(2 * static_cast<size_t>(kEnd + kBlockFrames));
    renderBlocks(*player, plain.data(), (kEnd + kBlockFrames - 1) / kBlockFrames, nullptr);
    plain.resize(2 * static_cast<size_t>(kEnd));
    EXPECT_TRUE(full_->output == plain);
    for (size_t i = 0; i < full_->master.size(); ++i)
        ASSERT_EQ(full_->output[2 * i], toOutputSample(full_->master[i].left)) << i;

    ASSERT_TRUE(startPlayer(*player, builtinPiece(), error)) << error;
    Capture blockByBlock;
    for (uint32_t start = 0; start < kEnd; start += kBlockFrames) {
        dispatchBlock(player->sequencer);
        int16_t samples[2 * kBlockFrames];
        renderFrames(samples, kBlockFrames);
        const auto take = [&](std::vector<Frame>& to, const Node& node) {
            to.insert(to.end(), node.out, node.out + std::min<uint32_t>(kBlockFrames, kEnd - start));
        };
        take(blockByBlock.master, *rootNode());
        for (const int ch : {0, 2, 4}) take(blockByBlock.gates[ch], *gEngine.nodes[gateWord(ch)]);
    }
    EXPECT_TRUE(sameBits(full_->master, blockByBlock.master));
    for (const int ch : {0, 2, 4}) {
        EXPECT_TRUE(sameBits(full_->gates[ch], blockByBlock.gates[ch])) << "channel " << ch;
        EXPECT_FALSE(silent(full_->gates[ch])) << "channel " << ch;
    }
}

TEST_F(SpanRender, RangeIsTheSameSpanOfTheFullRender) {
    const Capture range = capture({100003, kEnd - 5, kAllChannels, kBass});
    ASSERT_EQ(range.master.size(), kEnd - 5 - 100003);
    EXPECT_TRUE(std::equal(range.output.begin(), range.output.end(), full_->output.begin() + 2 * 100003));
    EXPECT_TRUE(sameBits(full_->master, range.master, 100003));
    EXPECT_TRUE(sameBits(full_->gates[4], range.gates[4], 100003));
}

// The kick also feeds the ducking detector, so soloing it or muting it
// changes what the other channels' buses do, never the channel itself. The
// hats draw random numbers for their noise and pan, from the one stream all
// channels share.
TEST_F(SpanRender, SoloedChannelKeepsItsStemBitForBit) {
    for (const uint16_t channel : {kKick, kHats}) {
        const int ch = std::countr_zero(channel);
        const Capture solo = capture({0, kEnd, channel, channel});
        EXPECT_TRUE(sameBits(full_->gates[ch], solo.gates[ch])) << "channel " << ch;
        EXPECT_FALSE(sameBits(full_->master, solo.master)) << "channel " << ch;
    }
}

TEST_F(SpanRender, MutedGatesAreSilentToEveryReader) {
    const Capture muted = capture({0, kEnd, 0, kKick | kBass});
    EXPECT_TRUE(silent(muted.gates[0]));
    // The shared effects fed silence leave only a residue far below one
    // step of the 16-bit output (about 2e-18 here).
    float peak = 0;
    for (const Frame& f : muted.master) peak = std::max({peak, std::fabs(f.left), std::fabs(f.right)});
    EXPECT_LT(peak, 1e-12f);
    EXPECT_TRUE(std::all_of(muted.output.begin(), muted.output.end(), [](int16_t s) { return s == 0; }));
}

TEST(SpanRenderPlan, SpansOutsideThePieceAreRefused) {
    for (const auto& [begin, end] : {std::pair<uint32_t, uint32_t>{5, 5}, {6, 5}, {0, kOutputFrames + 1}}) {
        std::string error;
        bool called = false;
        EXPECT_FALSE(renderSpan(builtinPiece(), {begin, end, kAllChannels, 0}, [&](const SpanBlock&) { return called = true; }, error));
        EXPECT_FALSE(called);
        EXPECT_NE(error.find("is not a range inside the piece"), std::string::npos) << error;
    }
}

// The sink or the progress callback stops the render at blocks inside and
// at the edges of the stretches the render works through at a time: no block
// is handed out after the one that stopped it, and those before are the
// render's own.
TEST(SpanRenderPlan, SinkAndProgressCanStopTheRender) {
    std::string error;
    std::vector<int16_t> whole;
    ASSERT_TRUE(renderSpan(builtinPiece(), {0, 2000, kAllChannels, 0}, [&](const SpanBlock& b) {
        whole.insert(whole.end(), b.output, b.output + 2 * b.count);
        return true;
    }, error)) << error;
    for (const bool bySink : {true, false}) {
        for (const uint32_t stop : {1u, 2u, 31u, 32u, 33u, 64u, 100u}) {
            uint32_t blocks = 0, reported = 0, needed = 0;
            std::vector<int16_t> output;
            EXPECT_FALSE(renderSpan(
                builtinPiece(), {0, 2000, kAllChannels, 0},
                [&](const SpanBlock& b) {
                    output.insert(output.end(), b.output, b.output + 2 * b.count);
                    return !bySink || ++blocks < stop;
                },
                error,
                [&](uint32_t done, uint32_t of) {
                    reported = done;
                    needed = of;
                    return bySink || done < stop;
                }))
                << stop;
            EXPECT_EQ(output.size(), 2u * kBlockFrames * stop) << stop;
            EXPECT_TRUE(std::equal(output.begin(), output.end(), whole.begin())) << stop;
            EXPECT_EQ(reported, bySink ? stop - 1 : stop);
            if (stop > 1) {
                EXPECT_EQ(needed, 125u);  // 2000 frames need 125 blocks
            }
        }
    }
}

}  // namespace
}  // namespace velmora
