// The Envelope source module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processEnvelope(Node& node, int32_t clock);

}  // namespace velmora
