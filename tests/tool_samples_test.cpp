// Sample records and GSM WAV files made by velmora-tool: the bank decodes
// the records it writes, common tools read its GSM WAV files to the same
// samples as our decoder, and malformed WAV files are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/gsm610.h"
#include "platform/wav_file.h"
#include "player/piece_files.h"
#include "player/sample_bank.h"
#include "tools/samples.h"
#include "tools/tool_io.h"

namespace velmora {
namespace {

// Tests the tool's sample handling on synthetic tones, which tone builds as count int16 samples of
// a 12,000-amplitude sine. tool::encodeSampleRecords output is checked byte by byte and loaded by
// buildSampleBank. tool::makeGsmWav output is read back by tool::parseGsmWav and, where sox is
// installed, decoded by sox and compared with decodeGsm610. Altered or truncated copies of a good
// GSM WAV must be refused with a message. temporaryPath gives per-process names to the tests that
// touch disk, and tool::readAudioMono is checked for downmix, resampling and a missing file.
std::vector<int16_t> tone(size_t count, double cyclesPerSample) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(12000.0 * std::sin(6.283185307179586 * cyclesPerSample * i));
    return s;
}

std::string temporaryPath(const std::string& name) {
    // Per process, so parallel test runs never share a file.
    return (std::filesystem::temp_directory_path() / ("velmora-tool-test-" + std::to_string(getpid()) + "-" + name)).string();
}

TEST(SampleRecords, TheBankDecodesWhatTheToolWrites) {
    // The expected sizes fit 320 samples per 65-byte block: 1000 samples need four blocks and 320
    // samples fill exactly one.
    const std::vector<int16_t> a = tone(1000, 0.01), b = tone(320, 0.05);
    std::vector<uint8_t> blob;
    std::string error;
    ASSERT_TRUE(tool::encodeSampleRecords({{11025, encodeGsm610(a.data(), a.size())}, {44100, encodeGsm610(b.data(), b.size())}},
                                          blob, error))
        << error;
    // Header: count 2; record 0: rate 11025, 2239 bytes per second, 4 blocks.
    ASSERT_GE(blob.size(), 12u);
    // Multi-byte fields are little-endian; only the low byte of the count is checked.
    EXPECT_EQ(blob[0], 2);
    EXPECT_EQ(blob[4] | (blob[5] << 8), 11025);
    // Bytes per second: 11,025 / 320 x 65 = 2,239.45, stored as 2,239.
    EXPECT_EQ(blob[6] | (blob[7] << 8), 2239);
    EXPECT_EQ(blob[8] | (blob[9] << 8), 4 * 65);
    // buildSampleBank fills the global gSampleBank with one slot per record, so the third slot
    // stays empty.
    ASSERT_TRUE(buildSampleBank(blob.data(), blob.size(), error)) << error;
    ASSERT_NE(gSampleBank[0], nullptr);
    ASSERT_NE(gSampleBank[1], nullptr);
    EXPECT_EQ(gSampleBank[2], nullptr);
    EXPECT_EQ(gSampleBank[0]->frameCount, 4 * 1280);  // 4 blocks at 11,025 Hz, four times the frames
    EXPECT_EQ(gSampleBank[1]->frameCount, 320);
    // Empties the global bank so no later test sees these samples.
    clearSampleBank();
    // What the record format cannot hold.
    EXPECT_FALSE(tool::encodeSampleRecords({{0, {}}}, blob, error));
    EXPECT_FALSE(tool::encodeSampleRecords({{11025, std::vector<uint8_t>(64)}}, blob, error));
    EXPECT_FALSE(tool::encodeSampleRecords(std::vector<tool::SampleRecord>(65, {11025, {}}), blob, error));
}

TEST(GsmWav, ReadsBackWhatItWrites) {
    const std::vector<int16_t> s = tone(1000, 0.02);
    const std::vector<uint8_t> gsm = encodeGsm610(s.data(), s.size());
    // The rate and sample count go into the header and must come back unchanged along with the GSM
    // bytes.
    const std::vector<uint8_t> wav = tool::makeGsmWav(gsm, 8000, 1000);
    std::vector<uint8_t> back;
    uint32_t rate = 0, count = 0;
    std::string error;
    ASSERT_TRUE(tool::parseGsmWav(wav.data(), wav.size(), back, rate, count, error)) << error;
    EXPECT_EQ(back, gsm);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(count, 1000u);
}

TEST(GsmWav, SoxDecodesOurFilesToOurSamples) {
    // Skipped unless sox runs.
    if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const std::vector<int16_t> s = tone(3000, 0.013);
    const std::vector<uint8_t> gsm = encodeGsm610(s.data(), s.size());
    const std::string in = temporaryPath("gsm.wav"), out = temporaryPath("gsm.raw");
    std::string error;
    ASSERT_TRUE(tool::writeFile(in, tool::makeGsmWav(gsm, 8000, 3000), error)) << error;
    // sox writes raw signed 16-bit little-endian samples, which are reassembled below byte by
    // byte.
    ASSERT_EQ(std::system(("sox -q " + in + " -t raw -e signed -b 16 -L " + out).c_str()), 0);
    std::vector<uint8_t> raw;
    ASSERT_TRUE(readWholeFile(out, raw, error)) << error;
    const std::vector<int16_t> ours = decodeGsm610(gsm.data(), gsm.size());
    // The output may run past 3000 samples, because ten blocks hold 3,200; only the first 3000 are
    // compared.
    ASSERT_GE(raw.size() / 2, 3000u);
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)), ours[i]) << "sample " << i;
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(GsmWav, MalformedFilesAreRejected) {
    // Two zero blocks of 130 bytes in all, declaring 640 samples at 11,025 Hz; each case changes
    // or cuts a copy of this file.
    const std::vector<uint8_t> good = tool::makeGsmWav(std::vector<uint8_t>(130, 0), 11025, 640);
    // Overwrites bytes of a copy in place from offset at, without changing its size.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> f = good;
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    // The offsets follow the messages: the fmt chunk header sits at 12 with its size field at 16,
    // then the format tag at 20, channels at 22, rate at 24 and block size at 32, and the data
    // chunk header sits at 52.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 8), "not a RIFF WAVE file"},
        {std::vector<uint8_t>(good.begin(), good.end() - 10), "chunk 'data' at byte 52 declares 130 bytes, but only 120 remain"},
        {with(20, {1, 0}), "format tag 0x0001 is not GSM 6.10"},
        {with(22, {2, 0}), "only mono GSM 6.10"},
        {with(16, {0x20, 0, 0, 0x7F}), "chunk 'fmt ' at byte 12 declares"},
        {with(52, {'j', 'u', 'n', 'k'}), "the file has no data chunk"},
        {with(24, {0, 0, 0, 0}), "at 1..44100 Hz is supported"},
        {with(24, {0x45, 0xAC, 0, 0}), "at 1..44100 Hz is supported"},  // 44101
        {with(24, {0xFF, 0xFF, 0xFF, 0xFF}), "at 1..44100 Hz is supported"},
        {with(32, {64, 0}), "65-byte blocks"},
        {with(16, {8, 0, 0, 0}), "the fmt chunk is 8 bytes, shorter than 16"},
        {with(12, {'j', 'u', 'n', 'k'}), "the data chunk comes before the fmt chunk"},
    };
    // Each case must fail, and the error must contain the expected text.
    for (const auto& [file, message] : cases) {
        std::vector<uint8_t> gsm;
        uint32_t rate = 0, count = 0;
        std::string error;
        EXPECT_FALSE(tool::parseGsmWav(file.data(), file.size(), gsm, rate, count, error)) << message;
        EXPECT_NE(error.find(message), std::string::npos) << "got \"" << error << "\"";
    }
}

