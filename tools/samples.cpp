// Audio reading, GSM WAV files and sample records.
#include "tools/samples.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/byte_order.h"
#include "platform/gsm610.h"

namespace velmora::tool {

namespace {

// WAVE format tag for GSM 6.10: written by makeGsmWav and required by parseGsmWav.
constexpr uint16_t kGsmFormatTag = 0x0031;
constexpr uint32_t kGsmBlockBytes = kGsm610BlockBytes;
constexpr uint32_t kGsmBlockSamples = kGsm610BlockSamples;
// Highest rate accepted anywhere here: file rates, requested rates and record rates alike. It also
// keeps rates within the 16-bit rate field of the record blob.
constexpr uint32_t kMaxRate = 44100;
// Upper bound on the number of records in one blob.
constexpr size_t kMaxRecords = 64;


}  // namespace

// Integer division rounds down. At 11025 Hz: 11025 * 65 = 716625, and 716625 / 320 = 2239 bytes
// per second. For rates up to kMaxRate the product stays well within 32 bits.
uint32_t gsmAverageBytesPerSecond(uint32_t rate) { return rate * kGsmBlockBytes / kGsmBlockSamples; }

// Reads the whole file as floats, averages its channels into one, resamples if asked, then
// converts to 16-bit. `fileRate` gets the file's own rate even when resampling. `samples` is
// written only when every step succeeds.
bool readAudioMono(const std::string& path, uint32_t rate, std::vector<int16_t>& samples, uint32_t& fileRate,
                   std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Rejects headers with no channels, no rate or more than 2^28 frames, which bounds the frame
    // count of the buffer allocated next.
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0 || info.frames > (int64_t{1} << 28)) {
        sf_close(file);
        error = path + ": unsupported channel count, rate or length";
        return false;
    }
    // All frames are read at once as interleaved floats, one value per channel per frame.
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    // A short read is an error rather than a shorter result.
    if (got != info.frames) {
        error = path + ": the file ends before its announced " + std::to_string(info.frames) + " frames";
        return false;
    }
    std::vector<float> mono(static_cast<size_t>(info.frames));
    for (size_t f = 0; f < mono.size(); ++f) {
        double sum = 0;
        // Sums in double and divides by the channel count, so a stereo frame of 0.5 and -0.1
        // becomes 0.2.
        for (int c = 0; c < info.channels; ++c) sum += interleaved[f * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
        mono[f] = static_cast<float>(sum / info.channels);
    }
    fileRate = static_cast<uint32_t>(info.samplerate);
    // Resamples only when a rate was requested, differs from the file's rate and there is audio. A
    // rate of 0 keeps the file's rate.
    if (rate != 0 && rate != fileRate && !mono.empty()) {
        const double ratio = static_cast<double>(rate) / fileRate;
        // Room for the ratio's share of the input plus 16 frames of slack; after conversion the
        // buffer is cut to the frames actually produced. Example: 1000 frames from 22050 to 11025
        // Hz get room for 500 + 16 = 516.
        std::vector<float> resampled(static_cast<size_t>(std::ceil(mono.size() * ratio)) + 16);
        SRC_DATA src{};
        src.data_in = mono.data();
        src.input_frames = static_cast<long>(mono.size());
        src.data_out = resampled.data();
        src.output_frames = static_cast<long>(resampled.size());
        src.src_ratio = ratio;
        // One-shot conversion with libsamplerate's best sinc converter. The last argument is the
        // channel count, 1 here.
        const int failure = src_simple(&src, SRC_SINC_BEST_QUALITY, 1);
        if (failure != 0) {
            error = path + ": resampling failed: " + src_strerror(failure);
            return false;
        }
        resampled.resize(static_cast<size_t>(src.output_frames_gen));
        mono.swap(resampled);
    }
    samples.resize(mono.size());
    // Maps full scale by multiplying by 32768, clamping to the 16-bit range and rounding to
    // nearest. So 1.0 becomes 32767 and -1.0 becomes -32768.
    for (size_t i = 0; i < mono.size(); ++i)
        samples[i] = static_cast<int16_t>(std::lround(std::clamp(mono[i] * 32768.0f, -32768.0f, 32767.0f)));
    return true;
}

// Lays out RIFF/WAVE with three chunks: a 20-byte fmt chunk (16 standard bytes, an extra-size
// field and the samples per block), a fact chunk with the sample count, then the data. The RIFF
// size is patched in last. With one 65-byte block the headers take 60 bytes and the data 65 plus a
// pad byte, so the file is 126 bytes and the RIFF size 118.
std::vector<uint8_t> makeGsmWav(const std::vector<uint8_t>& gsm, uint32_t rate, uint32_t sampleCount) {
    std::vector<uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    putU32(out, 20);
    putU16(out, kGsmFormatTag);
    putU16(out, 1);  // mono
    putU32(out, rate);
    putU32(out, gsmAverageBytesPerSecond(rate));
    putU16(out, kGsmBlockBytes);
    putU16(out, 0);  // bits per sample
    putU16(out, 2);  // extra format bytes
    putU16(out, kGsmBlockSamples);
    out.insert(out.end(), {'f', 'a', 'c', 't'});
    putU32(out, 4);
    putU32(out, sampleCount);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    // The size field holds the unpadded byte count; any pad byte is added after the data.
    putU32(out, static_cast<uint32_t>(gsm.size()));
    out.insert(out.end(), gsm.begin(), gsm.end());
    if (gsm.size() % 2) out.push_back(0);  // chunks are word-aligned
    const uint32_t riffSize = static_cast<uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &riffSize, 4);  // little-endian hosts
    return out;
}

