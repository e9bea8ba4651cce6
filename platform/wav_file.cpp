// WAV writing through a temporary file and an atomic rename.
#include "platform/wav_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#ifdef _WIN32
#include <process.h>
#define VELMORA_GETPID _getpid
#else
#include <unistd.h>
#define VELMORA_GETPID getpid
#endif

namespace velmora {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::string temporaryPathFor(const std::string& path) {
    return path + ".part-" + std::to_string(VELMORA_GETPID());
}

bool writeWavFile(const std::string& path, const int16_t* samples, uint32_t frames, uint16_t channels,
                  uint32_t sampleRate, std::string& error) {
    const uint32_t dataBytes = frames * channels * 2u;
    std::vector<uint8_t> header;
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    putU32(header, 36 + dataBytes);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putU32(header, 16);
    putU16(header, 1);  // PCM
    putU16(header, channels);
    putU32(header, sampleRate);
    putU32(header, sampleRate * channels * 2u);
    putU16(header, static_cast<uint16_t>(channels * 2u));
    putU16(header, 16);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    putU32(header, dataBytes);

    // A device or pipe (/dev/stdout, /dev/full) is written in place: renaming
    // a file over it would replace the device node.
    struct stat existing {};
    const bool special = stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
    const std::string temporary = special ? path : temporaryPathFor(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Samples are stored little-endian, which is the memory order on every
    // platform we build for.
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
              std::fwrite(samples, 2, static_cast<size_t>(frames) * channels, file) == static_cast<size_t>(frames) * channels;
    int savedErrno = errno;
    if (std::fflush(file) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        if (!special) std::remove(temporary.c_str());
        error = "cannot write " + path + ": " + std::strerror(savedErrno);
        return false;
    }
    if (special) return true;
#ifdef _WIN32
    std::remove(path.c_str());  // rename does not replace an existing file there
#endif
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        savedErrno = errno;
        std::remove(temporary.c_str());
        error = "cannot write " + path + ": " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

}  // namespace velmora
