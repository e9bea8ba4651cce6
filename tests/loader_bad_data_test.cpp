// Malformed binary assets the player loads (patch, song, sample records):
// every truncation of a small valid file and the corruptions of single
// fields that the per-loader tables elsewhere do not reach. Each is refused
// with a message, never read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/patch_builder.h"
#include "player/sample_bank.h"
#include "sequencer/song.h"
#include "sequencer/song_builder.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

// The fixed layout plus one template on channel 0 that reads a mono and a
// stereo constant, so every area of the word list is in use.
Patch smallPatch() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    // The template uses a mono constant for KeyTrack, a stereo one for Mul and further constants
    // for Add, so both constant areas hold words.
    const Ref key = b.node(ModuleType::KeyTrack, {b.constant(0.5f)}, false);
    const Ref panned = b.node(ModuleType::Mul, {key, b.stereo(0.25f, 0.75f)}, false);
    layout.setZone(0, 0, b.node(ModuleType::VoiceAmp, {panned, b.node(ModuleType::Add, {b.constant(1.0f), b.zero()}, false)}, false));
    return b.build(120.0f);
}

// This overwrites four bytes at `at`, lowest byte first; the caller must leave four bytes of room
// there.
void putU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(PatchBinary, EveryTruncationIsRejected) {
    const std::vector<uint8_t> bytes = serializePatch(smallPatch());
    Patch back;
    std::string error;
    // The untouched file must parse first, so a refused prefix can only be refused because of the
    // cut.
    ASSERT_TRUE(parsePatch(bytes.data(), bytes.size(), back, error)) << error;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // Clearing the message keeps a message from the previous cut from satisfying the check
        // below.
        error.clear();
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(parsePatch(prefix.data(), prefix.size(), back, error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
}

// The header's word count rewritten to match a truncated word list: the
// checks of the words themselves, not the size check, must refuse it.
TEST(PatchBinary, EveryWordListCutShortWithAConsistentHeaderIsRejected) {
    const std::vector<uint8_t> full = serializePatch(smallPatch());
    // The file is a 16-byte header followed by 16-bit words; the header's field at byte 12 holds
    // the word count, and those at bytes 4 and 8 hold the mono and stereo constant starts.
    const size_t words = (full.size() - 16) / 2;
    for (size_t count = 0; count < words; ++count) {
        std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<long>(16 + 2 * count));
        // With the count rewritten to match the shortened list, the size check passes, and only
        // the checks on the words themselves can refuse the file.
        putU32(bytes, 12, static_cast<uint32_t>(count));
        Patch back;
        std::string error;
        EXPECT_FALSE(parsePatch(bytes.data(), bytes.size(), back, error)) << count << " words";
        EXPECT_FALSE(error.empty()) << count << " words";
    }
}

TEST(PatchBinary, CorruptFieldsAreRejectedWithTheirMessage) {
    const Patch good = smallPatch();
    // The template's KeyTrack: its descriptor and its one input word.
    int32_t keyTrack = -1;
    // The template's nodes lie between the fixed layout and the first mono constant; the first
    // KeyTrack found there is the one that smallPatch built.
    for (int32_t w = kFixedLayoutEnd; w < good.monoConstStart; ++w)
        if (descriptorType(good.words[static_cast<size_t>(w)]) == static_cast<uint32_t>(ModuleType::KeyTrack)) {
            keyTrack = w;
            break;
        }
    ASSERT_GE(keyTrack, 0);
    // The original descriptor is kept so each case can change one field and leave the others as
    // they were.
    const uint16_t keyTrackWord = good.words[static_cast<size_t>(keyTrack)];
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> breakIt;
        std::string message;
    };
    // This writes word w low byte first, after the 16-byte header.
    auto word = [](std::vector<uint8_t>& b, int32_t w, uint16_t value) {
        b[16 + 2 * static_cast<size_t>(w)] = static_cast<uint8_t>(value);
        b[17 + 2 * static_cast<size_t>(w)] = static_cast<uint8_t>(value >> 8);
    };
    const std::vector<Case> cases = {
        {"word count beyond what 16-bit inputs address", [](std::vector<uint8_t>& b) { putU32(b, 12, 65537); },
         "word count 65537 is outside 0..65536"},
        {"negative word count", [](std::vector<uint8_t>& b) { putU32(b, 12, 0x80000000u); }, "is outside 0..65536"},
        {"mono area past the words", [&](std::vector<uint8_t>& b) { putU32(b, 4, static_cast<uint32_t>(good.words.size() + 2)); },
         "constant areas out of order"},
        {"stereo area before the mono one", [&](std::vector<uint8_t>& b) { putU32(b, 8, static_cast<uint32_t>(good.monoConstStart - 2)); },
         "constant areas out of order"},
        {"negative constant start", [](std::vector<uint8_t>& b) { putU32(b, 4, 0xFFFFFFFEu); }, "constant areas out of order"},
        {"module type beyond the table",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>((keyTrackWord & 0xFF00) | 0x7F)); },
         "module type 127 is not a module"},
        {"Constant as a node", [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>((keyTrackWord & 0xFF00) | 47)); },
         "module type 47 is not a module"},
        {"too many inputs",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>(keyTrackWord + 0x100)); },
         "KeyTrack needs 1 inputs, has 2"},
        {"no inputs", [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>(keyTrackWord & 0x807F)); },
         "KeyTrack needs 1 inputs, has 0"},
        {"input index beyond the words", [&](std::vector<uint8_t>& b) { word(b, keyTrack + 1, 0xFFFF); },
         "names word 65535, which is neither a node nor a constant"},
        {"input into a stereo constant's middle",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack + 1, static_cast<uint16_t>(good.stereoConstStart + 2)); },
         "which is neither a node nor a constant"},
        {"per-voice node under a shared one",
         [&](std::vector<uint8_t>& b) { word(b, 1, static_cast<uint16_t>(keyTrack)); },  // the root's first input
         "shared node reads per-voice node"},
        // Its gate, a shared node, is the first to notice.
        {"voice manager made per-voice",
         [&](std::vector<uint8_t>& b) {
             word(b, voiceManagerWord(3), static_cast<uint16_t>(good.words[static_cast<size_t>(voiceManagerWord(3))] & ~kSharedBit));
         },
         "word " + std::to_string(gateWord(3)) + ": shared node reads per-voice node at word " +
             std::to_string(voiceManagerWord(3))},
    };
    // Each case breaks a fresh copy of the same file, so the cases cannot affect one another.
    const std::vector<uint8_t> bytes = serializePatch(good);
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        c.breakIt(broken);
        Patch back;
        std::string error;
        EXPECT_FALSE(parsePatch(broken.data(), broken.size(), back, error)) << c.name;
        // Only a substring of the message is required, so the cases can leave out word numbers and
        // other details.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
    }
}

