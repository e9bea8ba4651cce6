// Until the audio platform layer lands, playing says so and exits.
#include <cstdio>

#include "player/playback.h"

namespace velmora {

int playPiece(const PieceData&) {
    std::fprintf(stderr, "velmora: real-time playback is not built yet; use --wav FILE\n");
    return 1;
}

}  // namespace velmora
