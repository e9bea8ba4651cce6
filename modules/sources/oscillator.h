// The Oscillator source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processOscillator(Node& node, int32_t clock);

}  // namespace velmora
