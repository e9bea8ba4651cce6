// Per-block event dispatch and the channel controller table.
#pragma once

#include <cstdint>

#include "sequencer/song.h"

namespace velmora {

constexpr int kControllerTableChannels = 16;
constexpr int kControllerTableSize = kControllerTableChannels * 256;

// 16 channels x 256 controllers, value / 128, read by Controller nodes.
extern float gControllerTable[kControllerTableSize];

struct Sequencer {
    const Event* events = nullptr;
    uint32_t count = 0;
    uint32_t cursor = 0;
    uint32_t clock = 0;  // first frame of the block about to render
};

// Hands every event of the block [clock, clock + 16) to its handler, in list
// order, then advances the clock by 16.
void dispatchBlock(Sequencer& sequencer);
// Whether dispatchBlock would hand an event to a handler now; the handlers'
// arithmetic is the only arithmetic it does.
bool blockHasEvents(const Sequencer& sequencer);
void setController(int32_t channel, int32_t controller, int32_t value);
void resetControllerTable();

}  // namespace velmora
