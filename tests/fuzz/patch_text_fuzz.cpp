// Fuzzes the patch language compiler: any text compiles to a valid patch or
// gives a FILE:LINE message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/patch_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::Patch patch;
    std::string error;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (velmora::tool::compilePatchText(text, "fuzz.patch", patch, error) && !velmora::validatePatch(patch).empty())
        __builtin_trap();
    return 0;
}
