// The one engine-wide synthesis state: the patch words, the node and stamp
// tables indexed by word index, the block clock and the current voice, with
// the builders that create the shared graph and per-voice instances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/node.h"

namespace velmora {

// A voice slot's state. Once its instance renders, a voice's state is its
// main envelope's stage + 1 (the template root, a VoiceAmp, reports that stage
// in state word 0), so the envelope's stage numbers are pinned to these in
// modules/sources/envelope.h. VoiceReleased is also what a note-off writes;
// the envelope answers it by starting its release.
enum VoiceState : int32_t {
    VoiceFree = 0,
    VoiceStarted = 1,   // its instance is (re)built at the next block
    VoiceReleased = 6,  // note-off arrived, or the envelope is in its release
    VoiceFinished = 7,  // the envelope is done: the instance is freed
};
constexpr int32_t voiceStateOfStage(int32_t envelopeStage) { return 1 + envelopeStage; }

struct Voice {
    int32_t state;  // a VoiceState; 2..5 while playing
    Node* instance;
    int32_t key;
    float baseIncrement;
    float increment;
    float keyValue;
    float velocityValue;
    int32_t glide;
};

constexpr int kVoicesPerChannel = 16;
constexpr int kChannels = 16;

// Fixed word indices of the nodes the note handlers address directly.
constexpr int kRootWord = 0;
inline constexpr int gateWord(int channel) { return 3 + 3 * channel; }
inline constexpr int voiceManagerWord(int channel) { return 51 + 19 * channel; }
constexpr int kFixedLayoutEnd = 355;

// Descriptor word fields.
constexpr uint16_t kSharedBit = 0x8000;
constexpr uint16_t kDescriptorIgnoredBit = 0x80;  // bit 7: read by nothing
inline constexpr uint32_t descriptorInputs(uint16_t word) { return (word >> 8) & 0x7F; }
inline constexpr uint32_t descriptorType(uint16_t word) { return word & 0x7F; }
inline constexpr bool descriptorShared(uint16_t word) { return (word & kSharedBit) != 0; }

// A patch as it arrives: header values and the words, little-endian on disk.
struct Patch {
    float tempo = 0.0f;
    int32_t monoConstStart = 0;
    int32_t stereoConstStart = 0;
    std::vector<uint16_t> words;
};

// Reads the binary patch format: 16-byte header then the words. Checks the
// header and the area sizes, then the graph rules with validatePatch.
// Returns false with a message on malformed input. Bytes after the last word
// are ignored; warning, when given, is set to a line that says how many there
// were (empty if none).
bool parsePatch(const uint8_t* bytes, size_t size, Patch& patch, std::string& error,
                std::string* warning = nullptr);
std::vector<uint8_t> serializePatch(const Patch& patch);

// Checks every rule the engine relies on to run a patch safely: the word
// areas, descriptor types and input counts, input words that name a
// descriptor or a Constant, the fixed layout of root, gates and voice
// managers, shared nodes reading only shared nodes or Constants (voice
// manager templates excepted). Empty on success, else a message. What is
// only unusual passes: any tempo (only the Lfo reads it, into a phase whose
// table reads are masked), descriptor bit 7 (nothing reads it), Biquad kinds
// without a response and Biquad flags from a node.
std::string validatePatch(const Patch& patch);
// Module-level rules the validator also enforces: a Controller's index input
// is a Constant inside the 16 x 256 controller table; modules that read the
// current voice (Envelope, KeyTrack, VelocityTrack, Sampler, Waveguide, an
// Oscillator outside fixed-frequency mode, note-synced TunedDelay and Echo)
// are per-voice; Shaper flags are a Constant naming a defined kind; constant
// Biquad flags ask for at most four stages.
constexpr int kControllerIndexLimit = 4096;
// Capacities: one voice instance holds at most this many per-voice nodes, and
// no chain of node-to-input links (cycles counted once through) is deeper
// than kMaxPullDepth, so the recursive pull and builders stay well inside a
// thread's stack (a few hundred bytes per level; 512 levels fit in 256 KiB).
constexpr int kMaxInstanceNodes = 256;
constexpr int kMaxPullDepth = 512;
// The number of inputs a node of this type has, from the module table (-1 for
// a type that no descriptor may name).
int expectedInputCount(uint32_t type);

// Delay memories an ended voice leaves for the next ones; any beyond are freed.
constexpr int kKeptDelayMemories = 8;

struct Engine {
    int32_t blockClock = 16;
    int32_t frameInBlock = 0;
    float tempo = 0.0f;
    int32_t monoConstStart = 0;
    int32_t stereoConstStart = 0;
    int32_t wordCount = 0;
    const uint16_t* words = nullptr;
    Node** nodes = nullptr;
    int32_t* stamps = nullptr;
    int32_t instanceStamp = 1;
    Voice* currentVoice = nullptr;
    uint32_t randomSeed = 1;
    std::vector<Node*> freeList;  // reserved at init: never grows while rendering
    std::vector<Node*> sharedNodes;  // every node built with the shared flag, for teardown
    // Zero-filled delay memories of ended voices, for the next nodes that
    // write lines in order; a plain array, so that what it holds stays
    // reachable (and freed by shutdownEngine) however the process ends.
    void* cleanDelayMemory[kKeptDelayMemories] = {};
    int cleanDelayCount = 0;
};

extern Engine gEngine;

// createNode: a zero-filled node with its routines, Constant block filled
// from the patch words at wordIndex, init run.
Node* createNode(uint32_t inputCount, uint32_t moduleType, uint32_t wordIndex, uint32_t shared);
// Deallocates a node and its private memory.
void destroyNode(Node* node);
// Delay memory for a node of a type that writes its lines in order: kept
// from an ended voice and cleared as far as it was written, or fresh.
void* takeDelayMemory();

// Starts the engine from a patch that passed validatePatch: Constants, the
// shared graph from word 0, the wavetables. Tears down any previous engine
// first, so tests can build fresh engines in one process. The patch must
// outlive the engine (its words are read while rendering).
void initEngine(const Patch& patch);
// Frees every node of the current engine and resets the engine state,
// including the random seed and the instance stamp.
void shutdownEngine();

Node* buildShared(int32_t wordIndex);
Node* buildInstance(int32_t wordIndex);
void freeInstance(Node* root);

inline Node* rootNode() { return gEngine.nodes[kRootWord]; }

}  // namespace velmora
