// The device's reader against the render thread's progress: completed frames
// play, late frames play as silence and are never heard afterwards, and a
// renderer slower than playback still completes its buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "player/progressive_reader.h"
#include "player/render.h"
#include "test_piece.h"

namespace velmora {
namespace {

using Samples = std::vector<int16_t>;

TEST(ProgressiveReader, PlaysCompletedFramesAndSilenceForTheRest) {
    // Frame i of the buffer holds (i + 1, -(i + 1)), so no frame is silent.
    constexpr uint32_t kFrames = 12;
    Samples buffer(2 * kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        buffer[2 * i] = static_cast<int16_t>(i + 1);
        buffer[2 * i + 1] = static_cast<int16_t>(-static_cast<int>(i + 1));
    }
    auto frames = [&](uint32_t from, uint32_t count) {
        return Samples(buffer.begin() + 2 * from, buffer.begin() + 2 * (from + count));
    };
    auto silence = [](uint32_t count) { return Samples(2 * count, 0); };
    auto join = [](Samples a, const Samples& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    struct Step {
        uint32_t framesDone;  // the renderer's progress before this read
        uint32_t frames;      // frames the device asks for
        Samples expected;
    };
    const std::vector<Step> steps = {
        {0, 3, silence(3)},                           // nothing rendered yet
        {5, 4, join(frames(3, 2), silence(2))},       // the renderer is caught mid-read
        {12, 3, frames(7, 3)},                        // frames 5 and 6 were played as silence
        {12, 4, join(frames(10, 2), silence(2))},     // past the end: silence
        {12, 2, silence(2)},
    };
    RenderProgress progress;
    ProgressiveReader reader(buffer.data(), kFrames, progress);
    uint64_t position = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        progress.framesDone.store(steps[s].framesDone);
        Samples out(2 * steps[s].frames, 0x5555);
        reader.read(out.data(), steps[s].frames);
        EXPECT_EQ(out, steps[s].expected) << "step " << s;
        position += steps[s].frames;
        EXPECT_EQ(reader.position(), position) << "step " << s;
    }
}

// Runs the render loop on its own thread, made slower than real time, while
// another thread reads as the audio device does: it starts once the renderer
// has a lead, reads faster than the renderer writes, and so first plays the
// piece and then overtakes the renderer.
TEST(ProgressiveReader, SlowRendererLeavesSilenceWhereItLaggedAndCompletesTheBuffer) {
    constexpr uint32_t kBlocks = 1500;
    constexpr uint32_t kFrames = kBlocks * 16;
    constexpr uint32_t kSlowdownMicros = 600;  // at most 26,667 frames per second
    constexpr uint32_t kHeadStartFrames = 4096;
    constexpr uint32_t kReadFrames = 512;
    constexpr auto kReadInterval = std::chrono::milliseconds(4);  // up to 128,000 frames per second

    const PieceData piece = test::changingPiece();
    std::string error;
    auto player = std::make_unique<Player>();
    ASSERT_TRUE(startPlayer(*player, piece, error)) << error;
    Samples reference(2 * kFrames);
    renderBlocks(*player, reference.data(), kBlocks, nullptr);
    ASSERT_NE(Samples(reference.begin(), reference.begin() + 32), Samples(reference.begin() + 32, reference.begin() + 64))
        << "the test piece must change from block to block";

    ASSERT_TRUE(startPlayer(*player, piece, error)) << error;
    Samples buffer(2 * kFrames, 0);
    RenderProgress progress;
    progress.slowdownMicrosPerBlock = kSlowdownMicros;
    std::vector<Samples> reads;
    std::thread device([&] {
        while (progress.framesDone.load(std::memory_order_acquire) < kHeadStartFrames) std::this_thread::yield();
        ProgressiveReader reader(buffer.data(), kFrames, progress);
        while (reader.position() < kFrames) {
            Samples out(2 * kReadFrames);
            reader.read(out.data(), kReadFrames);
            reads.push_back(std::move(out));
            std::this_thread::sleep_for(kReadInterval);
        }
    });
    std::thread renderer([&] { renderBlocks(*player, buffer.data(), kBlocks, &progress); });
    renderer.join();
    device.join();

    EXPECT_TRUE(buffer == reference) << "the slowed renderer must still fill the whole buffer";
    // Every read is the reference from its position up to where the renderer
    // was, then silence.
    uint64_t heard = 0, silent = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        const size_t start = r * 2 * kReadFrames;
        size_t k = 0;
        while (k < reads[r].size() && start + k < reference.size() && reads[r][k] == reference[start + k]) ++k;
        k &= ~size_t{1};  // whole frames
        for (size_t i = k; i < reads[r].size(); ++i) ASSERT_EQ(reads[r][i], 0) << "read " << r << " sample " << i;
        heard += k / 2;
        silent += kReadFrames - k / 2;
    }
    EXPECT_GE(heard, kHeadStartFrames);
    EXPECT_GT(silent, 0u) << "the reader never overtook the renderer";
}

}  // namespace
}  // namespace velmora
