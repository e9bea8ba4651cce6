// The GSM 06.10 codec against the reference codec behind sox: every decoded
// sample and every encoded byte must be the same. Also the block layout,
// lengths and padding, which need no reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "platform/gsm610.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTestRate = 8000;  // the codec's native rate: sox leaves it alone

// ---------------------------------------------------------------------------
// Test signals.

std::vector<int16_t> speechLike(size_t count) {
    // Five harmonics of a pitch gliding 110 -> 190 Hz under a rise-and-fall
    // envelope, with a little vibrato.
    std::vector<int16_t> out(count);
    // The phase is accumulated step by step rather than computed as pitch times t, so the gliding
    // pitch changes frequency without jumps in the waveform.
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kTestRate;
        const double progress = static_cast<double>(i) / static_cast<double>(count);
        // The pitch rises linearly from 110 to 190 Hz over the signal, with a 5 Hz vibrato of plus
        // or minus 4 Hz on top; halfway through it is about 150 Hz.
        const double pitch = 110.0 + 80.0 * progress + 4.0 * std::sin(2.0 * M_PI * 5.0 * t);
        phase += 2.0 * M_PI * pitch / kTestRate;
        double value = 0.0;
        // The harmonics are weighted 1/h, so their sum is at most 1 + 1/2 + 1/3 + 1/4 + 1/5, about
        // 2.283; scaled by 9000 that peaks near 20550, inside the int16 range.
        for (int h = 1; h <= 5; ++h) value += std::sin(h * phase) / h;
        // The envelope is 0 at the first sample, 1 at the middle and falls back toward 0 at the
        // end.
        const double envelope = std::sin(M_PI * progress);
        out[i] = static_cast<int16_t>(std::lround(9000.0 * envelope * value));
    }
    return out;
}

std::vector<int16_t> whiteNoise(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> out(count);
    // The low 16 bits span 0..65535, and subtracting 32768 maps them onto -32768..32767: a draw of
    // 0 gives -32768 and 65535 gives 32767, so the whole int16 range can occur.
    for (int16_t& s : out) s = static_cast<int16_t>(static_cast<int32_t>(random() & 0xFFFF) - 32768);
    return out;
}

std::vector<int16_t> fullScaleSquare(size_t count, size_t halfPeriod) {
    std::vector<int16_t> out(count);
    // The signal starts at -32768, because i / halfPeriod is 0 (even) at first, and flips after
    // every halfPeriod samples; with 29 the full period is 58 samples.
    for (size_t i = 0; i < count; ++i) out[i] = (i / halfPeriod) % 2 ? int16_t{32767} : int16_t{-32768};
    return out;
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(count);
    // Only the low byte of each 32-bit draw is kept.
    for (uint8_t& b : out) b = static_cast<uint8_t>(random() & 0xFF);
    return out;
}

// ---------------------------------------------------------------------------
// WAV files for sox.

