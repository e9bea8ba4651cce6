// The built-in piece: the patch, song and sample records compiled from the
// sources in data/ at build time and embedded as byte arrays.
#include <cstddef>

#include "player/startup.h"

namespace velmora {

extern const unsigned char kBuiltinPatch[];
extern const size_t kBuiltinPatchSize;
extern const unsigned char kBuiltinSong[];
extern const size_t kBuiltinSongSize;
extern const unsigned char kBuiltinSamples[];
extern const size_t kBuiltinSamplesSize;

PieceData builtinPiece() {
    PieceData piece;
    piece.patch.assign(kBuiltinPatch, kBuiltinPatch + kBuiltinPatchSize);
    piece.song.assign(kBuiltinSong, kBuiltinSong + kBuiltinSongSize);
    piece.samples.assign(kBuiltinSamples, kBuiltinSamples + kBuiltinSamplesSize);
    return piece;
}

}  // namespace velmora
