// The Biquad processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processBiquad(Node& node, int32_t clock);

}  // namespace velmora