void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // If the file cannot be opened, the stream reads nothing and the vector comes back empty;
    // readRiff then treats it as invalid because it is shorter than 12 bytes.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writePcmWav(const fs::path& path, const std::vector<int16_t>& samples) {
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> out;
    putTag(out, "RIFF");
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt header and body (8 +
    // 16), and the data header (8) plus the samples; for 1000 samples that is 36 + 2000 = 2036.
    putU32(out, 4 + 8 + 16 + 8 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putU32(out, 16);
    putU16(out, 1);  // PCM
    // The mono header uses 2 bytes per frame, so the byte rate is 16000 and the block align is 2.
    putU16(out, 1);
    putU32(out, kTestRate);
    putU32(out, kTestRate * 2);
    putU16(out, 2);
    putU16(out, 16);
    putTag(out, "data");
    putU32(out, dataBytes);
    // The cast keeps the two's-complement bit pattern, so negative samples are written unchanged.
    for (int16_t s : samples) putU16(out, static_cast<uint16_t>(s));
    writeFile(path, out);
}

// A GSM 06.10 WAV as the compression manager describes it: format tag
// 0x0031, block align 65, two extra format bytes holding 320 samples per
// block, and a fact chunk with the sample count.
void writeGsmWav(const fs::path& path, const std::vector<uint8_t>& blocks) {
    const uint32_t dataBytes = static_cast<uint32_t>(blocks.size());
    // Only whole blocks are counted: 6500 bytes are 100 blocks and give a fact count of 32000
    // samples.
    const uint32_t samples = static_cast<uint32_t>(blocks.size() / kGsm610BlockBytes * kGsm610BlockSamples);
    std::vector<uint8_t> out;
    putTag(out, "RIFF");
    // This adds "WAVE" (4), fmt (8 + 20), fact (8 + 4) and the data header (8) to the payload,
    // plus one pad byte when the payload is odd; one 65-byte block gives 52 + 65 + 1 = 118.
    putU32(out, 4 + (8 + 20) + (8 + 4) + 8 + dataBytes + (dataBytes & 1));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putU32(out, 20);
    putU16(out, 0x0031);
    putU16(out, 1);
    putU32(out, kTestRate);
    // The byte rate is 8000 * 65 / 320 = 1625; the division is exact at this rate.
    putU32(out, kTestRate * kGsm610BlockBytes / kGsm610BlockSamples);
    putU16(out, kGsm610BlockBytes);
    putU16(out, 0);  // bits per sample
    putU16(out, 2);  // extra format bytes
    putU16(out, kGsm610BlockSamples);
    putTag(out, "fact");
    putU32(out, 4);
    putU32(out, samples);
    putTag(out, "data");
    putU32(out, dataBytes);
    out.insert(out.end(), blocks.begin(), blocks.end());
    // RIFF chunks start on even offsets, so an odd payload gets a zero byte that the data size
    // excludes but the RIFF size above includes.
    if (dataBytes & 1) out.push_back(0);
    writeFile(path, out);
}

// RiffChunks keeps only the format tag and the data chunk; valid becomes true once a data chunk
// has been read.
struct RiffChunks {
    uint16_t formatTag = 0;
    std::vector<uint8_t> data;
    bool valid = false;
};

RiffChunks readRiff(const fs::path& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    RiffChunks result;
    // Only the "RIFF" tag is checked; bytes 8..11 are skipped without being read.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return result;
    // The loop walks the chunks from byte 12 for as long as a full 8-byte chunk header still fits.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string tag(reinterpret_cast<const char*>(bytes.data() + at), 4);
        const size_t size = readU32(bytes.data() + at + 4);
        const size_t body = at + 8;
        // A chunk whose declared size runs past the file ends the walk, keeping whatever earlier
        // chunks filled in.
        if (body + size > bytes.size()) return result;
        if (tag == "fmt " && size >= 2) result.formatTag = readU16(bytes.data() + body);
        // If more than one data chunk appears, the last one wins.
        if (tag == "data") {
            result.data.assign(bytes.begin() + static_cast<ptrdiff_t>(body),
                               bytes.begin() + static_cast<ptrdiff_t>(body + size));
            result.valid = true;
        }
        // The pad byte of an odd chunk is skipped: a 65-byte chunk moves the walk on by 8 + 65 + 1
        // = 74 bytes.
        at = body + size + (size & 1);
    }
    return result;
}

std::vector<int16_t> toSamples(const std::vector<uint8_t>& bytes) {
    // A trailing odd byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = readLittleEndian<int16_t>(bytes.data() + 2 * i);
    return samples;
}

// Index of the first differing element, or -1 when equal (sizes included).
template <typename T>
long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    // When one vector is a prefix of the other, the answer is the length of the shorter one: sizes
    // 3 and 5 with equal prefixes give 3.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// ---------------------------------------------------------------------------
// The reference: sox with its GSM codec, in a private temporary folder.

std::string quoted(const fs::path& path) {
    // The single quotes keep the path a single shell word, even when the temporary folder's path
    // contains spaces.
    std::string text = "'";
    text += path.string();
    text += "'";
    return text;
}