// ---------------------------------------------------------------- song

bool loadSong(const std::vector<uint8_t>& blob, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    // The && runs buildEventList only when the split succeeded; either stage can fill in the
    // error.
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
        // The prefixes include the empty blob.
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
    // The stream bodies follow the header back to back, each one as long as its entry in the
    // length table.
    size_t offset = kSongHeaderBytes;
    for (int s = 0; s < kSongStreams; ++s) {
        // Each length is little-endian, at 2 × s.
        const uint16_t length = static_cast<uint16_t>(blob[2 * s] | (blob[2 * s + 1] << 8));
        // Empty streams have no byte to remove and are skipped.
        if (length > 0) {
            std::vector<uint8_t> cut = blob;
            cut[2 * s] = static_cast<uint8_t>(length - 1);
            cut[2 * s + 1] = static_cast<uint8_t>((length - 1) >> 8);
            // The last byte of stream s is removed, so the blob stays as long as the lengths claim
            // and only the stream's content runs short.
            cut.erase(cut.begin() + static_cast<long>(offset + length - 1));
            error.clear();
            EXPECT_FALSE(loadSong(cut, error)) << "stream " << s;
            EXPECT_FALSE(error.empty()) << "stream " << s;
        }
        offset += length;
    }
    // This confirms the layout that the loop assumed: the streams fill the blob exactly to its
    // end.
    ASSERT_EQ(offset, blob.size()) << "the length table is 61 little-endian 16-bit sizes";
}

// ---------------------------------------------------------------- samples

std::vector<int16_t> silentDecoder(const uint8_t*, size_t byteCount) {
    // The decoder returns silence, one block's worth of samples per whole block, so building the
    // bank does not depend on the codec.
    return std::vector<int16_t>(byteCount / kGsm610BlockBytes * kGsm610BlockSamples);
}

SampleRecord gsmRecord(uint16_t rate, size_t blocks) {
    SampleRecord r;
    r.rate = rate;
    // This gives 1600 bytes per second at 8000 Hz and 4410 at 22050 Hz.
    r.averageBytesPerSecond = static_cast<uint16_t>(rate / 5);
    r.gsmData.assign(blocks * kGsm610BlockBytes, 0x55);
    return r;
}

TEST(SampleRecordsBinary, EveryTruncationIsRejectedAndLeavesTheBankEmpty) {
    const std::vector<uint8_t> blob = encodeSampleRecords({gsmRecord(8000, 1), gsmRecord(22050, 2)});
    std::string error;
    // A successful build fills the bank; the loop below expects every refused prefix to leave it
    // empty.
    ASSERT_TRUE(buildSampleBank(blob.data(), blob.size(), error, silentDecoder)) << error;
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        error.clear();
        const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<long>(cut));
        EXPECT_FALSE(buildSampleBank(prefix.data(), prefix.size(), error, silentDecoder)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
        // Refusal must leave no slot filled, not even for the records parsed before the cut.
        for (SampleSlot* slot : gSampleBank) EXPECT_EQ(slot, nullptr) << cut;
    }
    // This empties the bank so that later tests start with no slots filled.
    clearSampleBank();
}

TEST(SampleRecordsBinary, HighestRateAndRecordCountAreRejected) {
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        const char* message;
    };
    std::vector<uint8_t> hugeCount = encodeSampleRecords({gsmRecord(8000, 1)});
    // The record count, at byte 0, becomes 2^32 - 1 while the single record stays in place.
    putU32(hugeCount, 0, 0xFFFFFFFFu);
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
