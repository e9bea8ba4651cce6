// Rendering a whole piece to a WAV file, with an optional progress bar.
#pragma once

#include <cstdint>
#include <string>

#include "player/startup.h"

namespace velmora {

// Renders `blocks` blocks of the piece (the full piece by default) into a
// buffer of the full output length and writes it as a 16-bit stereo WAV.
// A progress bar goes to stderr when showProgress is set.
bool renderPieceToWav(const PieceData& piece, const std::string& path, bool showProgress, std::string& error,
                      uint32_t blocks = 0, uint32_t frames = 0);

}  // namespace velmora