class Gsm610VersusSox : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body and leaves dir_ empty, so TearDown has nothing
        // to remove.
        if (std::system("sox --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs sox and libsox-fmt-all)";
        // The process id and the test name keep parallel runs and separate tests from sharing
        // files.
        dir_ = fs::temp_directory_path() / ("velmora_gsm_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload makes a failed cleanup report into `ignored` instead of throwing
        // from TearDown.
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    bool runSox(const std::string& arguments) {
        const fs::path log = dir_ / "sox.log";
        // -D turns off sox's dithering, which would otherwise add noise and rule out any bit-exact
        // comparison.
        std::string command = "sox -D ";
        command += arguments;
        command += " 2> ";
        command += quoted(log);
        if (std::system(command.c_str()) == 0) return true;
        const std::vector<uint8_t> message = readFile(log);
        // ADD_FAILURE records a non-fatal failure with sox's stderr; the caller then returns an
        // empty vector, and the comparisons that follow fail on size.
        ADD_FAILURE() << command << " failed: " << std::string(message.begin(), message.end());
        return false;
    }

    // The data chunk of sox's GSM WAV for these samples.
    std::vector<uint8_t> soxEncode(const std::vector<int16_t>& samples) {
        const fs::path in = dir_ / "encode_in.wav";
        const fs::path out = dir_ / "encode_out.wav";
        writePcmWav(in, samples);
        // Only the output encoding is given; the rate and the channel count come from the input
        // header, so sox converts nothing else.
        if (!runSox(quoted(in) + " -e gsm-full-rate " + quoted(out))) return {};
        const RiffChunks chunks = readRiff(out);
        EXPECT_TRUE(chunks.valid);
        // This checks that sox really wrote the GSM format tag described above writeGsmWav, not
        // some other encoding.
        EXPECT_EQ(chunks.formatTag, 0x0031);
        return chunks.data;
    }

    std::vector<int16_t> soxDecode(const std::vector<uint8_t>& blocks) {
        const fs::path in = dir_ / "decode_in.wav";
        const fs::path out = dir_ / "decode_out.wav";
        writeGsmWav(in, blocks);
        // Asking for 16-bit signed output gives plain PCM, format tag 1, to compare sample by
        // sample.
        if (!runSox(quoted(in) + " -e signed-integer -b 16 " + quoted(out))) return {};
        const RiffChunks chunks = readRiff(out);
        EXPECT_TRUE(chunks.valid);
        EXPECT_EQ(chunks.formatTag, 1);
        return toSamples(chunks.data);
    }

    // dir_ is the per-test scratch folder; it stays empty when the test was skipped.
    fs::path dir_;
};

struct SignalCase {
    const char* name;
    std::vector<int16_t> samples;
};

// Lengths that are not whole blocks, so the silence padding is compared too.
std::vector<SignalCase> signalCases() {
    // Each length leaves a partial block: 8123 = 25 × 320 + 123, 6407 = 20 × 320 + 7, 1000 = 3 ×
    // 320 + 40 and 5000 = 15 × 320 + 200.
    return {
        {"speech-like", speechLike(8000 + 123)},
        {"white noise", whiteNoise(6400 + 7, 20240601)},
        {"silence", std::vector<int16_t>(1000, 0)},
        {"full-scale square", fullScaleSquare(4800 + 200, 29)},
    };
}

// Our encoder writes sox's bytes, and our decoder reads those bytes to sox's
// samples: the main road, with real parameter statistics.
TEST_F(Gsm610VersusSox, EncodesAndDecodesSignalsBitExactly) {
    for (const SignalCase& c : signalCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> reference = soxEncode(c.samples);
        const std::vector<uint8_t> ours = encodeGsm610(c.samples.data(), c.samples.size());
        // This rounds up to whole blocks: 8123 samples give 26 blocks (1690 bytes), and 6407 give
        // 21 blocks (1365 bytes, odd, so sox pads).
        const size_t blocks = (c.samples.size() + kGsm610BlockSamples - 1) / kGsm610BlockSamples;
        ASSERT_EQ(ours.size(), blocks * kGsm610BlockBytes);
        // sox pads an odd data chunk with one zero byte and counts it in.
        ASSERT_GE(reference.size(), ours.size());
        ASSERT_LE(reference.size(), ours.size() + 1);
        if (reference.size() > ours.size()) {
            EXPECT_EQ(reference.back(), 0);
        }
        // Dropping sox's pad byte leaves both byte vectors the same length and aligned block by
        // block.
        const std::vector<uint8_t> referenceBlocks(reference.begin(), reference.begin() + static_cast<ptrdiff_t>(ours.size()));
        EXPECT_EQ(firstDifference(ours, referenceBlocks), -1) << "first differing encoded byte";

        // Both decoders read the same reference bytes, so any difference comes from the decoders
        // alone, not from the encoder.
        const std::vector<int16_t> decodedReference = soxDecode(referenceBlocks);
        const std::vector<int16_t> decoded = decodeGsm610(referenceBlocks.data(), referenceBlocks.size());
        // The decoded length includes the padded tail: 26 blocks give 8320 samples for the
        // 8123-sample speech case.
        ASSERT_EQ(decoded.size(), blocks * kGsm610BlockSamples);
        EXPECT_EQ(firstDifference(decoded, decodedReference), -1) << "first differing decoded sample";
    }
}

// Bit patterns no encoder writes: out-of-range lags, saturating pulses,
// maximal block maxima and reflection coefficients at their ends.
TEST_F(Gsm610VersusSox, DecodesHostileBlocksBitExactly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> blocks;
    };
    // All-zero and all-one blocks push every field to one end of its range; 300 random blocks
    // (19500 bytes) mix the field values.
    const Case cases[] = {
        {"all 0x00", std::vector<uint8_t>(20 * kGsm610BlockBytes, 0x00)},
        {"all 0xFF", std::vector<uint8_t>(20 * kGsm610BlockBytes, 0xFF)},
        {"random bytes", randomBytes(300 * kGsm610BlockBytes, 77)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int16_t> reference = soxDecode(c.blocks);
        const std::vector<int16_t> decoded = decodeGsm610(c.blocks.data(), c.blocks.size());
        // For 300 random blocks the expected length is 96000 samples.
        ASSERT_EQ(decoded.size(), c.blocks.size() / kGsm610BlockBytes * kGsm610BlockSamples);
        EXPECT_EQ(firstDifference(decoded, reference), -1) << "first differing decoded sample";
    }
}

// ---------------------------------------------------------------------------
// Without the reference.

TEST(Gsm610Layout, PacksParametersLeastSignificantBitFirst) {
    // Only the first frame's first LAR (6 bits at bit 0) and the second
    // frame's first LAR (6 bits at bit 260 = byte 32, bit 4) set.
    Gsm610Frame frames[2] = {};
    frames[0].larc[0] = 0x3F;
    // 0x25 is 100101 in binary; at bit 260 its low four bits 0101 become byte 32's high nibble
    // (0x50), and its top two bits 10 go to byte 33 (0x02).
    frames[1].larc[0] = 0x25;
    uint8_t block[kGsm610BlockBytes] = {};
    packGsm610Block(frames, block);
    for (size_t i = 0; i < kGsm610BlockBytes; ++i) {
        // 0x3F fills bits 0..5 of byte 0, and every other byte must stay zero.
        const int expected = i == 0 ? 0x3F : i == 32 ? 0x50 : i == 33 ? 0x02 : 0x00;
        EXPECT_EQ(block[i], expected) << "byte " << i;
    }

    // The last pulse of the first frame ends at bit 259: the low nibble of
    // byte 32.
    Gsm610Frame last[2] = {};
    // The three bits of 7 occupy bits 257..259, which are bits 1..3 of byte 32, giving 0x0E.
    last[0].sub[3].xmc[12] = 7;
    uint8_t lastBlock[kGsm610BlockBytes] = {};
    packGsm610Block(last, lastBlock);
    EXPECT_EQ(lastBlock[32], 0x0E);
    // Byte 31 stays clear, showing that the field does not spill into the byte below.
    EXPECT_EQ(lastBlock[31], 0x00);
}

TEST(Gsm610Layout, UnpackInvertsPack) {
    std::mt19937 random(5);
    // Each draw is masked to the field's width, so a 6-bit field takes values 0..63.
    auto field = [&](int bits) { return static_cast<uint8_t>(random() & ((1u << bits) - 1)); };
    // The LARs add up to 36 bits, and each subframe to 7 + 2 + 2 + 6 + 13 × 3 = 56; four subframes
    // make 224, so a frame is 260 bits and two frames are 520 bits, exactly 65 bytes.
    constexpr int kLarBits[8] = {6, 6, 5, 5, 4, 4, 3, 3};
    for (int trial = 0; trial < 50; ++trial) {
        Gsm610Frame frames[2];
        for (Gsm610Frame& f : frames) {
            for (int i = 0; i < 8; ++i) f.larc[i] = field(kLarBits[i]);
            for (Gsm610Frame::SubFrame& s : f.sub) {
                s.nc = field(7);
                s.bc = field(2);
                s.mc = field(2);
                s.xmaxc = field(6);
                for (uint8_t& x : s.xmc) x = field(3);
            }
        }
        uint8_t block[kGsm610BlockBytes];
        packGsm610Block(frames, block);
        Gsm610Frame back[2];
        unpackGsm610Block(block, back);
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(std::memcmp(frames[f].larc, back[f].larc, 8), 0);
            for (int j = 0; j < 4; ++j) {
                const Gsm610Frame::SubFrame& a = frames[f].sub[j];
                const Gsm610Frame::SubFrame& b = back[f].sub[j];
                EXPECT_EQ(a.nc, b.nc);
                EXPECT_EQ(a.bc, b.bc);
                EXPECT_EQ(a.mc, b.mc);
                EXPECT_EQ(a.xmaxc, b.xmaxc);
                EXPECT_EQ(std::memcmp(a.xmc, b.xmc, 13), 0);
            }
        }
        // Every one of the 520 bits carries a parameter: packing what was
        // unpacked gives the same block back.
        const std::vector<uint8_t> bytes = randomBytes(kGsm610BlockBytes, 100 + trial);
        // Packing what was unpacked can reproduce arbitrary bytes only if no bit of the block is
        // left unused.
        unpackGsm610Block(bytes.data(), back);
        uint8_t repacked[kGsm610BlockBytes];
        packGsm610Block(back, repacked);
        EXPECT_EQ(std::memcmp(bytes.data(), repacked, kGsm610BlockBytes), 0);
    }
}

TEST(Gsm610Lengths, WholeBlocksInAndOut) {
    struct Case {
        size_t inputSamples;
        size_t blocks;
    };
    // The cases are the empty input, a single sample, exactly one block, one sample over a block
    // and three whole blocks.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{320, 1}, Case{321, 2}, Case{960, 3}}) {
        const std::vector<int16_t> samples = speechLike(c.inputSamples);
        EXPECT_EQ(encodeGsm610(samples.data(), samples.size()).size(), c.blocks * kGsm610BlockBytes) << c.inputSamples;
    }
    const std::vector<uint8_t> bytes = randomBytes(3 * kGsm610BlockBytes + 64, 9);
    // 3 × 65 + 64 = 259 bytes decode to three blocks; the 64-byte tail is shorter than a block and
    // is dropped.
    EXPECT_EQ(decodeGsm610(bytes.data(), bytes.size()).size(), 3 * kGsm610BlockSamples);
    EXPECT_EQ(decodeGsm610(bytes.data(), 64).size(), 0u);
}

