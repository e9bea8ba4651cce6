// Fuzzes the sample-record loader: the bank is built from any bytes or the
// records are refused with a message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "player/sample_bank.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    velmora::buildSampleBank(data, size, error);
    velmora::clearSampleBank();
    return 0;
}
