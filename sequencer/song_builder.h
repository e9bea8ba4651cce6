// Encodes timed events into the song blob format: per channel a NoteOn list,
// a NoteOff list and 34 controller lists, times as indices into a table of
// distinct tick increments, keys, velocities and values as 8-bit differences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/song.h"

namespace velmora {

struct TickEvent {
    uint32_t tick;
    int32_t channel;  // 0..15
    EventKind kind;
    int32_t data1;  // key, or controller 0..33
    int32_t data2;  // velocity (NoteOn), ignored (NoteOff), value (ControlChange)
};

// 44,100 * 60 / (tempo * ticksPerBeat).
double samplesPerTickFor(double tempo, double ticksPerBeat);

// Within each list, events keep their order among equal ticks. Fails with a
// message when the events do not fit the format (channel, controller, key,
// velocity or value out of range, too many events or distinct increments).
bool encodeSong(const std::vector<TickEvent>& events, double samplesPerTick, std::vector<uint8_t>& blob,
                std::string& error);

}  // namespace velmora
