// Helpers for building small graphs in tests: constant nodes, module nodes
// wired by hand, a voice to render against, and a fresh engine.
#pragma once

#include <bit>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"
#include "engine/node.h"
#include "player/startup.h"

namespace velmora::test {

// Owns nodes made by hand and frees them (with their private memory).
class NodeArena {
public:
    NodeArena();
    ~NodeArena();
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    Node* constant(float value) { return constant(value, value); }
    Node* constant(float left, float right);
    Node* flags(uint32_t bits);
    // A node of a module with its init run and inputs set; not shared.
    Node* make(ModuleType type, std::initializer_list<Node*> inputs);
    Node* make(ModuleType type, const std::vector<Node*>& inputs);
    // The same, wired by the input names of the module's header:
    // {{BiquadInSignal, source}, {BiquadInFlags, flags}, ...}. Every input
    // of the module's table entry must be given exactly once; otherwise it
    // throws std::logic_error naming the module and the input.
    Node* wire(ModuleType type, const std::vector<std::pair<int, Node*>>& inputs);
    // A node whose block the test writes by hand (a signal source that never
    // changes when pulled).
    Node* signal();

private:
    std::vector<Node*> nodes_;
};

// A node of one module whose every input is a block the test writes by hand
// (a held signal): the usual rig for a source module's tests.
class SignalRig {
public:
    SignalRig(ModuleType type, int inputCount);

    // A fresh node of the module on these inputs.
    Node* build() { return arena.make(type_, in); }

    // Input k holds this frame all block long.
    void set(int k, float left, float right);
    void set(int k, float value) { set(k, value, value); }
    void setBits(int k, uint32_t bits) { set(k, std::bit_cast<float>(bits)); }

    NodeArena arena;
    std::vector<Node*> in;

private:
    ModuleType type_;
};

// The values the random generator will hand out next, as a module stores
// them (32-bit floats, rounded down as inside a render); the seed is left
// where it was.
std::vector<float> upcomingDraws(int count);

// Renders whole blocks of node from clock on, writing source's block from
// input(frame) before each, and returns every output frame; clock ends past
// the last block.
std::vector<Frame> renderFed(Node& node, Node& source, int frames, const std::function<Frame(int)>& input,
                             int32_t& clock);

// Renders one block of node with the given clock under downward rounding,
// as the render loop does.
void renderBlock(Node& node, int32_t clock);
// The same downward, or else in the current rounding mode (to nearest
// outside a render).
void renderBlock(Node& node, int32_t clock, bool downward);

// Sets up a clean engine state without a patch (random seed 1, stamp 1,
// controller table zero, tempo 128, wavetables built, current voice = voice).
void resetEngineState(Voice* voice = nullptr);

}  // namespace velmora::test

namespace velmora::test {

// A piece whose every frame differs from its neighbours: one note held all
// piece long on a template of white noise, so frames taken from the wrong
// offset show.
PieceData noisePiece();

// Renders one whole block of the running engine (root pulled under downward
// rounding, block clock advanced), as the render loop does.
void renderEngineBlock();

// The voice slots of a channel's VoiceManager in the running engine.
Voice* channelVoices(int channel);
Node& channelManager(int channel);
Node& channelGate(int channel);

}  // namespace velmora::test
