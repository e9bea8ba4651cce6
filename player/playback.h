// Real-time playback of a piece: the window, the render thread, the audio
// device and the main loop. Returns the process's exit code.
#pragma once

#include "player/startup.h"

namespace velmora {

int playPiece(const PieceData& piece);

}  // namespace velmora
