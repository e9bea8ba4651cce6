/*
 * Loads what the tests leave on disk: whole text files, raw sample files, a WAV file's data chunk,
 * and a file's size. Each reader takes in the whole file before interpreting it, and a missing
 * file gives empty results or size 0.
 */
#include "player_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::test {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Samples readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A trailing odd byte is dropped, so a 5-byte file gives 2 samples.
    Samples samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

Samples readWavData(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Skips the 12-byte RIFF header; each chunk follows as a 4-byte id and a 4-byte size.
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // The size is clamped to the bytes present, so a truncated file yields the samples it
            // holds.
            Samples samples(std::min<size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        // Chunks are padded to even length: a size of 17 advances 26 bytes.
        at += 8 + size + (size & 1);
    }
    return {};
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace velmora::test
