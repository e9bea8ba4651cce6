// Placeholder until the Envelope module is built: renders silence.
#include "modules/sources/envelope.h"

namespace velmora {

void processEnvelope(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
