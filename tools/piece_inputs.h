// The inputs of the commands that take a piece: a song given as a binary
// song, a score or a MIDI file (with an optional score beside a binary, for
// its sections), and a patch given as a binary patch or patch text (whose
// channel names then come along).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "player/startup.h"
#include "tools/patch_text.h"
#include "tools/timeline.h"

namespace velmora::tool {

struct SongInput {
    std::vector<uint8_t> blob;  // the binary song
    Timeline timeline;          // sections only when a score was given
};

// `path` is a binary song, a score or a Standard MIDI File (told apart by
// content: a MIDI header, or text without NUL bytes for a score). A
// non-empty `scorePath` names the score of a binary song; it must compile to
// that very song. Messages name the file at fault.
bool loadSong(const std::string& path, const std::string& scorePath, SongInput& song, std::string& error);

struct PatchInput {
    Patch patch;
    std::vector<uint8_t> bytes;  // the binary patch
    ChannelNames names;          // empty unless the patch was text
};

// `path` is a binary patch or patch text. Messages name the file.
bool loadPatch(const std::string& path, PatchInput& patch, std::string& error);

// A whole piece for rendering: song and patch as above, and the sample
// records (an empty bank when samplesPath is empty). Each asset is checked,
// so a message names the file at fault.
struct PieceInput {
    PieceData data;
    ChannelNames names;
    Timeline timeline;
    uint16_t playing = 0;  // channels the song plays notes on (bit n = channel n)
};
bool loadPiece(const std::string& patchPath, const std::string& songPath, const std::string& scorePath,
               const std::string& samplesPath, PieceInput& piece, std::string& error);
// A piece already in its binary form (the built-in one, say): no names, and
// a timeline without sections.
bool pieceFromData(PieceData data, PieceInput& piece, std::string& error);

// A score or MIDI file compiled to a binary song, and the score's timeline
// (MIDI files have no sections).
bool songFromSource(const std::string& path, std::vector<uint8_t>& blob, Timeline* timeline, std::string& error);
bool compilePatchFile(const std::string& path, Patch& patch, std::string& error, ChannelNames* names = nullptr);
bool loadPatchBinary(const std::string& path, Patch& patch, std::string& error);

// "3" or "3 bass".
std::string channelLabel(int channel, const ChannelNames& names);
// A list of channels "0,3,bass": numbers 0..15 or names from the patch text.
// False with a message for an unknown name or a number above 15.
bool parseChannelList(const std::string& text, const ChannelNames& names, uint16_t& mask, std::string& error);

}  // namespace velmora::tool
