// The GSM 06.10 decoder the sample bank uses on this system: the system's
// codec manager on Windows (unless built with VELMORA_WINDOWS_ACM=OFF), the
// project's own decoder (platform/gsm610.h) everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// Decodes one sample record's compressed bytes (whole 65-byte blocks) at the
// record's rate and average byte rate into 320 samples per block.
std::vector<int16_t> decodeGsmRecord(uint32_t rate, uint32_t averageBytesPerSecond, const uint8_t* gsmData,
                                     size_t byteCount);

}  // namespace velmora