TEST(GsmWav, EveryTruncationIsRejected) {
    const std::vector<uint8_t> good = tool::makeGsmWav(std::vector<uint8_t>(130, 0), 11025, 640);
    // Every length from 0 up to one byte short of the whole file.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<uint8_t> gsm;
        uint32_t rate = 0, count = 0;
        std::string error;
        const std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_FALSE(tool::parseGsmWav(prefix.data(), prefix.size(), gsm, rate, count, error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
}

// Both channels are constant, so every downmixed sample is (1000 + 3000) / 2.
TEST(SampleSources, MixedToMonoAndResampled) {
    // A stereo 22,050 Hz file with constant channels 1000 and 3000: the mix
    // is 2000, and at 11,025 Hz there are half as many samples.
    const std::string path = temporaryPath("stereo.wav");
    std::vector<int16_t> frames;
    for (int i = 0; i < 4410; ++i) frames.insert(frames.end(), {1000, 3000});
    std::string error;
    ASSERT_TRUE(writeWavFile(path, frames.data(), 4410, 2, 22050, error)) << error;
    std::vector<int16_t> mono;
    uint32_t fileRate = 0;
    // A target rate of 0 keeps the file's own rate and reports it in fileRate.
    ASSERT_TRUE(tool::readAudioMono(path, 0, mono, fileRate, error)) << error;
    EXPECT_EQ(fileRate, 22050u);
    ASSERT_EQ(mono.size(), 4410u);
    EXPECT_EQ(mono[100], 2000);
    ASSERT_TRUE(tool::readAudioMono(path, 11025, mono, fileRate, error)) << error;
    EXPECT_NEAR(static_cast<double>(mono.size()), 2205.0, 2.0);
    EXPECT_NEAR(mono[1000], 2000, 2);  // away from the edges the resampled constant stays constant
    std::remove(path.c_str());
    EXPECT_FALSE(tool::readAudioMono(temporaryPath("missing.wav"), 0, mono, fileRate, error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

}  // namespace
}  // namespace velmora
