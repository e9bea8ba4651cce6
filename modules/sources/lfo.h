// The Lfo source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processLfo(Node& node, int32_t clock);

}  // namespace velmora
