// Per-block dispatch of the sorted events to the note handlers and the
// controller table.
#include "sequencer/sequencer.h"

#include <algorithm>

#include "voices/voice_manager.h"

namespace velmora {

float gControllerTable[kControllerTableSize];

void resetControllerTable() { std::fill(std::begin(gControllerTable), std::end(gControllerTable), 0.0f); }

void setController(int32_t channel, int32_t controller, int32_t value) {
    // Converts in double, then narrows to float; for example, a value of 64 is stored as 0.5 and
    // -128 as -1.0.
    gControllerTable[channel * 256 + controller] = static_cast<float>(static_cast<double>(value) / 128.0);
}

bool blockHasEvents(const Sequencer& s) {
    // Skips events earlier than clock, just as dispatchBlock does. Because the list is sorted by
    // time, the first remaining event decides the answer: with clock 32, an event at 47 gives true
    // and one at 48 gives false.
    for (uint32_t i = s.cursor; i != s.count; ++i) {
        if (s.events[i].time >= s.clock) return s.events[i].time < s.clock + 16;
    }
    return false;
}

void dispatchBlock(Sequencer& s) {
    const uint32_t end = s.clock + 16;
    while (s.cursor != s.count) {
        const Event& e = s.events[s.cursor];
        // Events stamped before the current block are passed over without reaching any handler.
        if (e.time < s.clock) {
            ++s.cursor;
            continue;
        }
        // The cursor stays on this event, so the next call starts from it.
        if (e.time >= end) break;
        switch (e.kind) {
            case NoteOn: noteOn(e.channel, e.data1, e.data2); break;
            case NoteOff: noteOff(e.channel, e.data1, e.data2); break;
            default: setController(e.channel, e.data1, e.data2); break;
        }
        ++s.cursor;
    }
    // Advances one block even when nothing was dispatched.
    s.clock = end;
}

}  // namespace velmora
