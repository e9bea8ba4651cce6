// Processors that re-read their controls only every 16 blocks count the
// blocks in the low byte of a state word, read as a signed byte.
#pragma once

#include <cstdint>

namespace velmora {

// Takes one block off the countdown in the low byte of word (the other bytes
// stay as they are); when it goes below zero it restarts at 15 and the
// controls are due.
inline bool controlsDue(uint32_t& word) {
    constexpr uint32_t kByteMask = 0xff;
    constexpr int8_t kRestart = 15;
    auto countdown = static_cast<int8_t>(word & kByteMask);
    --countdown;
    const bool due = countdown < 0;
    if (due) countdown = kRestart;
    word = (word & ~kByteMask) | static_cast<uint8_t>(countdown);
    return due;
}

}  // namespace velmora
