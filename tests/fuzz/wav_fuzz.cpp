// Fuzzes the GSM WAV reader behind `gsm decode`, and the decoder over the
// blocks it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gsm610.h"
#include "tools/samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> gsm;
    uint32_t rate = 0, count = 0;
    std::string error;
    if (!velmora::tool::parseGsmWav(data, size, gsm, rate, count, error)) return 0;
    velmora::decodeGsm610(gsm.data(), gsm.size());
    return 0;
}
