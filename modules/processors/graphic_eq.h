// The GraphicEq processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processGraphicEq(Node& node, int32_t clock);

}  // namespace velmora
