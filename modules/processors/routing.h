// Arithmetic and routing: products, sums, blends, clamps, panning, the send
// mixer, the DC blocker and the controller reader.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

// The DcBlocker's pole; the Reverb's output high-pass uses it too.
constexpr double kDcBlockerFeedback = 1.0 - 0.00390625;

void processMul(Node& node, int32_t clock);
void processAdd(Node& node, int32_t clock);
void processCrossfade(Node& node, int32_t clock);
void processClip(Node& node, int32_t clock);
void processMixer(Node& node, int32_t clock);
void processPan(Node& node, int32_t clock);
void processDcBlocker(Node& node, int32_t clock);
void processController(Node& node, int32_t clock);
void processConstant(Node& node, int32_t clock);

}  // namespace velmora