// Walks the chunks from byte 12, checking each declared length against the bytes left before
// touching the body. Unknown chunks are stepped over. A later fmt or data chunk replaces the
// values of an earlier one. On failure `error` says why.
bool parseGsmWav(const uint8_t* data, size_t size, std::vector<uint8_t>& gsm, uint32_t& rate, uint32_t& sampleCount,
                 std::string& error) {
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false, haveData = false, haveFact = false;
    size_t offset = 12;
    // size - offset cannot wrap, because the break after each advance keeps offset at or below
    // size.
    while (size - offset >= 8) {
        const uint32_t length = readU32(data + offset + 4);
        const std::string id(reinterpret_cast<const char*>(data + offset), 4);
        // Compares against the remainder instead of adding to offset, so even a huge declared
        // length cannot overflow the check.
        if (length > size - offset - 8) {
            error = "chunk '" + id + "' at byte " + std::to_string(offset) + " declares " + std::to_string(length) +
                    " bytes, but only " + std::to_string(size - offset - 8) + " remain";
            return false;
        }
        const uint8_t* body = data + offset + 8;
        if (id == "fmt ") {
            if (length < 16) {
                error = "the fmt chunk is " + std::to_string(length) + " bytes, shorter than 16";
                return false;
            }
            // Tag, channels and block alignment sit at fmt offsets 0, 2 and 12, and the rate at
            // offset 4.
            const uint32_t tag = readU16(body), channels = readU16(body + 2), blockAlign = readU16(body + 12);
            rate = readU32(body + 4);
            if (tag != kGsmFormatTag) {
                char text[64];
                std::snprintf(text, sizeof text, "format tag 0x%04x is not GSM 6.10 (0x0031)", tag);
                error = text;
                return false;
            }
            if (channels != 1 || blockAlign != kGsmBlockBytes || rate == 0 || rate > kMaxRate) {
                error = "only mono GSM 6.10 with 65-byte blocks at 1..44100 Hz is supported";
                return false;
            }
            haveFormat = true;
        } else if (id == "fact" && length >= 4) {
            sampleCount = readU32(body);
            haveFact = true;
        } else if (id == "data") {
            // Data is taken only after a fmt chunk has passed, so the block size is known to be
            // 65.
            if (!haveFormat) {
                error = "the data chunk comes before the fmt chunk";
                return false;
            }
            // Keeps whole blocks only: a 200-byte data chunk keeps 3 blocks, 195 bytes.
            gsm.assign(body, body + (length / kGsmBlockBytes) * kGsmBlockBytes);
            haveData = true;
        }
        // Chunk bodies are padded to even length, so an odd length skips one byte more. If that
        // pad runs past the end, the walk stops.
        offset += 8 + length + (length & 1);
        if (offset > size) break;
    }
    if (!haveFormat || !haveData) {
        error = haveFormat ? "the file has no data chunk" : "the file has no fmt chunk";
        return false;
    }
    // 320 samples per kept block. A missing fact count, or one larger than the data can hold, is
    // replaced by this. Example: 3 blocks give 960, so a fact of 1000 becomes 960.
    const uint32_t blockSamples = static_cast<uint32_t>(gsm.size() / kGsmBlockBytes * kGsmBlockSamples);
    if (!haveFact || sampleCount > blockSamples) sampleCount = blockSamples;
    return true;
}

// Field widths: a 32-bit count, then per record a 16-bit rate, a 16-bit average byte rate and a
// 32-bit byte count before the GSM bytes. Each record is checked before it is appended.
bool encodeSampleRecords(const std::vector<SampleRecord>& records, std::vector<uint8_t>& blob, std::string& error) {
    if (records.size() > kMaxRecords) {
        error = std::to_string(records.size()) + " samples, more than the bank's 64 slots";
        return false;
    }
    blob.clear();
    putU32(blob, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        const SampleRecord& r = records[i];
        // Every record needs a rate in 1..kMaxRate and data made of whole 65-byte blocks.
        if (r.rate == 0 || r.rate > kMaxRate || r.gsm.size() % kGsmBlockBytes != 0) {
            error = "sample " + std::to_string(i) + ": the rate must be 1..44100 Hz and the data whole 65-byte blocks";
            return false;
        }
        putU16(blob, r.rate);
        putU16(blob, gsmAverageBytesPerSecond(r.rate));
        putU32(blob, static_cast<uint32_t>(r.gsm.size()));
        blob.insert(blob.end(), r.gsm.begin(), r.gsm.end());
    }
    return true;
}

// Handles the paths in order and stops at the first file that cannot be read, is empty or has too
// high a rate. The 64-record limit is checked only in encodeSampleRecords, after every file has
// been read and encoded.
bool buildSampleRecords(const std::vector<std::string>& paths, uint32_t rate, std::vector<uint8_t>& blob,
                        std::string& error) {
    // Bounds the requested rate up front. 0 passes and defers to each file's rate.
    if (rate > kMaxRate) {
        error = "the rate must be 1..44100 Hz (or 0 to keep each file's rate)";
        return false;
    }
    std::vector<SampleRecord> records;
    for (const std::string& path : paths) {
        std::vector<int16_t> samples;
        uint32_t fileRate = 0;
        if (!readAudioMono(path, rate, samples, fileRate, error)) return false;
        if (samples.empty()) {
            error = path + ": the file holds no samples";
            return false;
        }
        const uint32_t recordRate = rate == 0 ? fileRate : rate;
        // Can fail only with rate 0: a nonzero rate was already checked, and the audio was
        // resampled to it.
        if (recordRate > kMaxRate) {
            error = path + ": its rate of " + std::to_string(recordRate) + " Hz is above 44100 Hz; pass --rate";
            return false;
        }
        // The record carries the rate the samples are now at.
        records.push_back({recordRate, encodeGsm610(samples.data(), samples.size())});
    }
    return encodeSampleRecords(records, blob, error);
}

}  // namespace velmora::tool
