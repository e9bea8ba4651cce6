// The Shaper processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processShaper(Node& node, int32_t clock);

}  // namespace velmora
