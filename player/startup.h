// The Player and the start-up steps that need no operating system: the song's
// event list, the engine and the sample bank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sequencer/sequencer.h"
#include "sequencer/song.h"

namespace velmora {

// The three assets of a piece, in their binary formats.
struct PieceData {
    std::vector<uint8_t> song;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> samples;
};

struct Player {
    SongStream streams[kSongStreams];
    Sequencer sequencer;
    std::vector<Event> events;
    Patch patch;  // the engine reads its words while rendering
};

// The built-in piece, compiled into the program.
PieceData builtinPiece();

// Splits the song and builds its event list, starts a fresh engine from the
// patch (controller table, random seed and instance stamp reset) and builds
// the sample bank. Every asset is checked before the engine sees it; false
// with a message naming the asset on malformed data.
bool startPlayer(Player& player, const PieceData& piece, std::string& error);

// One line for each of the song and the patch that carries bytes its loader
// ignores (after the song's last stream, after the patch's last word),
// starting with songName or patchName. A file that does not load gives no
// line: startPlayer reports it.
std::vector<std::string> ignoredBytes(const PieceData& piece, const std::string& songName, const std::string& patchName);

}  // namespace velmora
