// The Sampler source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processSampler(Node& node, int32_t clock);

}  // namespace velmora
