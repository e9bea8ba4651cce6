// Placeholder until the Compressor module is built: renders silence.
#include "modules/processors/compressor.h"

namespace velmora {

void processCompressor(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