TEST(Gsm610Lengths, LastBlockIsPaddedWithSilence) {
    std::vector<int16_t> samples = speechLike(700);
    const std::vector<uint8_t> shortInput = encodeGsm610(samples.data(), samples.size());
    // 700 samples already need 3 blocks (640 < 700 ≤ 960), so zero-filling up to 960 must give the
    // same bytes if the encoder pads with silence.
    samples.resize(960, 0);
    const std::vector<uint8_t> padded = encodeGsm610(samples.data(), samples.size());
    EXPECT_EQ(shortInput, padded);
}

TEST(Gsm610Frames, OutOfRangeFieldsDecodeAsTheirMaskedBits) {
    // A frame record filled with 0xFF decodes like the all-ones block.
    Gsm610Frame wide;
    // Every field becomes 0xFF, which is wider than any of the bit widths packed above.
    std::memset(&wide, 0xFF, sizeof(wide));
    const std::vector<uint8_t> ones(kGsm610BlockBytes, 0xFF);
    Gsm610Frame masked[2];
    // Unpacking the all-ones block gives each field its all-ones value at its own width.
    unpackGsm610Block(ones.data(), masked);
    Gsm610DecoderState a;
    Gsm610DecoderState b;
    // Both decoder states start out alike and are fed the same frame four times, so the state
    // carried from frame to frame is compared as well as the output.
    for (int frame = 0; frame < 4; ++frame) {
        int16_t fromWide[kGsm610FrameSamples];
        int16_t fromMasked[kGsm610FrameSamples];
        decodeGsm610Frame(a, wide, fromWide);
        decodeGsm610Frame(b, masked[0], fromMasked);
        EXPECT_EQ(std::memcmp(fromWide, fromMasked, sizeof(fromWide)), 0) << "frame " << frame;
    }
}

}  // namespace
}  // namespace velmora
