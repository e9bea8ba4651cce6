// Placeholder until the delay modules are built: render silence.
#include "modules/processors/delays.h"

namespace velmora {

namespace {
void silence(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}
}  // namespace

void processTunedDelay(Node& node, int32_t clock) { silence(node, clock); }
void processEcho(Node& node, int32_t clock) { silence(node, clock); }

}  // namespace velmora
