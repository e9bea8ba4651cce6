// The GraphicEq processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processGraphicEq(Node& node, int32_t clock);

// Its private memory: the band histories of both passes of both channels.
constexpr uint32_t kGraphicEqMemoryBytes = 960;
// Starts the history slots in their order of use.
void initGraphicEq(Node& node);

}  // namespace velmora
