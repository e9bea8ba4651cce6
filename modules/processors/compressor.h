// The Compressor processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processCompressor(Node& node, int32_t clock);

}  // namespace velmora
