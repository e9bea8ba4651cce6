// Reading a piece's assets from files, for playing or rendering external data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// Reads a whole file; false with a message naming the file on failure.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

}  // namespace velmora
