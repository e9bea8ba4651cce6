// The changing test piece.
#include "test_piece.h"

#include <fstream>

#include "engine/patch_builder.h"
#include "modules/processors/routing.h"
#include "sequencer/song_builder.h"
#include "voices/voice_modules.h"

namespace velmora::test {

// KeyTrack with a scale of 0.25 and VoiceRandom with an amount of 0.5 are summed by Add and placed
// in zone 0 of channel 0.
PieceData changingPiece() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    const auto key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, b.constant(0.25f)}}, false);
    const auto random = b.wire(ModuleType::VoiceRandom, {{VoiceRandomInAmount, b.constant(0.5f)}}, false);
    layout.setZone(0, 0, b.wire(ModuleType::Add, {{OperandInA, key}, {OperandInB, random}}, false));
    PieceData piece;
    piece.patch = serializePatch(b.build(128.0f));
    std::string error;
    // A single NoteOn at tick 0 on channel 0, key 60, velocity 100, timed at 480 ticks per beat
    // for the same 128 passed to build.
    encodeSong({{0, 0, EventKind::NoteOn, 60, 100}}, samplesPerTickFor(128.0, 480.0), piece.song, error);
    piece.samples = {0, 0, 0, 0};
    return piece;
}

void writePieceFiles(const PieceData& piece, const std::string& dir) {
    // Each temporary stream is flushed and closed at the end of its own statement, so both files
    // are complete when the function returns.
    std::ofstream(dir + "/piece.patch", std::ios::binary)
        .write(reinterpret_cast<const char*>(piece.patch.data()), static_cast<std::streamsize>(piece.patch.size()));
    std::ofstream(dir + "/piece.song", std::ios::binary)
        .write(reinterpret_cast<const char*>(piece.song.data()), static_cast<std::streamsize>(piece.song.size()));
}

}  // namespace velmora::test
