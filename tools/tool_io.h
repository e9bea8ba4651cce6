// File helpers for velmora-tool: whole-file reads and writes with messages
// that name the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tool {

// Prints "velmora-tool: warning: LINE" on stderr.
void warn(const std::string& line);

bool readTextFile(const std::string& path, std::string& text, std::string& error);
// Writes under a temporary name and renames, so a failed write never leaves
// a partial file under the requested name.
bool writeFile(const std::string& path, const void* data, size_t size, std::string& error);
inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    return writeFile(path, bytes.data(), bytes.size(), error);
}
inline bool writeFile(const std::string& path, const std::string& text, std::string& error) {
    return writeFile(path, text.data(), text.size(), error);
}

}  // namespace velmora::tool
