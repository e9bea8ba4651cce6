// Sample data for velmora-tool: reading audio files (libsndfile), mixing to
// mono and changing the rate (libsamplerate), GSM 06.10 WAV files, and the
// sample records the player's bank decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tool {

constexpr uint32_t kDefaultSampleRate = 11025;

// Any file libsndfile reads, mixed down to mono (the mean of the channels),
// brought to `rate` Hz when rate is not 0, as 16-bit samples.
bool readAudioMono(const std::string& path, uint32_t rate, std::vector<int16_t>& samples, uint32_t& fileRate,
                   std::string& error);

// A WAV file with format tag 0x0031 (GSM 6.10, 65-byte blocks of 320
// samples), with its fact chunk.
std::vector<uint8_t> makeGsmWav(const std::vector<uint8_t>& gsm, uint32_t rate, uint32_t sampleCount);
// Reads such a file back: the GSM bytes, the rate and the sample count of
// the fact chunk (or 320 per block without one). Every chunk is checked
// against the file's size.
bool parseGsmWav(const uint8_t* data, size_t size, std::vector<uint8_t>& gsm, uint32_t& rate, uint32_t& sampleCount,
                 std::string& error);

// The average byte rate of a GSM 06.10 stream: 65 bytes per 320 samples,
// rounded down.
uint32_t gsmAverageBytesPerSecond(uint32_t rate);

struct SampleRecord {
    uint32_t rate;
    std::vector<uint8_t> gsm;  // whole 65-byte blocks
};
// The sample-record blob: a count, then each record's rate, average byte
// rate, byte count and GSM data.
bool encodeSampleRecords(const std::vector<SampleRecord>& records, std::vector<uint8_t>& blob, std::string& error);

// samples build: every file read, mixed, resampled to `rate` and encoded.
// A rate of 0 keeps each file's own rate.
bool buildSampleRecords(const std::vector<std::string>& paths, uint32_t rate, std::vector<uint8_t>& blob,
                        std::string& error);

}  // namespace velmora::tool
