// The output conversion and the render loop's block timing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "engine/rounding.h"
#include "modules/processors/routing.h"
#include "player/render.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

TEST(OutputConversion, ClampsScalesAndFloors) {
    struct Case {
        float value;
        int16_t expected;
    };
    // Worked cases: 0.5 × 32767 = 16383.5 floors to 16383, while −0.5 gives −16383.5 and floors to
    // −16384. −0.00001 scales to about −0.33 and floors to −1, but +0.00001 floors to 0. NaN comes
    // out as 32767 and ±infinity clamps to ±32767.
    const Case cases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {2.5f, 32767},     {-7.0f, -32767}, {-0.00001f, -1},
        {0.00001f, 0},   {0.5f, 16383},   {0.0f, 0},         {-0.5f, -16384},
        {std::numeric_limits<float>::quiet_NaN(), 32767},
        {std::numeric_limits<float>::infinity(), 32767},  {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toOutputSample(c.value), c.expected) << c.value;
        // The second check runs with a DownwardRounding object alive for the rest of the iteration
        // and expects the same value, so the conversion's result must not depend on it.
        DownwardRounding rounding;
        EXPECT_EQ(toOutputSample(c.value), c.expected) << c.value << " (rounding down)";
    }
}

// The block conversion against the one-sample one, bit for bit, in both
// rounding directions: the clamp's edges, NaNs of both signs, infinities,
// tiny values of both signs, products landing exactly on an integer and their
// neighbours, and a spread of ordinary values; counts that leave a tail.
TEST(OutputConversion, BlockConversionIsTheOneSampleConversion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float smallest = std::numeric_limits<float>::min();
    std::vector<float> values = {1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                                 std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f), -2.0f, 3.5f, 1e30f, -1e30f,
                                 nan, -nan, std::bit_cast<float>(0x7FC01234u), std::bit_cast<float>(0xFF800001u),
                                 inf, -inf, 0.0f, -0.0f, tiny, -tiny, smallest, -smallest, 1e-10f, -1e-10f, 0.5f, -0.5f,
                                 std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    // Each k/32767 scales back to about the integer k, and its float neighbours on either side
    // test whether the floor steps at exactly that point.
    for (const int k : {1, 2, 3, 16383, 16384, 32765, 32766}) {
        for (const float sign : {1.0f, -1.0f}) {
            const float onStep = sign * static_cast<float>(k) / 32767.0f;
            // The first neighbour steps toward zero and the second steps away from it, because
            // 2·onStep has the same sign as onStep.
            values.insert(values.end(), {onStep, std::nextafter(onStep, 0.0f), std::nextafter(onStep, 2.0f * onStep)});
        }
    }
    // A fixed-seed linear congruential sequence keeps the inputs the same on every run. The int32
    // range divided by 1.5e9 spans about ±1.43, so many of these values hit the clamp.
    uint32_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        values.push_back(static_cast<float>(static_cast<int32_t>(seed)) / 1.5e9f);  // about [-1.43, 1.43]
    }
    for (const bool down : {false, true}) {
        // The whole list, then 3, 6 and 32 values, so that some block calls end on a count that is
        // not a multiple of whatever width the block conversion works in.
        for (const size_t count : {values.size(), size_t{3}, size_t{6}, size_t{32}}) {
            std::vector<int16_t> block(count, 7), single(count);
            {
                // The optional puts both directions through one code path. The inner braces end
                // the rounding object's life before the comparison runs.
                std::optional<DownwardRounding> rounding;
                if (down) rounding.emplace();
                toOutputSamples(values.data(), block.data(), static_cast<int>(count));
                for (size_t i = 0; i < count; ++i) single[i] = toOutputSample(values[i]);
            }
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(block[i], single[i]) << "value " << values[i] << " (bits " << std::hex
                                               << std::bit_cast<uint32_t>(values[i]) << std::dec << ") at " << i
                                               << (down ? ", rounding down" : ", to nearest");
        }
    }
}

