// GSM 06.10 decoding through the Windows Audio Compression Manager and the
// system's GSM 6.10 codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// Converts byteCount bytes of WAVE_FORMAT_GSM610 blocks at this rate and
// average byte rate into 16-bit mono PCM at the same rate. The result holds
// as many samples as the codec announced for the input (640 bytes per
// 65-byte block); whatever it did not write stays zero. False when the codec
// manager has no stream for these formats.
bool decodeGsmWithCodecManager(uint32_t rate, uint32_t averageBytesPerSecond, const uint8_t* gsmData,
                               size_t byteCount, std::vector<int16_t>& samples);

}  // namespace velmora
