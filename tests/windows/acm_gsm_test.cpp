// The system's GSM 6.10 codec (through the codec manager) against our own
// decoder: the same samples for the built-in sample records, for speech-like
// signals encoded at the records' rates, for blocks of arbitrary bytes, and
// in the sample bank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gsm610.h"
#include "platform/windows/acm_gsm.h"
#include "player/sample_bank.h"
#include "player/startup.h"

namespace velmora {
namespace {

struct GsmCase {
    std::string name;
    uint32_t rate;
    uint32_t averageBytesPerSecond;
    std::vector<uint8_t> blocks;
};

// The average byte rate a GSM 6.10 stream announces, 65 bytes per 320
// samples, truncated (2,239 at 11,025 Hz); the codec rejects other values.
uint32_t gsmBytesPerSecond(uint32_t rate) { return rate * 65 / 320; }

uint32_t readLittleEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// The records of the built-in sample data, read by their layout: a u32 count,
// then per record u16 rate, u16 average byte rate, u32 byte count and the data.
std::vector<GsmCase> builtinRecords() {
    const std::vector<uint8_t> blob = builtinPiece().samples;
    std::vector<GsmCase> cases;
    if (blob.size() < 4) return cases;
    const uint32_t count = readLittleEndian(blob.data(), 4);
    size_t offset = 4;
    for (uint32_t i = 0; i < count && offset + 8 <= blob.size(); ++i) {
        const uint32_t rate = readLittleEndian(&blob[offset], 2);
        const uint32_t average = readLittleEndian(&blob[offset + 2], 2);
        const uint32_t byteCount = readLittleEndian(&blob[offset + 4], 4);
        offset += 8;
        if (byteCount > blob.size() - offset) break;
        cases.push_back({"built-in record " + std::to_string(i), rate, average,
                         std::vector<uint8_t>(blob.begin() + offset, blob.begin() + offset + byteCount)});
        offset += byteCount;
    }
    return cases;
}

// A voiced, gliding tone with a noisy onset and a loud burst, so the
// encoder's long-term predictor, its block maxima and its clipping all vary.
std::vector<int16_t> speechLikeSignal(size_t count, uint32_t rate) {
    std::vector<int16_t> samples(count);
    uint32_t noise = 12345;
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += (110.0 + 220.0 * t) / rate;
        double value = 9000.0 * std::sin(2.0 * M_PI * phase) + 3000.0 * std::sin(6.0 * M_PI * phase);
        noise = noise * 1664525u + 1013904223u;
        if (i < count / 8) value += static_cast<double>(static_cast<int32_t>(noise) >> 18);
        if (i > count / 2 && i < count / 2 + 400) value *= 4.0;
        samples[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, value)));
    }
    return samples;
}

std::vector<GsmCase> encodedSignals() {
    std::vector<GsmCase> cases;
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        const std::vector<int16_t> signal = speechLikeSignal(15 * kGsm610BlockSamples, rate);
        cases.push_back({"encoded signal at " + std::to_string(rate) + " Hz", rate, gsmBytesPerSecond(rate),
                         encodeGsm610(signal.data(), signal.size())});
    }
    return cases;
}

// Bytes no encoder writes: every parameter at its extremes, and a scramble.
std::vector<GsmCase> hostileBlocks() {
    std::vector<uint8_t> scramble(9 * kGsm610BlockBytes);
    uint32_t state = 0x9e3779b9u;
    for (uint8_t& byte : scramble) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return {
        {"all bits set", 11025, gsmBytesPerSecond(11025), std::vector<uint8_t>(3 * kGsm610BlockBytes, 0xff)},
        {"all bits clear", 11025, gsmBytesPerSecond(11025), std::vector<uint8_t>(3 * kGsm610BlockBytes, 0x00)},
        {"scrambled bytes", 11025, gsmBytesPerSecond(11025), scramble},
    };
}

void expectSameSamples(const GsmCase& c) {
    std::vector<int16_t> system;
    ASSERT_TRUE(decodeGsmWithCodecManager(c.rate, c.averageBytesPerSecond, c.blocks.data(), c.blocks.size(), system))
        << c.name << ": the codec manager opened no GSM 6.10 stream";
    const std::vector<int16_t> ours = decodeGsm610(c.blocks.data(), c.blocks.size());
    ASSERT_EQ(system.size(), c.blocks.size() / kGsm610BlockBytes * kGsm610BlockSamples) << c.name;
    ASSERT_EQ(ours.size(), system.size()) << c.name;
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(system[i], ours[i]) << c.name << ": first difference at sample " << i;
    }
}

TEST(CodecManagerGsm, BuiltinRecordsDecodeAsOurs) {
    const std::vector<GsmCase> cases = builtinRecords();
    if (cases.empty()) GTEST_SKIP() << "the built-in piece has no sample records";
    for (const GsmCase& c : cases) expectSameSamples(c);
}

TEST(CodecManagerGsm, EncodedSignalsDecodeAsOurs) {
    for (const GsmCase& c : encodedSignals()) expectSameSamples(c);
}

TEST(CodecManagerGsm, HostileBlocksDecodeAsOurs) {
    for (const GsmCase& c : hostileBlocks()) expectSameSamples(c);
}

// The whole bank, built through the system's decoder (the codec manager, or
// ours when built with VELMORA_WINDOWS_ACM=OFF) and through ours: the same
// slots, for the built-in records and for records of every rate kind.
std::vector<std::vector<int16_t>> bankSlots(const std::vector<uint8_t>& blob, SampleDecoder decoder) {
    std::string error;
    EXPECT_TRUE(buildSampleBank(blob.data(), blob.size(), error, decoder)) << error;
    std::vector<std::vector<int16_t>> slots;
    for (const SampleSlot* slot : gSampleBank) {
        if (slot != nullptr) slots.emplace_back(slot->frames, slot->frames + slot->frameCount);
    }
    clearSampleBank();
    return slots;
}

TEST(CodecManagerGsm, SampleBankHoldsTheSameSlotsEitherWay) {
    std::vector<SampleRecord> records;
    for (const GsmCase& c : encodedSignals())
        records.push_back({static_cast<uint16_t>(c.rate), static_cast<uint16_t>(c.averageBytesPerSecond), c.blocks});
    for (const std::vector<uint8_t>& blob : {encodeSampleRecords(records), builtinPiece().samples}) {
        const auto system = bankSlots(blob, nullptr);
        const auto ours = bankSlots(blob, decodeGsm610);
        EXPECT_EQ(system, ours);
    }
    EXPECT_EQ(bankSlots(encodeSampleRecords(records), nullptr).size(), records.size());
}

}  // namespace
}  // namespace velmora