// floorToInt rounds toward minus infinity even with DownwardRounding active. Results outside
// int32, and NaN, come out as kIntegerIndefinite.
TEST(FloorConversion, DefinedForEveryInput) {
    DownwardRounding rounding;
    EXPECT_EQ(floorToInt(-2.5), -3);
    EXPECT_EQ(floorToInt(2.5), 2);
    EXPECT_EQ(floorToInt(-0.0), 0);
    EXPECT_EQ(floorToInt(-1e-300), -1);
    EXPECT_EQ(floorToInt(2147483647.5), 2147483647);
    // −2147483648.0 is exactly INT32_MIN, so it is still in range; 1e300 and −1e300 are not.
    EXPECT_EQ(floorToInt(-2147483648.0), INT32_MIN);
    EXPECT_EQ(floorToInt(std::nan("")), kIntegerIndefinite);
    EXPECT_EQ(floorToInt(1e300), kIntegerIndefinite);
    EXPECT_EQ(floorToInt(-1e300), kIntegerIndefinite);
    // floatToInt truncates toward zero, so −2.7 gives −2 where floorToInt would give −3.
    EXPECT_EQ(floatToInt(-2.7), -2);
    EXPECT_EQ(floatToInt(2.7), 2);
}

}  // namespace
}  // namespace velmora

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/patch_builder.h"
#include "player/offline_render.h"
#include "sequencer/song_builder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// A tiny piece whose voices draw random values, so the output depends on the
// random seed, the instance stamp, the controller table and the clock.
PieceData randomPiece() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    // The only input of this module is its random amount; its output feeds the sum below, so the
    // voice's signal varies with what it draws.
    const auto random = b.wire(ModuleType::VoiceRandom, {{VoiceRandomInAmount, b.constant(-0.5f)}}, false);
    const auto controlled = b.wire(ModuleType::Controller, {{ControllerInIndex, b.flags(0x002)}, {ControllerInScale, b.constant(1.0f)}}, true);
    const auto sum = b.wire(ModuleType::Add, {{OperandInA, random}, {OperandInB, controlled}}, false);
    const auto level = b.wire(ModuleType::Add, {{OperandInA, b.constant(1.0f)}, {OperandInB, b.zero()}}, false);
    // The amplifier's envelope input is the constant 1 + 0, so the amp passes the sum at a fixed
    // level.
    layout.setZone(0, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, sum}, {VoiceAmpInEnvelope, level}}, false));
    PieceData piece;
    piece.patch = serializePatch(b.build());
    std::string error;
    // The second event is a ControlChange on controller 2 at tick 10, between two NoteOns on
    // channel 0.
    EXPECT_TRUE(encodeSong({{0, 0, NoteOn, 60, 100}, {10, 0, ControlChange, 2, 32}, {30, 0, NoteOn, 62, 100}},
                           samplesPerTickFor(128, 480), piece.song, error));
    piece.samples = {0, 0, 0, 0};
    return piece;
}

// The buffer holds two interleaved samples per frame and 16 frames per block, which is the step
// the block clock is shown to advance by below.
std::vector<int16_t> renderSome(const PieceData& piece, uint32_t blocks) {
    Player player;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a helper that
    // returns a value.
    EXPECT_TRUE(startPlayer(player, piece, error)) << error;
    std::vector<int16_t> out(2 * 16 * blocks);
    renderBlocks(player, out.data(), blocks, nullptr);
    return out;
}

// Any engine state left over from the first render that changed the second would make the two
// buffers differ.
TEST(Render, FreshEnginesInOneProcessRenderTheSame) {
    const PieceData piece = randomPiece();
    const std::vector<int16_t> first = renderSome(piece, 200);
    const std::vector<int16_t> second = renderSome(piece, 200);
    EXPECT_EQ(first, second);
    bool stereoDiffers = false;
    // Even indices are left samples and odd indices are right, so this compares the two sides of
    // each frame.
    for (size_t i = 0; i < first.size(); i += 2) stereoDiffers |= first[i] != first[i + 1];
    EXPECT_TRUE(stereoDiffers) << "the voices draw a random value per side";
}

TEST(Render, BlockClockStartsAt16AndAdvancesPerBlock) {
    Player player;
    std::string error;
    ASSERT_TRUE(startPlayer(player, randomPiece(), error)) << error;
    // startPlayer leaves the global block clock at 16; rendering one block records 16 as the
    // root's last block and moves the clock on by 16 to 32.
    EXPECT_EQ(gEngine.blockClock, 16);
    // 64 samples leaves room beyond the 32 that one stereo block writes.
    int16_t out[64];
    renderBlocks(player, out, 1, nullptr);
    EXPECT_EQ(rootNode()->lastBlock, 16);
    EXPECT_EQ(gEngine.blockClock, 32);
    EXPECT_EQ(gEngine.frameInBlock, 0);
    EXPECT_EQ(player.sequencer.clock, 16u);
}

// renderSpan into a buffer with a guard of one block after the span, filled
// with a value no output sample takes; the guard must come back untouched.
std::vector<int16_t> renderGuardedSpan(const PieceData& piece, uint32_t first, uint32_t end) {
    // Every output conversion clamps to ±32767, as the cases above show, so INT16_MIN can only be
    // in the guard if nothing wrote there.
    constexpr int16_t kGuard = INT16_MIN;
    Player player;
    std::string error;
    EXPECT_TRUE(startPlayer(player, piece, error)) << error;
    const size_t samples = 2 * static_cast<size_t>(end - first);
    // The guard is one block of stereo samples, 2 × kBlockFrames, which catches a span that rounds
    // its end up to a whole block.
    std::vector<int16_t> out(samples + 2 * kBlockFrames, kGuard);
    renderSpan(player, first, end, out.data());
    for (size_t i = samples; i < out.size(); ++i)
        if (out[i] != kGuard) {
            ADD_FAILURE() << "span [" << first << ", " << end << ") wrote past its end, sample " << i;
            // Stop at the first overwritten guard sample so one fault gives one failure.
            break;
        }
    out.resize(samples);
    return out;
}

