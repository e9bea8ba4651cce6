// Module type numbers: the low seven bits of a patch descriptor word.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

enum class ModuleType : uint8_t {
    Mul = 0,
    ChannelGate = 1,
    VoiceManager = 2,
    Mixer = 3,
    VoiceAmp = 4,
    Envelope = 5,
    Lfo = 6,
    Noise = 7,
    Oscillator = 8,
    Waveguide = 9,
    Shaper = 10,
    Biquad = 12,
    GraphicEq = 14,
    TunedDelay = 15,
    Echo = 16,
    Reverb = 17,
    Compressor = 18,
    DcBlocker = 20,
    Controller = 22,
    KeyTrack = 23,
    VelocityTrack = 24,
    Crossfade = 25,
    Add = 26,
    MulAlt = 27,  // a second slot for the same Mul routine
    Clip = 29,
    Pan = 30,
    VoiceRandom = 31,
    Sampler = 36,
    Constant = 47,
};

constexpr int kModuleSlots = 48;

struct ModuleEntry {
    ProcessFn process;
    InitFn init;  // null means the default init, which does nothing
    const char* name;  // null for an empty slot
};

// The 48-slot table; an empty slot has null routines and a null name.
extern const ModuleEntry kModuleTable[kModuleSlots];

inline bool isFilledSlot(uint32_t type) {
    return type < kModuleSlots && kModuleTable[type].process != nullptr;
}

}  // namespace velmora
