// A small writer of 16-bit PCM WAV files that never leaves a partial file
// under the requested name: it writes a temporary file beside it and renames
// it when complete.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Writes frames * channels interleaved samples. False with a message (naming
// the file and the system's reason) on any failure; the temporary file is
// removed then.
bool writeWavFile(const std::string& path, const int16_t* samples, uint32_t frames, uint16_t channels,
                  uint32_t sampleRate, std::string& error);

// The temporary name writeWavFile uses for path, so a signal handler can
// remove it if the process is interrupted while writing.
std::string temporaryPathFor(const std::string& path);

}  // namespace velmora
