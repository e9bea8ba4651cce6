// Reading what the player tests collect: logs, raw device streams and WAV
// renders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

using Samples = std::vector<int16_t>;  // interleaved stereo

std::string readText(const std::string& path);

// A file of raw 16-bit little-endian samples.
Samples readRaw(const std::string& path);

// The samples of a 16-bit PCM WAV file's data chunk; empty when there is none.
Samples readWavData(const std::string& path);

// 0 when the file does not exist.
off_t fileSize(const std::string& path);

}  // namespace velmora::test
