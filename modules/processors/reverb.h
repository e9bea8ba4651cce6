// The Reverb processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processReverb(Node& node, int32_t clock);

}  // namespace velmora
