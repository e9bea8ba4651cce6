// The GraphicEq processor module.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processGraphicEq(Node& node, int32_t clock);

constexpr int kGraphicEqBands = 10;

enum GraphicEqInput : int {
    GraphicEqInSignal = 0,
    GraphicEqInFirstBand = 1,  // one gain control per band, lowest band first
    GraphicEqInGain = GraphicEqInFirstBand + kGraphicEqBands,  // the gain of the signal going in
    GraphicEqInputCount = GraphicEqInGain + 1,
};

// Its private memory: the band histories of both passes of both channels.
constexpr uint32_t kGraphicEqMemoryBytes = 960;
// Starts the history slots in their order of use.
void initGraphicEq(Node& node);

}  // namespace velmora
