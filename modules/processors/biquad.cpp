// Placeholder until the Biquad module is built: renders silence.
#include "modules/processors/biquad.h"

namespace velmora {

void processBiquad(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
