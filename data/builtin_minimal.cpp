// A minimal built-in piece: the fixed channel layout with no instruments and
// an empty song. It renders the full length in silence and stands in until
// the composed piece is compiled from data/.
#include "engine/patch_builder.h"
#include "player/startup.h"
#include "sequencer/song_builder.h"

namespace velmora {

PieceData builtinPiece() {
    PieceData piece;
    ChannelLayout layout;
    piece.patch = serializePatch(layout.builder.build(128.0f));
    std::string error;
    encodeSong({}, samplesPerTickFor(128.0, 480.0), piece.song, error);
    piece.samples = {0, 0, 0, 0};  // no records
    return piece;
}

}  // namespace velmora
