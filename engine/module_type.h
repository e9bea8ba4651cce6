// Module type numbers: the low seven bits of a patch descriptor word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The input count of a type that no descriptor may name: an empty slot, or
// the Constant, which lives in the constant areas.
constexpr int kNoDescriptor = -1;

// What the order in which nodes render can change, for code that renders
// them in another order than the pulls would (the voices' lockstep pass).
// A module that gains or loses one of these must say so in its entry.
enum ModuleTrait : uint32_t {
    PullsEveryInput = 1,      // every rendered block pulls every input
    ReadsWithoutPulling = 2,  // reads its inputs' blocks without pulling them
    ReadsCurrentVoice = 4,    // reads the note being rendered
    DrawsRandom = 8,          // draws from the engine's random stream
    WritesLinesInOrder = 16,  // delay memory written in order and counted (see countLineFrames)
};

// Everything the engine, the validator, the patch compiler and the tests
// need to know of a module type, in one entry: its name, its process
// routine, the number of inputs a node of the type has, its traits, the
// private memory it gets (zero-filled when the node is created) and its init
// routine, which sets the state that starts other than zero (null for none).
struct ModuleEntry {
    const char* name;  // null for an empty slot
    ProcessFn process;
    int inputCount;
    uint32_t traits;  // ModuleTrait bits
    uint32_t memoryBytes;
    InitFn init;
};

// The 48-slot table; an empty slot has null routines and a null name.
extern const ModuleEntry kModuleTable[kModuleSlots];

inline bool hasTrait(ModuleType type, ModuleTrait trait) {
    return (kModuleTable[static_cast<int>(type)].traits & trait) != 0;
}

inline bool isFilledSlot(uint32_t type) {
    return type < kModuleSlots && kModuleTable[type].process != nullptr;
}

// For inputs given by the names of a module's header (a list of input
// numbers), the position in that list of the one given for each input of the
// type in order. Every input of the type's table entry must be given exactly
// once; otherwise it throws std::logic_error naming the module and the input.
std::vector<size_t> namedInputOrder(ModuleType type, const std::vector<int>& names);

// Gives a new, zero-filled node of a filled slot's type its routines, its
// private memory and its initial state.
void setUpNode(Node& node, uint32_t type);
// Whether the routine is that of a module whose delay memory is written in
// order and counted (WritesLinesInOrder).
bool writesLinesInOrder(ProcessFn process);

}  // namespace velmora
