// Delay lines: the tuned delay and the feedback echo.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processTunedDelay(Node& node, int32_t clock);
void processEcho(Node& node, int32_t clock);

}  // namespace velmora
