// Fuzzes the binary patch loader: any bytes give a patch that passed every
// rule, or a message; never a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::Patch patch;
    std::string error;
    if (!velmora::parsePatch(data, size, patch, error) && error.empty()) __builtin_trap();
    return 0;
}
