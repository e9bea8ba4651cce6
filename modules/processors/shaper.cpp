// Placeholder until the Shaper module is built: renders silence.
#include "modules/processors/shaper.h"

namespace velmora {

void processShaper(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
