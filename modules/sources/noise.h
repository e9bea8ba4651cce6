// The Noise source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processNoise(Node& node, int32_t clock);

}  // namespace velmora
