// Node allocation and the init routines that give a node private memory.
#include "engine/node.h"

#include <cstdlib>

#include "engine/engine.h"

namespace velmora {

void initVoiceMemory(Node& node) {
    node.buffer = std::calloc(kVoicesPerChannel, sizeof(Voice));
}

void initEqualiserMemory(Node& node) {
    node.buffer = std::calloc(1, kEqualiserMemoryBytes);
    node.state.i[1] = 2;
    node.state.i[2] = 1;
}

// calloc maps large zero-filled blocks lazily, so a delay line only becomes
// resident as far as it has been written.
void initDelayMemory(Node& node) { node.buffer = std::calloc(1, kDelayMemoryBytes); }

}  // namespace velmora
