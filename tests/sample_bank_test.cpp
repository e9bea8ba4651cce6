// The sample bank: record checks, decoded lengths, resampling to 44,100 Hz.
#include "player/sample_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/gsm610.h"

namespace velmora {
namespace {

// A stand-in decoder whose output the tests can set through the record bytes:
// sample j is the record's byte j (modulo its length) read as a signed 8-bit
// number, and the length is what the codec announces (320 per block).
std::vector<int16_t> bytesAsSamples(const uint8_t* data, size_t byteCount) {
    std::vector<int16_t> out(byteCount / kGsm610BlockBytes * kGsm610BlockSamples);
    for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<int8_t>(data[j % byteCount]);
    return out;
}

// A decoder that delivers only the first 100 samples, and one that delivers
// twice what was announced.
std::vector<int16_t> shortDecoder(const uint8_t* data, size_t byteCount) {
    std::vector<int16_t> out = bytesAsSamples(data, byteCount);
    out.resize(100);
    return out;
}
std::vector<int16_t> longDecoder(const uint8_t* data, size_t byteCount) {
    std::vector<int16_t> out = bytesAsSamples(data, byteCount);
    out.resize(2 * out.size(), 1000);
    return out;
}

SampleRecord record(uint16_t rate, size_t blocks, uint8_t fill = 0) {
    SampleRecord r;
    r.rate = rate;
    r.averageBytesPerSecond = static_cast<uint16_t>(rate / 5);
    r.gsmData.assign(blocks * kGsm610BlockBytes, fill);
    return r;
}

class SampleBankTest : public ::testing::Test {
protected:
    void TearDown() override { clearSampleBank(); }

    bool build(const std::vector<uint8_t>& blob, SampleDecoder decoder = bytesAsSamples) {
        return buildSampleBank(blob.data(), blob.size(), error, decoder);
    }

    static std::vector<int16_t> slotFrames(int i) {
        const SampleSlot* slot = gSampleBank[i];
        return std::vector<int16_t>(slot->frames, slot->frames + slot->frameCount);
    }

