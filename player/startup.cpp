// Start-up: event list, engine, sample bank, in that order.
#include "player/startup.h"

#include "player/sample_bank.h"

namespace velmora {

// Parses and checks the song and the patch before touching any global state, so a malformed song
// or patch returns with the controller table and engine as they were. Only the sample bank can
// fail after initEngine has run, and buildSampleBank then leaves the bank empty.
bool startPlayer(Player& player, const PieceData& piece, std::string& error) {
    // Replaces every member, so the sequencer's cursor and clock restart at 0.
    player = Player{};
    if (!splitSongBlob(piece.song.data(), piece.song.size(), player.streams, error) ||
        !buildEventList(player.streams, player.events, error)) {
        error = "song: " + error;
        return false;
    }
    // The sequencer keeps a raw pointer into player.events, so that vector must not be resized or
    // reassigned while the player renders.
    player.sequencer.events = player.events.data();
    player.sequencer.count = static_cast<uint32_t>(player.events.size());
    if (!parsePatch(piece.patch.data(), piece.patch.size(), player.patch, error)) {
        error = "patch: " + error;
        return false;
    }
    resetControllerTable();
    initEngine(player.patch);
    if (!buildSampleBank(piece.samples.data(), piece.samples.size(), error)) {
        error = "samples: " + error;
        return false;
    }
    return true;
}

// Parses into locals and never touches a Player or the engine; a failed parse adds no line because
// of the short-circuiting &&.
std::vector<std::string> ignoredBytes(const PieceData& piece, const std::string& songName, const std::string& patchName) {
    std::vector<std::string> lines;
    std::string error, warning;
    SongStream streams[kSongStreams];
    if (splitSongBlob(piece.song.data(), piece.song.size(), streams, error, &warning) && !warning.empty())
        lines.push_back(songName + ": " + warning);
    Patch patch;
    if (parsePatch(piece.patch.data(), piece.patch.size(), patch, error, &warning) && !warning.empty())
        lines.push_back(patchName + ": " + warning);
    return lines;
}

}  // namespace velmora
