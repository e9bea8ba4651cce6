// GSM 06.10 full-rate codec in the WAVE_FORMAT_GSM610 layout: each 65-byte
// block holds two 160-sample frames (320 samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

constexpr size_t kGsm610BlockBytes = 65;
constexpr size_t kGsm610BlockSamples = 320;

// Decodes byteCount / 65 whole blocks (a trailing partial block is ignored)
// into 320 samples each, with one decoder state carried across all blocks.
std::vector<int16_t> decodeGsm610(const uint8_t* data, size_t byteCount);

// Encodes samples into whole blocks; the last block is padded with silence.
std::vector<uint8_t> encodeGsm610(const int16_t* samples, size_t count);

}  // namespace velmora
