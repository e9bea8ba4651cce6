// The patch language: a readable text that compiles to the binary patch
// words, and the decompiler that writes a binary patch back as such text.
#pragma once

#include <array>
#include <string>

#include "engine/engine.h"

namespace velmora::tool {

// The names channel blocks may give their channels (`channel 4 bass { ... }`),
// empty where none is given. Only the text has them: a binary patch carries
// no names.
using ChannelNames = std::array<std::string, kChannels>;

// Compiles patch text. `fileName` is used in messages, which read
// "FILE:LINE: message". The result has passed validatePatch.
bool compilePatchText(const std::string& text, const std::string& fileName, Patch& patch, std::string& error,
                      ChannelNames* names = nullptr);

// Writes a valid binary patch as patch text that compiles back to the same
// words (for patches whose constants are all used and whose zone key ranges
// are plain ranges, which is what the compiler makes).
std::string decompilePatch(const Patch& patch);

}  // namespace velmora::tool
