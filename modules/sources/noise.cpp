// Placeholder until the Noise module is built: renders silence.
#include "modules/sources/noise.h"

namespace velmora {

void processNoise(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
