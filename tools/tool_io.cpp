// File helpers for velmora-tool.
#include "tools/tool_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/wav_file.h"
#include "player/piece_files.h"

namespace velmora::tool {

void warn(const std::string& line) { std::fprintf(stderr, "velmora-tool: warning: %s\n", line.c_str()); }

// Reads the raw bytes and copies them into text unchanged, with no newline or encoding conversion;
// on failure text is left untouched.
bool readTextFile(const std::string& path, std::string& text, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

bool writeFile(const std::string& path, const void* data, size_t size, std::string& error) {
    const std::string temporary = temporaryPathFor(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // A zero size skips fwrite, so an empty file is written without reading data.
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // The close result is checked because buffered bytes are only flushed at close and can fail
    // there.
    const bool closed = std::fclose(file) == 0;
    // The rename happens only after a full write and a clean close; any failure removes the
    // temporary file.
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace velmora::tool
