// The node record: one instance of a module in the synthesis graph, and the
// small helpers every process routine uses to pull and read its inputs.
#pragma once

#include <bit>
#include <cstdint>

namespace velmora {

constexpr int kBlockFrames = 16;
constexpr int kStateWords = 48;
constexpr int kMaxInputs = 32;

struct Frame {
    float left;
    float right;
};

struct Node;
using ProcessFn = void (*)(Node&, int32_t clock);
using InitFn = void (*)(Node&);

// The 48 module-private words, read as float, signed or unsigned integer as
// each module says. GCC and Clang define reading a union member other than
// the one last written, which is how the words are shared between types.
union StateWords {
    float f[kStateWords];
    int32_t i[kStateWords];
    uint32_t u[kStateWords];
};

struct Node {
    ProcessFn process;
    InitFn init;
    int32_t lastBlock;
    // Bit k set: input k is a Constant, whose pull does nothing, so pull
    // passes it by without a look at the input. The engine's builders set it
    // once the inputs are wired; zero (a node wired by hand) asks each input.
    uint32_t constantInputs;
    void* buffer;  // private memory from the init routine, zero-filled
    StateWords state;
    Frame out[kBlockFrames];
    Node* inputs[kMaxInputs];
    uint32_t inputCount;  // a Constant keeps its channel count here
    uint32_t shared;      // 1 for shared nodes and Constants; freeInstance's visited mark
    uint32_t wordIndex;
};

// The first step of the process protocol: false when this block is already
// rendered; otherwise the clock is stored before any input is pulled, which is
// what gives every cycle in the graph its one-block delay.
inline bool beginBlock(Node& node, int32_t clock) {
    if (clock <= node.lastBlock) return false;
    node.lastBlock = clock;
    return true;
}

// A Constant's block never changes and its routine does nothing; most inputs
// are Constants, so pull skips the call for them.
void processConstant(Node& node, int32_t clock);

inline void pull(Node& node, int k, int32_t clock) {
    if ((node.constantInputs >> k) & 1u) return;
    Node* input = node.inputs[k];
    if (input->process != processConstant) input->process(*input, clock);
}

// The inputs whose bits are set in mask, in order, the marked Constants
// passed by.
inline void pullMasked(Node& node, uint32_t mask, int32_t clock) {
    for (uint32_t rest = mask & ~node.constantInputs; rest != 0; rest &= rest - 1) {
        Node* input = node.inputs[std::countr_zero(rest)];
        if (input->process != processConstant) input->process(*input, clock);
    }
}

// Inputs 0 to count - 1 in order, the marked Constants passed by.
inline void pullFirst(Node& node, uint32_t count, int32_t clock) {
    pullMasked(node, static_cast<uint32_t>((uint64_t{1} << count) - 1), clock);
}

inline void pullAll(Node& node, int32_t clock) { pullFirst(node, node.inputCount, clock); }

// Control values are read from frame 0 of an input's block.
inline float inputValue(const Node& node, int k) { return node.inputs[k]->out[0].left; }
inline float inputRightValue(const Node& node, int k) { return node.inputs[k]->out[0].right; }
inline uint32_t inputFlags(const Node& node, int k) {
    return std::bit_cast<uint32_t>(node.inputs[k]->out[0].left);
}
inline const Frame* inputFrames(const Node& node, int k) { return node.inputs[k]->out; }

// The private memory of the delay modules, the Waveguide and the Reverb.
constexpr uint32_t kDelayMemoryBytes = 1048576;
// The delay modules and the waveguide see their memory as two lines of
// 131,072 floats, the left (or first) line first.
constexpr uint32_t kDelayLineFrames = kDelayMemoryBytes / (2 * sizeof(float));
static_assert(kDelayLineFrames == 131072);

// The delay modules and the waveguide write each line in order, from
// position 0 one position a frame, and count the frames in this word, up to
// the line's length. So only that much of each line is dirty when the voice
// ends: the engine clears just that and keeps the memory for the next voice,
// instead of a megabyte zero-filled for every note.
constexpr int kLineFramesWrittenWord = kStateWords - 1;
inline void countLineFrames(StateWords& s) {
    const uint32_t written = s.u[kLineFramesWrittenWord] + kBlockFrames;
    s.u[kLineFramesWrittenWord] = written < kDelayLineFrames ? written : kDelayLineFrames;
}

}  // namespace velmora
