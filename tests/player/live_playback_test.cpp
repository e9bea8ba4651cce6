// The tool's live playback: a take renders the piece's own frames on its
// thread; the device's reader plays them in order from the cued frame, loops
// a span bit for bit, waits (in silence, without moving) while paused or
// while the render is behind, and carries the music on across a switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "player/render.h"
#include "test_piece.h"
#include "tools/live_playback.h"

namespace velmora {
namespace {

using tool::LivePlayback;
using tool::PlaySpan;
using tool::Take;
using Samples = std::vector<int16_t>;

// The changing piece's first `frames` frames, rendered in one go.
Samples reference(uint32_t frames) {
    Player player;
    std::string error;
    EXPECT_TRUE(startPlayer(player, test::changingPiece(), error)) << error;
    const uint32_t blocks = (frames + kBlockFrames - 1) / kBlockFrames;
    Samples out(2 * static_cast<size_t>(blocks) * kBlockFrames);
    renderBlocks(player, out.data(), blocks, nullptr);
    out.resize(2 * static_cast<size_t>(frames));
    return out;
}

void waitUntilRendered(const Take& take) {
    while (!take.finished() && !take.failed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(take.failed()) << take.error();
}

// A take of the changing piece, rendered to the end of its span.
std::unique_ptr<Take> renderedTake(PlaySpan span) {
    auto take = std::make_unique<Take>(test::changingPiece(), span);
    take->start();
    waitUntilRendered(*take);
    return take;
}

Samples slice(const Samples& s, uint64_t fromFrame, uint64_t frames) {
    return Samples(s.begin() + 2 * fromFrame, s.begin() + 2 * (fromFrame + frames));
}

Samples readFrames(LivePlayback& playback, uint32_t frames) {
    Samples out(2 * static_cast<size_t>(frames), 0x5555);
    playback.read(out.data(), frames);
    return out;
}

TEST(LivePlayback, TakeHoldsThePiecesFramesAndLoopsItsSpanBitForBit) {
    // A span that is not a whole number of blocks or chunks at either end.
    constexpr PlaySpan kSpan{3001, 7777, true};
    const Samples expected = reference(kSpan.to);
    const auto take = renderedTake(kSpan);
    // Only the span is kept; what comes before it is silence.
    Samples kept = expected;
    std::fill(kept.begin(), kept.begin() + 2 * kSpan.from, 0);
    EXPECT_EQ(Samples(take->samples(), take->samples() + 2 * kSpan.to), kept);

    LivePlayback playback;
    EXPECT_EQ(readFrames(playback, 100), Samples(200, 0)) << "sound before anything was cued";
    playback.cue(take.get(), kSpan.from);
    // Two and a half times round the loop in reads of an odd size.
    const uint32_t spanFrames = kSpan.to - kSpan.from;
    Samples heard;
    while (heard.size() < 5 * static_cast<size_t>(spanFrames)) {
        const Samples out = readFrames(playback, 333);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    const Samples loop = slice(expected, kSpan.from, spanFrames);
    for (size_t round = 0; round < 2; ++round)
        EXPECT_EQ(slice(heard, round * spanFrames, spanFrames), loop) << "round " << round;
    EXPECT_EQ(playback.state(), LivePlayback::State::Playing);
}

TEST(LivePlayback, PausedOrEndedItIsSilentAndStays) {
    constexpr PlaySpan kSpan{1000, 3000, false};
    const Samples expected = reference(kSpan.to);
    const auto take = renderedTake(kSpan);
    LivePlayback playback;
    playback.cue(take.get(), kSpan.from);
    EXPECT_EQ(readFrames(playback, 500), slice(expected, 1000, 500));
    playback.setPaused(true);
    EXPECT_EQ(readFrames(playback, 500), Samples(1000, 0));
    EXPECT_EQ(playback.position(), 1500u);
    playback.setPaused(false);
    Samples tail = slice(expected, 1500, 1500);
    tail.resize(2 * 2000, 0);
    EXPECT_EQ(readFrames(playback, 2000), tail) << "the end of the span is followed by silence";
    EXPECT_EQ(playback.state(), LivePlayback::State::Ended);
    EXPECT_EQ(readFrames(playback, 100), Samples(200, 0));
}

// A render slower than playback: the reader never skips a frame. Every read
// gives the take's next frames, as many as the position moved, and silence
// after them.
TEST(LivePlayback, BehindTheRenderItWaitsInsteadOfSkipping) {
    constexpr PlaySpan kSpan{0, 40000, false};
    const Samples expected = reference(kSpan.to);
    Take take(test::changingPiece(), kSpan);
    take.slowdownMicros = 5000;  // 1,024 frames per 5 ms: slower than these reads
    take.start();
    LivePlayback playback;
    playback.cue(&take, 0);
    uint64_t before = 0;
    bool waited = false;
    while (playback.state() != LivePlayback::State::Ended) {
        const Samples out = readFrames(playback, 512);
        const uint64_t moved = playback.position() - before;
        ASSERT_LE(moved, 512u);
        Samples wanted = slice(expected, before, moved);
        wanted.resize(out.size(), 0);
        ASSERT_EQ(out, wanted) << "at frame " << before;
        waited |= moved < 512 && playback.state() != LivePlayback::State::Ended;
        before = playback.position();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(waited) << "playback never caught up with this render";
    EXPECT_EQ(before, kSpan.to);
}

// A new take cued with an anchor continues from where the old one is now,
// however far it has played since the anchor was read.
TEST(LivePlayback, SwitchCarriesOnFromTheAnchor) {
    const Samples expected = reference(20000);
    const auto oldTake = renderedTake({0, 20000, false});
    const auto newTake = renderedTake({0, 20000, false});

    LivePlayback playback;
    playback.cue(oldTake.get(), 2000);
    readFrames(playback, 1000);
    const uint64_t anchor = playback.position();  // 3000
    readFrames(playback, 700);                    // played on while the new take rendered
    playback.cue(newTake.get(), 9000, anchor);
    EXPECT_TRUE(playback.cuePending());
    EXPECT_EQ(readFrames(playback, 300), slice(expected, 9700, 300));
    EXPECT_FALSE(playback.cuePending());
    EXPECT_EQ(playback.current(), newTake.get());
}

TEST(LivePlayback, CancelledTakeKeepsWhatItRendered) {
    Take take(test::changingPiece(), {0, kOutputFrames, false});
    take.slowdownMicros = 1000;
    take.start();
    while (take.framesDone() < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    take.cancel();
    const uint32_t done = take.framesDone();
    EXPECT_LT(done, kOutputFrames);
    EXPECT_EQ(Samples(take.samples(), take.samples() + 2 * done), reference(done));
}

}  // namespace
}  // namespace velmora
