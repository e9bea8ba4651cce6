// Placeholder until the GraphicEq module is built: renders silence.
#include "modules/processors/graphic_eq.h"

namespace velmora {

void processGraphicEq(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
