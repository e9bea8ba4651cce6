// The Waveguide source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processWaveguide(Node& node, int32_t clock);

}  // namespace velmora
