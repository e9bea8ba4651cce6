// The sample bank: built-in GSM 06.10 records decoded once at start-up and
// resampled to 44,100 Hz into the Sampler's slots (record i into slot i),
// which it reads while the piece renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/sources/sampler.h"
#include "platform/gsm610.h"

namespace velmora {

constexpr uint32_t kOutputRate = 44100;

// One record of the built-in sample data: little-endian u16 rate, u16
// averageBytesPerSecond, u32 byteCount, then byteCount bytes of GSM 06.10
// blocks. The blob is a u32 record count followed by the records.
struct SampleRecord {
    uint16_t rate = 0;
    uint16_t averageBytesPerSecond = 0;
    std::vector<uint8_t> gsmData;
};

// Lays records out in the blob format buildSampleBank reads.
std::vector<uint8_t> encodeSampleRecords(const std::vector<SampleRecord>& records);

// Turns one record's compressed bytes into 16-bit samples at the record's
// rate. The bank always uses byteCount / 65 * 320 samples, whatever length the
// decoder returns: missing samples are silence, extra ones are dropped.
using SampleDecoder = std::vector<int16_t> (*)(const uint8_t* gsmData, size_t byteCount);

// Decodes every record of a sample-record blob into the bank (after clearing
// it). Checks the records first: a count above 64, a rate of 0 or above
// 44,100, a byte count that is not whole 65-byte blocks (or no block at all),
// data that ends before a record does, or a record too long for a 32-bit
// frame count once resampled is an error naming the record, and the bank
// stays empty.
bool buildSampleBank(const uint8_t* data, size_t size, std::string& error);
// The same with another decoder in place of the system's GSM 06.10 one
// (platform/gsm_record.h; null selects it).
bool buildSampleBank(const uint8_t* data, size_t size, std::string& error, SampleDecoder decoder);
// Frees every slot.
void clearSampleBank();

}  // namespace velmora
