// Rendering a whole piece to a WAV file, with an optional progress bar.
#pragma once

#include <cstdint>
#include <string>

#include "player/render.h"
#include "player/startup.h"

namespace velmora {

// Renders the piece's first `frames` frames (the whole piece by default) and
// writes exactly those as a 16-bit stereo WAV. A progress bar goes to stderr
// when showProgress is set.
bool renderPieceToWav(const PieceData& piece, const std::string& path, bool showProgress, std::string& error,
                      uint32_t frames = kOutputFrames);

}  // namespace velmora
