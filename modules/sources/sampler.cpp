// Placeholder until the Sampler module is built: renders silence.
#include "modules/sources/sampler.h"

namespace velmora {

void processSampler(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
