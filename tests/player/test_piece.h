// A small piece for the player tests whose output is never silent and changes
// with every block: one held note on channel 0 whose template adds the key's
// value to a fresh random draw. The template reports no envelope stage, so
// its voice is rebuilt (and draws again) every block.
#pragma once

#include <string>

#include "player/startup.h"

namespace velmora::test {

PieceData changingPiece();

// Writes the piece's patch and song to dir/piece.patch and dir/piece.song.
void writePieceFiles(const PieceData& piece, const std::string& dir);

}  // namespace velmora::test