    std::string error;
};

TEST_F(SampleBankTest, FrameCountFollowsTheIntegerRateFactor) {
    struct Case {
        uint16_t rate;
        size_t blocks;
        int32_t frames;
    };
    // 44,100 / rate truncated: 4 at 11,025, 2 at 22,050, 1 at 30,000 (which
    // plays off pitch), 5 at 8,000 (5.5125 truncated), 44,100 at 1 Hz.
    const Case cases[] = {
        {44100, 2, 640}, {11025, 3, 3 * 1280}, {22050, 1, 640},
        {30000, 1, 320}, {8000, 1, 1600},      {1, 1, 320 * 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(build(encodeSampleRecords({record(c.rate, c.blocks)}))) << error;
        ASSERT_NE(gSampleBank[0], nullptr);
        EXPECT_EQ(gSampleBank[0]->frameCount, c.frames);
    }
}

TEST_F(SampleBankTest, RecordAt44100IsStoredAsDecoded) {
    SampleRecord r = record(44100, 2);
    for (size_t i = 0; i < r.gsmData.size(); ++i) r.gsmData[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(build(encodeSampleRecords({r}))) << error;
    const std::vector<int16_t> frames = slotFrames(0);
    EXPECT_EQ(frames, bytesAsSamples(r.gsmData.data(), r.gsmData.size()));
}

TEST_F(SampleBankTest, InterpolationTruncatesTowardZero) {
    SampleRecord r = record(11025, 1);
    r.gsmData[0] = 0;
    r.gsmData[1] = static_cast<uint8_t>(-7);
    r.gsmData[2] = 9;
    r.gsmData[3] = 9;
    ASSERT_TRUE(build(encodeSampleRecords({r}))) << error;
    const std::vector<int16_t> frames = slotFrames(0);
    // 0 toward -7: -7/4, -14/4, -21/4 truncated; -7 toward 9: 16/4, 32/4, 48/4;
    // 9 toward 9 holds.
    const std::vector<int16_t> expected = {0, -1, -3, -5, -7, -3, 1, 5, 9, 9, 9, 9};
    EXPECT_EQ(std::vector<int16_t>(frames.begin(), frames.begin() + 12), expected);
}

TEST_F(SampleBankTest, LastSampleRampsTowardSilence) {
    struct Case {
        uint16_t rate;
        int8_t last;
        std::vector<int16_t> tail;
    };
    // The last source sample of a one-block record is sample 319 = byte 319 % 65 = 59.
    const Case cases[] = {
        {11025, 100, {100, 75, 50, 25}},
        {11025, -7, {-7, -6, -4, -2}},
        {22050, 101, {101, 51}},  // 101 + (-101 / 2), the quotient truncated to -50
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        SampleRecord r = record(c.rate, 1);
        r.gsmData[59] = static_cast<uint8_t>(c.last);
        ASSERT_TRUE(build(encodeSampleRecords({r}))) << error;
        const std::vector<int16_t> frames = slotFrames(0);
        EXPECT_EQ(std::vector<int16_t>(frames.end() - static_cast<long>(c.tail.size()), frames.end()), c.tail);
    }
}

TEST_F(SampleBankTest, DecodedLengthIsTheAnnouncedOne) {
    SampleRecord r = record(44100, 1, 5);
    ASSERT_TRUE(build(encodeSampleRecords({r}), shortDecoder)) << error;
    std::vector<int16_t> frames = slotFrames(0);
    ASSERT_EQ(frames.size(), 320u);
    EXPECT_EQ(frames[99], 5);
    EXPECT_EQ(frames[100], 0);  // not delivered: silence
    EXPECT_EQ(frames[319], 0);

    ASSERT_TRUE(build(encodeSampleRecords({r}), longDecoder)) << error;
    frames = slotFrames(0);
    ASSERT_EQ(frames.size(), 320u);  // the surplus is dropped
    EXPECT_EQ(frames[319], 5);
}

TEST_F(SampleBankTest, SlotsFollowRecordsAndTheRestStayNull) {
    std::vector<SampleRecord> records;
    for (uint8_t i = 0; i < 3; ++i) records.push_back(record(44100, 1, static_cast<uint8_t>(10 + i)));
    ASSERT_TRUE(build(encodeSampleRecords(records))) << error;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(gSampleBank[i], nullptr);
        EXPECT_EQ(gSampleBank[i]->frames[0], 10 + i);
    }
    for (int i = 3; i < kSampleSlots; ++i) EXPECT_EQ(gSampleBank[i], nullptr) << i;

    // A later build with fewer records leaves no slot of the earlier one behind.
    ASSERT_TRUE(build(encodeSampleRecords({records[0]}))) << error;
    EXPECT_NE(gSampleBank[0], nullptr);
    EXPECT_EQ(gSampleBank[1], nullptr);
    EXPECT_EQ(gSampleBank[2], nullptr);
}

TEST_F(SampleBankTest, SixtyFourRecordsFillEverySlot) {
    const std::vector<SampleRecord> records(kSampleSlots, record(44100, 1));
    ASSERT_TRUE(build(encodeSampleRecords(records))) << error;
    for (int i = 0; i < kSampleSlots; ++i) EXPECT_NE(gSampleBank[i], nullptr) << i;
}

TEST_F(SampleBankTest, NoRecordsIsAnEmptyBank) {
    ASSERT_TRUE(build(encodeSampleRecords({}))) << error;
    for (SampleSlot* slot : gSampleBank) EXPECT_EQ(slot, nullptr);
}

std::vector<uint8_t> withByteCount(std::vector<uint8_t> blob, size_t recordOffset, uint32_t byteCount) {
    std::memcpy(blob.data() + recordOffset + 4, &byteCount, 4);  // little-endian hosts only
    return blob;
}

TEST_F(SampleBankTest, BadDataIsRejectedNamingTheRecordAndLeavesTheBankEmpty) {
    const SampleRecord good = record(11025, 1);
    const std::vector<uint8_t> two = encodeSampleRecords({good, good});
    const size_t second = 4 + 8 + 65;  // offset of record 1
    std::vector<uint8_t> rateOver = encodeSampleRecords({good, record(44101, 1)});
    std::vector<uint8_t> tooMany = encodeSampleRecords(std::vector<SampleRecord>(kSampleSlots + 1, good));
    std::vector<uint8_t> cutHeader(two.begin(), two.begin() + static_cast<long>(second + 5));
    std::vector<uint8_t> cutData(two.begin(), two.end() - 1);

    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no count", {1, 0}, "ends before the record count"},
        {"65 records", tooMany, "holds 65 records"},
        {"rate 0", encodeSampleRecords({record(0, 1)}), "sample record 0: rate 0 Hz"},
        {"rate above 44100", rateOver, "sample record 1: rate 44101 Hz"},
        {"partial block", withByteCount(two, second, 64), "sample record 1: byte count 64 is not a whole"},
        {"no block", withByteCount(two, 4, 0), "sample record 0: byte count 0 is not a whole"},
        {"cut header", cutHeader, "sample record 1: data ends inside its header"},
        {"cut data", cutData, "sample record 1: data ends before the record does"},
        {"count says more", withByteCount(two, second, 130), "sample record 1: data ends before the record does"},
        // The largest whole-block byte count: its end lies far past the data,
        // and finding that must not wrap the offset arithmetic.
        {"huge byte count", withByteCount(two, second, 0xFFFFFFFFu / 65 * 65),
         "sample record 1: data ends before the record does"},
        // 153 blocks at 1 Hz would be 153 * 320 * 44,100 frames, past 2^31 - 1.
        {"too long at 44100", encodeSampleRecords({record(1, 153)}), "sample record 0: 2159136000 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(build(encodeSampleRecords({good}))) << error;  // the bank starts filled
        error.clear();
        EXPECT_FALSE(build(c.blob));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        for (SampleSlot* slot : gSampleBank) EXPECT_EQ(slot, nullptr);
    }
}

TEST_F(SampleBankTest, EncodedLayoutIsLittleEndianRecordsBackToBack) {
    SampleRecord a = record(11025, 1, 0xAB);
    a.averageBytesPerSecond = 2239;
    const std::vector<uint8_t> blob = encodeSampleRecords({a, record(44100, 2)});
    ASSERT_EQ(blob.size(), 4u + 8 + 65 + 8 + 130);
    const std::vector<uint8_t> head = {2, 0, 0, 0, 0x11, 0x2B, 0xBF, 0x08, 65, 0, 0, 0, 0xAB};
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 13), head);
    const std::vector<uint8_t> second = {0x44, 0xAC, 0x74, 0x22, 130, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 77, blob.begin() + 85), second);
}

