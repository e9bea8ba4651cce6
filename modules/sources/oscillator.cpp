// Placeholder until the Oscillator module is built: renders silence.
#include "modules/sources/oscillator.h"

namespace velmora {

void processOscillator(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

}  // namespace velmora
