// The patch language: a readable text that compiles to the binary patch
// words, and the decompiler that writes a binary patch back as such text.
#pragma once

#include <string>

#include "engine/engine.h"

namespace velmora::tool {

// Compiles patch text. `fileName` is used in messages, which read
// "FILE:LINE: message". The result has passed validatePatch.
bool compilePatchText(const std::string& text, const std::string& fileName, Patch& patch, std::string& error);

// Writes a valid binary patch as patch text that compiles back to the same
// words (for patches whose constants are all used and whose zone key ranges
// are plain ranges, which is what the compiler makes).
std::string decompilePatch(const Patch& patch);

}  // namespace velmora::tool
