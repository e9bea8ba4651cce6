// A piece given by its files, the way `velmora-tool play` takes it: patch
// text, a score or MIDI file and sample WAVs (compiled on the spot), the
// binary files, or a folder laid out like data/ (piece.patch, piece.score,
// samples/*.wav).
#pragma once

#include <string>
#include <vector>

#include "player/startup.h"
#include "tools/piece_inputs.h"

namespace velmora::tool {

// What was read to make a piece: the files, and the folders whose every WAV
// file was taken (a piece folder's samples/).
struct SourceFiles {
    std::vector<std::string> files;
    std::vector<std::string> wavFolders;
};

// Reads and compiles the piece the arguments name. Exactly one patch and one
// song are needed; samples are WAV files (slot 0 first, in the order given)
// or one file of sample records, or none. The timeline carries the score's
// tempo and sections (the song's tempo alone for a MIDI file or a binary
// song), and the channels' names come from patch text. Compile errors read
// "FILE:LINE: message"; a file that cannot be read is named. `read` lists
// the files whatever the outcome, as far as the arguments tell them.
bool compilePieceSources(const std::vector<std::string>& arguments, PieceData& piece, Timeline& timeline,
                         ChannelNames& names, SourceFiles& read, std::string& error);

}  // namespace velmora::tool