// Spans of every alignment against whole blocks rendered further on: the
// lengths a user asks for in seconds (none a whole number of blocks), spans
// that start and end inside one block, and the whole piece, whose last 12
// frames lie past the last block and stay silent.
TEST(Render, SpansWriteExactlyTheirFramesAndEqualTheSameFramesOfALongerRender) {
    const PieceData piece = test::noisePiece();
    // 3.3 s × 44100 = 145530 frames. The two extra blocks make sure the reference render reaches
    // past every span end, including a partial last block.
    constexpr uint32_t kLongest = 145530;  // 3.3 s
    const std::vector<int16_t> longer = renderSome(piece, kLongest / kBlockFrames + 2);
    // Without this, equal output at different offsets could hide a misplaced span.
    ASSERT_NE(longer[2 * 1000], longer[2 * 1001]) << "the piece must change from frame to frame";
    struct Span {
        uint32_t first, end;
    };
    // {160, 160} is empty, {3, 13} lies inside one block, and {44095, 88203} starts and ends
    // partway through blocks.
    const Span spans[] = {
        {0, 22050}, {0, 44100}, {0, 88200}, {0, kLongest},  // 0.5, 1, 2 and 3.3 s
        {0, 1},     {3, 13},    {5, 21},    {44095, 88203}, {160, 160}, {0, 16},
    };
    for (const Span& s : spans) {
        const std::vector<int16_t> span = renderGuardedSpan(piece, s.first, s.end);
        ASSERT_EQ(span.size(), 2u * (s.end - s.first));
        // Frame f of a span starting at first is frame first + f of the longer render, at sample
        // 2·(first + f).
        EXPECT_TRUE(std::equal(span.begin(), span.end(), longer.begin() + 2 * s.first))
            << "span [" << s.first << ", " << s.end << ")";
    }

    // The whole piece: the player's own render of every block into the
    // piece-long buffer.
    std::vector<int16_t> player(2 * static_cast<size_t>(kOutputFrames), 0);
    {
        Player p;
        std::string error;
        ASSERT_TRUE(startPlayer(p, piece, error)) << error;
        // renderThreadMain renders the player's blocks into the zero-filled buffer; frames past
        // the last block keep their zeros.
        renderThreadMain(p, player.data(), nullptr);
    }
    const std::vector<int16_t> whole = renderGuardedSpan(piece, 0, kOutputFrames);
    EXPECT_TRUE(whole == player);
    // Frames from kRenderBlockCount × kBlockFrames onward lie past the last rendered block, so the
    // span must leave them silent.
    const size_t rendered = 2 * static_cast<size_t>(kRenderBlockCount) * kBlockFrames;
    EXPECT_TRUE(std::all_of(whole.begin() + rendered, whole.end(), [](int16_t v) { return v == 0; }));
    // longer must be no longer than whole for this prefix comparison to stay in bounds.
    EXPECT_TRUE(std::equal(longer.begin(), longer.end(), whole.begin()));
}

TEST(Render, WavFileHoldsExactlyTheFramesAskedForAndNothingPartialOnFailure) {
    const std::string path = std::string(VELMORA_BINARY_DIR) + "/render_test.wav";
    std::string error;
    // 1612 frames is 100.75 blocks of 16, so the file ends partway through a block.
    ASSERT_TRUE(renderPieceToWav(test::noisePiece(), path, false, error, 1612)) << error;
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A 44-byte header, then 1612 frames of two 16-bit samples each.
    ASSERT_EQ(bytes.size(), 44u + 1612u * 4u);
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    EXPECT_EQ(std::string(bytes.data() + 8, 8), "WAVEfmt ");
    // 101 blocks give 1616 frames, enough to cover the 1612 frames in the file.
    const std::vector<int16_t> blocks = renderSome(test::noisePiece(), 101);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, blocks.data(), 1612u * 4u), 0);
    std::remove(path.c_str());

    EXPECT_FALSE(renderPieceToWav(randomPiece(), "/nonexistent-dir/x.wav", false, error, 160));
    // The error message must name the path that could not be written.
    EXPECT_NE(error.find("/nonexistent-dir/x.wav"), std::string::npos) << error;
#ifndef _WIN32  // Windows has no /dev/full
    // A device is written in place, never replaced by a renamed file.
    EXPECT_FALSE(renderPieceToWav(randomPiece(), "/dev/full", false, error, 160));
    // Writing to /dev/full fails with ENOSPC, whose message contains "No space left".
    EXPECT_NE(error.find("No space left"), std::string::npos) << error;
    struct stat device {};
    ASSERT_EQ(stat("/dev/full", &device), 0);
    // After the failed render, /dev/full must still be a character device, so the output was
    // written in place rather than swapped in by a rename.
    EXPECT_TRUE(S_ISCHR(device.st_mode));
#endif
}

}  // namespace
}  // namespace velmora
