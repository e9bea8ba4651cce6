// Placeholder codec: decodes to silence and encodes to zero blocks.
#include "platform/gsm610.h"

namespace velmora {

std::vector<int16_t> decodeGsm610(const uint8_t*, size_t byteCount) {
    return std::vector<int16_t>(byteCount / kGsm610BlockBytes * kGsm610BlockSamples, 0);
}

std::vector<uint8_t> encodeGsm610(const int16_t*, size_t count) {
    return std::vector<uint8_t>((count + kGsm610BlockSamples - 1) / kGsm610BlockSamples * kGsm610BlockBytes, 0);
}

}  // namespace velmora
