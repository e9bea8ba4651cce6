// Malformed songs and sample records: every truncation of a small valid file
// and the corruptions of single fields that the per-loader tables elsewhere
// do not reach. Each is refused with a message, never read past its end.
// (Malformed patches are in patch_validation_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "player/sample_bank.h"
#include "sequencer/song.h"
#include "sequencer/song_builder.h"

namespace velmora {
namespace {

bool loadSong(const std::vector<uint8_t>& blob, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    return splitSongBlob(blob.data(), blob.size(), streams, error) && buildEventList(streams, events, error);
}

TEST(SongBinary, EveryTruncationIsRejected) {
    std::vector<uint8_t> blob;
    std::string error;
    ASSERT_TRUE(encodeSong({{0, 0, NoteOn, 60, 100}, {96, 0, ControlChange, 7, 64}, {480, 0, NoteOff, 60, 0},
                            {480, 5, NoteOn, 72, 30}, {960, 5, NoteOff, 72, 0}},
                           43.06640625, blob, error))
        << error;
    ASSERT_TRUE(loadSong(blob, error)) << error;
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        error.clear();
        const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<long>(cut));
        EXPECT_FALSE(loadSong(prefix, error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
}

// Each stream's own length cut short by one byte (the blob shortened to
// match): the decoder finds the stream runs out before its events do.
TEST(SongBinary, EveryStreamCutShortIsRejected) {
    std::vector<uint8_t> blob;
    std::string error;
    ASSERT_TRUE(encodeSong({{0, 0, NoteOn, 60, 100}, {96, 0, ControlChange, 7, 64}, {480, 0, NoteOff, 60, 0}},
                           43.06640625, blob, error))
        << error;
    size_t offset = kSongHeaderBytes;
    for (int s = 0; s < kSongStreams; ++s) {
        const uint16_t length = static_cast<uint16_t>(blob[2 * s] | (blob[2 * s + 1] << 8));
        if (length > 0) {
            std::vector<uint8_t> cut = blob;
            cut[2 * s] = static_cast<uint8_t>(length - 1);
            cut[2 * s + 1] = static_cast<uint8_t>((length - 1) >> 8);
            cut.erase(cut.begin() + static_cast<long>(offset + length - 1));
            error.clear();
            EXPECT_FALSE(loadSong(cut, error)) << "stream " << s;
            EXPECT_FALSE(error.empty()) << "stream " << s;
        }
        offset += length;
    }
    ASSERT_EQ(offset, blob.size()) << "the length table is 61 little-endian 16-bit sizes";
}

// ---------------------------------------------------------------- samples

std::vector<int16_t> silentDecoder(const uint8_t*, size_t byteCount) {
    return std::vector<int16_t>(byteCount / kGsm610BlockBytes * kGsm610BlockSamples);
}

SampleRecord gsmRecord(uint16_t rate, size_t blocks) {
    SampleRecord r;
    r.rate = rate;
    r.averageBytesPerSecond = static_cast<uint16_t>(rate / 5);
    r.gsmData.assign(blocks * kGsm610BlockBytes, 0x55);
    return r;
}

TEST(SampleRecordsBinary, EveryTruncationIsRejectedAndLeavesTheBankEmpty) {
    const std::vector<uint8_t> blob = encodeSampleRecords({gsmRecord(8000, 1), gsmRecord(22050, 2)});
    std::string error;
    ASSERT_TRUE(buildSampleBank(blob.data(), blob.size(), error, silentDecoder)) << error;
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        error.clear();
        const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<long>(cut));
        EXPECT_FALSE(buildSampleBank(prefix.data(), prefix.size(), error, silentDecoder)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
        for (SampleSlot* slot : gSampleBank) EXPECT_EQ(slot, nullptr) << cut;
    }
    clearSampleBank();
}

TEST(SampleRecordsBinary, HighestRateAndRecordCountAreRejected) {
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        const char* message;
    };
    std::vector<uint8_t> hugeCount = encodeSampleRecords({gsmRecord(8000, 1)});
    writeU32(hugeCount.data(), 0xFFFFFFFFu);
    const std::vector<Case> cases = {
        {"rate 65535", encodeSampleRecords({gsmRecord(65535, 1)}), "sample record 0: rate 65535 Hz"},
        {"record count 2^32 - 1", hugeCount, "holds 4294967295 records"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(buildSampleBank(c.blob.data(), c.blob.size(), error, silentDecoder)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
    }
    clearSampleBank();
}

}  // namespace
}  // namespace velmora