// The 16-bit mono samples and rate of one of the committed sample sources.
struct Sound {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

Sound readSampleSource(const char* name) {
    std::ifstream file(std::string(VELMORA_SOURCE_DIR) + "/data/samples/" + name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Sound sound;
    const auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) sound.rate = u32(at + 12);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0 && at + 8 + size <= bytes.size()) {
            sound.samples.resize(size / 2);
            std::memcpy(sound.samples.data(), bytes.data() + at + 8, size / 2 * 2);
        }
        at += 8 + size + (size & 1);
    }
    return sound;
}

// A committed sound through the real codec: encoded to a record, then built
// into the bank by the GSM 06.10 decoder. Every fourth frame (every frame at
// 44,100 Hz) is the decoder's sample, and the slot still sounds like the
// source: a speech codec keeps the waveform's shape, so the decoded samples
// correlate strongly with the original (silence or noise would not).
TEST_F(SampleBankTest, RealRecordDecodesThroughTheCodec) {
    for (const char* name : {"03-kick.wav", "07-bell.wav"}) {
        SCOPED_TRACE(name);
        const Sound source = readSampleSource(name);
        ASSERT_FALSE(source.samples.empty());
        SampleRecord r;
        r.rate = static_cast<uint16_t>(source.rate);
        r.averageBytesPerSecond = static_cast<uint16_t>(source.rate * kGsm610BlockBytes / kGsm610BlockSamples);
        r.gsmData = encodeGsm610(source.samples.data(), source.samples.size());
        const std::vector<uint8_t> blob = encodeSampleRecords({r});
        ASSERT_TRUE(buildSampleBank(blob.data(), blob.size(), error)) << error;

        const std::vector<int16_t> decoded = decodeGsm610(r.gsmData.data(), r.gsmData.size());
        const size_t blocks = r.gsmData.size() / kGsm610BlockBytes;
        const size_t factor = kOutputRate / source.rate;
        ASSERT_EQ(decoded.size(), blocks * kGsm610BlockSamples);
        const std::vector<int16_t> frames = slotFrames(0);
        ASSERT_EQ(frames.size(), decoded.size() * factor);
        for (size_t j = 0; j < decoded.size(); ++j) ASSERT_EQ(frames[j * factor], decoded[j]) << j;

        double cross = 0.0, sourceEnergy = 0.0, decodedEnergy = 0.0;
        for (size_t j = 0; j < source.samples.size(); ++j) {
            cross += static_cast<double>(source.samples[j]) * decoded[j];
            sourceEnergy += static_cast<double>(source.samples[j]) * source.samples[j];
            decodedEnergy += static_cast<double>(decoded[j]) * decoded[j];
        }
        const double correlation = cross / std::sqrt(sourceEnergy * decodedEnergy);
        EXPECT_GT(correlation, 0.8);
    }
}

}  // namespace
}  // namespace velmora
