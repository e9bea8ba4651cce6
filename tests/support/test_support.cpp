/*
 * Builds nodes by hand for module tests and runs them block by block. NodeArena allocates each
 * node zeroed with calloc and frees it with its buffer at the end. Constant and signal nodes need
 * no setup, while make and wire run the module's setup through setUpNode. SignalRig puts a node on
 * signal nodes whose blocks a test fills with set before each render. The render helpers wrap
 * process in downward rounding, and the engine-level helpers read gEngine after resetEngineState
 * or a started piece.
 */
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/numerics.h"
#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "modules/processors/routing.h"
#include "modules/sources/noise.h"
#include "player/render.h"
#include "sequencer/sequencer.h"
#include "sequencer/song_builder.h"

namespace velmora::test {

namespace {
// Leaves out untouched, so a signal node keeps whatever block the test last wrote, however often
// it is pulled.
void processHeld(Node&, int32_t) {}
}  // namespace

NodeArena::NodeArena() = default;

// Frees each node's buffer as it stands now, so a GuardedMemory on one of these nodes must go away
// first to put the node's own buffer back. calloc left buffer null on constant and signal nodes,
// and freeing null does nothing.
NodeArena::~NodeArena() {
    for (Node* n : nodes_) {
        std::free(n->buffer);
        std::free(n);
    }
}

// calloc zeroes the rest of the node, input pointers included; every frame of out gets the pair,
// so any frame read gives (left, right).
Node* NodeArena::constant(float left, float right) {
    Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    n->process = kModuleTable[static_cast<int>(ModuleType::Constant)].process;
    n->shared = 1;
    n->inputCount = 2;
    for (Frame& f : n->out) f = {left, right};
    nodes_.push_back(n);
    return n;
}

// The bits travel unchanged, as a float's representation, into both channels, so a module reading
// this input sees exactly bits.
Node* NodeArena::flags(uint32_t bits) { return constant(std::bit_cast<float>(bits)); }

Node* NodeArena::signal() {
    Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    n->process = processHeld;
    n->shared = 1;
    nodes_.push_back(n);
    return n;
}

// in[k] is created in order, so it becomes input k of each node that build makes.
SignalRig::SignalRig(ModuleType type, int inputCount) : type_(type) {
    for (int k = 0; k < inputCount; ++k) in.push_back(arena.signal());
}

void SignalRig::set(int k, float left, float right) {
    for (Frame& f : in[k]->out) f = {left, right};
}

// input is called with frame numbers counted from 0, not from clock. Only whole blocks are
// rendered: with blocks of B frames, frames = B + 1 runs two blocks and returns 2B frames.
std::vector<Frame> renderFed(Node& node, Node& source, int frames, const std::function<Frame(int)>& input,
                             int32_t& clock) {
    std::vector<Frame> out;
    for (int start = 0; start < frames; start += kBlockFrames) {
        for (int i = 0; i < kBlockFrames; ++i) source.out[i] = input(start + i);
        renderBlock(node, clock);
        clock += kBlockFrames;
        out.insert(out.end(), node.out, node.out + kBlockFrames);
    }
    return out;
}

// The seed is saved before drawing and put back after, so the module under test draws these same
// values. The float cast happens inside the DownwardRounding scope.
std::vector<float> upcomingDraws(int count) {
    DownwardRounding rounding;
    const uint32_t seed = gEngine.randomSeed;
    std::vector<float> draws;
    for (int k = 0; k < count; ++k) draws.push_back(static_cast<float>(nextRandom()));
    gEngine.randomSeed = seed;
    return draws;
}

Node* NodeArena::make(ModuleType type, std::initializer_list<Node*> inputs) {
    return make(type, std::vector<Node*>(inputs));
}

// inputCount is set before setUpNode runs, and the input pointers are written after it.
Node* NodeArena::make(ModuleType type, const std::vector<Node*>& inputs) {
    Node* n = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    n->inputCount = static_cast<uint32_t>(inputs.size());
    setUpNode(*n, static_cast<uint32_t>(type));
    for (size_t k = 0; k < inputs.size(); ++k) n->inputs[k] = inputs[k];
    nodes_.push_back(n);
    return n;
}

// Each index that namedInputOrder returns picks one given pair. The node's inputs therefore follow
// the order it returns, not the order the pairs were given in.
Node* NodeArena::wire(ModuleType type, const std::vector<std::pair<int, Node*>>& inputs) {
    std::vector<int> names;
    for (const auto& given : inputs) names.push_back(given.first);
    std::vector<Node*> ordered;
    for (size_t i : namedInputOrder(type, names)) ordered.push_back(inputs[i].second);
    return make(type, ordered);
}

// The rounding object lives across the process call, so the whole block is computed rounded down.
void renderBlock(Node& node, int32_t clock) {
    DownwardRounding rounding;
    node.process(node, clock);
}

void renderBlock(Node& node, int32_t clock, bool downward) {
    if (downward) {
        renderBlock(node, clock);
    } else {
        node.process(node, clock);
    }
}

// shutdownEngine runs first, so the steps after it act on a cleared engine. A null voice leaves
// currentVoice as shutdownEngine left it.
void resetEngineState(Voice* voice) {
    shutdownEngine();
    resetControllerTable();
    buildWavetables();
    gEngine.tempo = 128.0f;
    if (voice != nullptr) gEngine.currentVoice = voice;
}

}  // namespace velmora::test

namespace velmora::test {

// The int16 output, two samples per frame, is thrown away; only the engine state that the render
// advances matters.
void renderEngineBlock() {
    int16_t scratch[2 * kBlockFrames];
    renderFrames(scratch, kBlockFrames);
}

Node& channelManager(int channel) { return *gEngine.nodes[voiceManagerWord(channel)]; }
Node& channelGate(int channel) { return *gEngine.nodes[gateWord(channel)]; }
// The manager's buffer is taken to hold its voice slots as an array of Voice.
Voice* channelVoices(int channel) { return static_cast<Voice*>(channelManager(channel).buffer); }

// The patch is serialized from the builder, and the song is a single NoteOn event encoded into
// piece.song.
PieceData noisePiece() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    // The voice manager reads its template root's state as an envelope stage:
    // an Add keeps the noise's state words away from it.
    const auto noise = b.wire(ModuleType::Noise, {{NoiseInColour, b.zero()}, {NoiseInAmplitude, b.constant(-0.5f)}}, false);
    layout.setZone(0, 0, b.wire(ModuleType::Add, {{OperandInA, noise}, {OperandInB, b.zero()}}, false));
    PieceData piece;
    piece.patch = serializePatch(b.build());
    std::string error;
    encodeSong({{0, 0, NoteOn, 60, 100}}, samplesPerTickFor(128, 480), piece.song, error);
    piece.samples = {0, 0, 0, 0};
    return piece;
}

}  // namespace velmora::test
