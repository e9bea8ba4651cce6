// A small writer of 16-bit PCM WAV files (and a streaming writer of float ones) that never leaves a partial file
// under the requested name: it writes a temporary file beside it and renames
// it when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora {

// Writes frames * channels interleaved samples. False with a message (naming
// the file and the system's reason) on any failure; the temporary file is
// removed then.
bool writeWavFile(const std::string& path, const int16_t* samples, uint32_t frames, uint16_t channels,
                  uint32_t sampleRate, std::string& error);

// A 32-bit float WAV written as it goes: samples are buffered and appended,
// and finish() fills in the sizes and renames the temporary file to the
// requested name. Destroyed unfinished, it removes the temporary file.
class FloatWavStream {
public:
    FloatWavStream() = default;
    FloatWavStream(const FloatWavStream&) = delete;
    FloatWavStream& operator=(const FloatWavStream&) = delete;
    ~FloatWavStream() { discard(); }

    // Creates the temporary file and writes a header. False with a message
    // naming the file and the system's reason.
    bool open(const std::string& path, uint16_t channels, uint32_t sampleRate, std::string& error);
    // Appends frames * channels interleaved samples (false once a write fails;
    // finish() then gives the reason).
    bool write(const float* samples, uint32_t frames);
    bool finish(std::string& error);
    // Closes and removes the temporary file (nothing under the requested name).
    void discard();

private:
    bool flush();

    std::string path_, temporary_;
    std::FILE* file_ = nullptr;
    std::vector<float> buffer_;
    uint16_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint64_t frames_ = 0;
    int errno_ = 0;
};

// The temporary name writeWavFile uses for path, so a signal handler can
// remove it if the process is interrupted while writing.
std::string temporaryPathFor(const std::string& path);

}  // namespace velmora
