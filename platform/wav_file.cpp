// WAV writing through a temporary file and an atomic rename.
#include "platform/wav_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#ifdef _WIN32
#include <process.h>
// The process id keeps the temporary names of two processes writing the same path apart.
#define VELMORA_GETPID _getpid
#else
#include <unistd.h>
#define VELMORA_GETPID getpid
#endif

namespace velmora {

namespace {

// Least significant byte first, as WAV requires: 0x12345678 becomes 78 56 34 12.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The header of a WAV file of `frames` frames: PCM (format 1) or IEEE float
// (format 3, with the extension size and the fact chunk non-PCM files carry).
std::vector<uint8_t> wavHeader(bool isFloat, uint16_t channels, uint32_t sampleRate, uint32_t frames) {
    const uint16_t bytesPerSample = isFloat ? 4 : 2;
    // Computed in 32 bits; finish keeps the frame count low enough that a float stream's size
    // fits. For example, 44,100 stereo float frames take 44,100 * 2 * 4 = 352,800 bytes.
    const uint32_t dataBytes = frames * channels * bytesPerSample;
    const uint32_t formatBytes = isFloat ? 18 : 16;
    const uint32_t factBytes = isFloat ? 12 : 0;
    std::vector<uint8_t> header;
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after its own 8 bytes: "WAVE", the fmt chunk's 8-byte header
    // and body, the fact chunk, the data chunk's header and the samples. That is 36 + dataBytes
    // for PCM and 50 + dataBytes for float.
    putU32(header, 4 + 8 + formatBytes + factBytes + 8 + dataBytes);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putU32(header, formatBytes);
    putU16(header, isFloat ? 3 : 1);
    putU16(header, channels);
    putU32(header, sampleRate);
    // Average bytes per second: 44,100 Hz stereo 16-bit gives 176,400.
    putU32(header, sampleRate * channels * bytesPerSample);
    putU16(header, static_cast<uint16_t>(channels * bytesPerSample));
    putU16(header, static_cast<uint16_t>(8 * bytesPerSample));
    if (isFloat) {
        putU16(header, 0);  // no extension
        header.insert(header.end(), {'f', 'a', 'c', 't'});
        putU32(header, 4);
        putU32(header, frames);
    }
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    putU32(header, dataBytes);
    return header;
}

// Renames a finished temporary file to its name (replacing an older file).
bool moveIntoPlace(const std::string& temporary, const std::string& path, std::string& error) {
#ifdef _WIN32
    std::remove(path.c_str());  // rename does not replace an existing file there
#endif
    // The rename's errno is saved before remove can overwrite it. The temporary is then deleted,
    // so a failed rename leaves nothing behind.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int savedErrno = errno;
        std::remove(temporary.c_str());
        error = "cannot write " + path + ": " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

// The stream gathers up to 65,536 floats (256 KiB) before each fwrite.
constexpr size_t kStreamBufferSamples = 1 << 16;

}  // namespace

bool FloatWavStream::open(const std::string& path, uint16_t channels, uint32_t sampleRate, std::string& error) {
    // discard first closes and deletes the temporary of any stream still open, so reopening starts
    // afresh.
    discard();
    path_ = path;
    temporary_ = temporaryPathFor(path);
    channels_ = channels;
    sampleRate_ = sampleRate;
    frames_ = 0;
    errno_ = 0;
    file_ = std::fopen(temporary_.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // A placeholder header with zero frames; finish rewrites it once the frame count is known.
    const std::vector<uint8_t> header = wavHeader(true, channels, sampleRate, 0);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        discard();
        return false;
    }
    buffer_.clear();
    buffer_.reserve(kStreamBufferSamples);
    return true;
}

bool FloatWavStream::flush() {
    // errno_ is sticky: after one failed write nothing more is written and every later call
    // reports failure. The buffer is cleared either way. EIO stands in when fwrite fails without
    // setting errno.
    if (errno_ == 0 && !buffer_.empty() && std::fwrite(buffer_.data(), sizeof(float), buffer_.size(), file_) != buffer_.size())
        errno_ = errno != 0 ? errno : EIO;
    buffer_.clear();
    return errno_ == 0;
}

bool FloatWavStream::write(const float* samples, uint32_t frames) {
    if (file_ == nullptr || errno_ != 0) return false;
    const size_t count = static_cast<size_t>(frames) * channels_;
    // Samples are stored little-endian, which is the memory order on every
    // platform we build for.
    if (buffer_.size() + count > kStreamBufferSamples && !flush()) return false;
    // Buffered samples were flushed just above, so the file keeps call order. A block larger than
    // the whole buffer bypasses it.
    if (count > kStreamBufferSamples) {
        if (std::fwrite(samples, sizeof(float), count, file_) != count) errno_ = errno != 0 ? errno : EIO;
    } else {
        buffer_.insert(buffer_.end(), samples, samples + count);
    }
    frames_ += frames;
    return errno_ == 0;
}

bool FloatWavStream::finish(std::string& error) {
    if (file_ == nullptr) {
        error = "cannot write " + path_ + ": the file is not open";
        return false;
    }
    // The most frames whose float data keeps the RIFF size within 32 bits, with 64 bytes left for
    // the header. Stereo gives (4,294,967,295 - 64) / 8 = 536,870,903 frames.
    const uint64_t limit = (0xFFFFFFFFull - 64) / (4ull * channels_);
    if (flush() && frames_ > limit) errno_ = EFBIG;
    if (errno_ == 0) {
        const std::vector<uint8_t> header = wavHeader(true, channels_, sampleRate_, static_cast<uint32_t>(frames_));
        if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
            std::fflush(file_) != 0)
            errno_ = errno != 0 ? errno : EIO;
    }
    // The file is closed on every path, but a close failure is recorded only when nothing failed
    // earlier, so the first error is the one reported.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    if (errno_ != 0) {
        // On any failure only the temporary is deleted; an older file at path stays as it was.
        std::remove(temporary_.c_str());
        error = "cannot write " + path_ + ": " + std::strerror(errno_);
        return false;
    }
    return moveIntoPlace(temporary_, path_, error);
}

void FloatWavStream::discard() {
    // Does nothing when no file is open; otherwise the temporary is abandoned and path is never
    // touched.
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    std::remove(temporary_.c_str());
}

std::string temporaryPathFor(const std::string& path) {
    // For example, "out.wav" in process 4242 becomes "out.wav.part-4242". It stays in the target's
    // directory, so the rename does not cross file systems.
    return path + ".part-" + std::to_string(VELMORA_GETPID());
}

bool writeWavFile(const std::string& path, const int16_t* samples, uint32_t frames, uint16_t channels,
                  uint32_t sampleRate, std::string& error) {
    const std::vector<uint8_t> header = wavHeader(false, channels, sampleRate, frames);

    // A device or pipe (/dev/stdout, /dev/full) is written in place: renaming
    // a file over it would replace the device node.
    struct stat existing {};
    // A path that does not exist yet fails stat and is treated as a regular file.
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
    // errno is saved right after the writes, because fflush and fclose may change it. A later
    // failure replaces it only if the writes had succeeded.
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
        // A special path is the device itself and is never removed.
        if (!special) std::remove(temporary.c_str());
        error = "cannot write " + path + ": " + std::strerror(savedErrno);
        return false;
    }
    if (special) return true;
    return moveIntoPlace(temporary, path, error);
}

}  // namespace velmora
