// Engine start and teardown, and the builders of the shared graph and of
// per-voice instances.
#include "engine/engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/module_type.h"
#include "engine/wavetables.h"
#include "voices/voice_manager.h"

namespace velmora {

Engine gEngine;

namespace {

// Stands in as the current voice until a VoiceManager renders a real one, so
// a voice-reading node pulled outside any voice reads a silent note instead
// of following a null reference.
Voice gIdleVoice{};

// A slot with no module renders silence and pulls nothing.
void processEmptySlot(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (Frame& f : node.out) f = {0.0f, 0.0f};
}

uint32_t patternAt(const uint16_t* words, uint32_t index) {
    return static_cast<uint32_t>(words[index]) | (static_cast<uint32_t>(words[index + 1]) << 16);
}

// Keeps a node's delay memory for the next voice, its lines cleared as far
// as the node wrote them; beyond the kept few it is freed.
void keepDelayMemory(Node& node) {
    float* lines = static_cast<float*>(node.buffer);
    node.buffer = nullptr;
    Engine& e = gEngine;
    if (e.cleanDelayCount == kKeptDelayMemories) {
        std::free(lines);
        return;
    }
    const uint32_t written = node.state.u[kLineFramesWrittenWord];
    std::fill(lines, lines + written, 0.0f);
    std::fill(lines + kDelayLineFrames, lines + kDelayLineFrames + written, 0.0f);
    e.cleanDelayMemory[e.cleanDelayCount++] = lines;
}

void collect(Node* node) {
    if (node->shared == 1) return;
    node->shared = 1;  // the visited mark
    // Asked of the node's routine, not of the patch's words: at shut-down
    // the patch the instance was built from may already be gone.
    if (node->buffer != nullptr && writesLinesInOrder(node->process)) {
        keepDelayMemory(*node);
    } else if (node->buffer != nullptr) {
        std::free(node->buffer);
        node->buffer = nullptr;
    }
    for (uint32_t k = 0; node->inputCount > 0; ++k) {
        --node->inputCount;
        if (node->inputs[k] != nullptr) collect(node->inputs[k]);
    }
    gEngine.freeList.push_back(node);
}

// Marks the node's Constant inputs once they are wired (a shared node's
// per-voice input is null until an instance names it).
void markConstantInputs(Node& node) {
    uint32_t constants = 0;
    for (uint32_t k = 0; k < node.inputCount; ++k)
        if (node.inputs[k] != nullptr && node.inputs[k]->process == processConstant) constants |= 1u << k;
    node.constantInputs = constants;
}

}  // namespace

Node* createNode(uint32_t inputCount, uint32_t moduleType, uint32_t wordIndex, uint32_t shared) {
    Node* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    node->shared = shared;
    node->wordIndex = wordIndex;
    node->inputCount = inputCount;
    if (moduleType == static_cast<uint32_t>(ModuleType::Constant)) {
        const uint32_t left = patternAt(gEngine.words, wordIndex);
        const uint32_t right = inputCount == 2 ? patternAt(gEngine.words, wordIndex + 2) : left;
        for (Frame& f : node->out) {
            f.left = std::bit_cast<float>(left);
            f.right = std::bit_cast<float>(right);
        }
    }
    if (isFilledSlot(moduleType)) setUpNode(*node, moduleType);
    else node->process = processEmptySlot;
    if (shared == 1) gEngine.sharedNodes.push_back(node);
    return node;
}

void destroyNode(Node* node) {
    std::free(node->buffer);
    std::free(node);
}

Node* buildShared(int32_t w) {
    if (gEngine.nodes[w] != nullptr) return gEngine.nodes[w];
    const uint16_t descriptor = gEngine.words[w];
    if (!descriptorShared(descriptor)) return nullptr;
    const uint32_t inputCount = descriptorInputs(descriptor);
    Node* node = createNode(inputCount, descriptorType(descriptor), static_cast<uint32_t>(w), 1);
    gEngine.nodes[w] = node;  // before the inputs, so a cycle back to w finds it
    for (uint32_t k = 0; k < inputCount; ++k) node->inputs[k] = buildShared(gEngine.words[w + 1 + k]);
    markConstantInputs(*node);
    return node;
}

Node* buildInstance(int32_t w) {
    if (w < gEngine.monoConstStart && gEngine.stamps[w] != gEngine.instanceStamp) {
        gEngine.stamps[w] = gEngine.instanceStamp;
        const uint16_t descriptor = gEngine.words[w];
        if (!descriptorShared(descriptor)) {
            const uint32_t inputCount = descriptorInputs(descriptor);
            Node* node = createNode(inputCount, descriptorType(descriptor), static_cast<uint32_t>(w), 0);
            gEngine.nodes[w] = node;
            for (uint32_t k = 0; k < inputCount; ++k) node->inputs[k] = buildInstance(gEngine.words[w + 1 + k]);
            markConstantInputs(*node);
            return node;
        }
    }
    if (gEngine.nodes[w] != nullptr) return gEngine.nodes[w];
    return buildShared(w);
}

void* takeDelayMemory() {
    Engine& e = gEngine;
    if (e.cleanDelayCount == 0) return std::calloc(1, kDelayMemoryBytes);
    void* memory = e.cleanDelayMemory[--e.cleanDelayCount];
    e.cleanDelayMemory[e.cleanDelayCount] = nullptr;
    return memory;
}

void freeInstance(Node* root) {
    gEngine.freeList.clear();
    collect(root);
    for (Node* node : gEngine.freeList) std::free(node);
    gEngine.freeList.clear();
}

void initEngine(const Patch& patch) {
    shutdownEngine();
    Engine& e = gEngine;
    e.blockClock = 16;
    e.tempo = patch.tempo;
    e.monoConstStart = patch.monoConstStart;
    e.stereoConstStart = patch.stereoConstStart;
    e.wordCount = static_cast<int32_t>(patch.words.size());
    e.words = patch.words.data();
    e.nodes = static_cast<Node**>(std::calloc(static_cast<size_t>(e.wordCount) + 1, sizeof(Node*)));
    e.stamps = static_cast<int32_t*>(std::calloc(static_cast<size_t>(e.wordCount) + 1, sizeof(int32_t)));
    // Neither list may grow while rendering: an instance has at most one node
    // per descriptor, and every shared node has a word of its own.
    e.freeList.reserve(static_cast<size_t>(e.monoConstStart) + 1);
    e.sharedNodes.reserve(static_cast<size_t>(e.wordCount) + 1);
    for (int32_t p = e.monoConstStart; p + 1 < e.stereoConstStart; p += 2)
        e.nodes[p] = createNode(1, static_cast<uint32_t>(ModuleType::Constant), static_cast<uint32_t>(p), 1);
    for (int32_t p = e.stereoConstStart; p + 3 < e.wordCount; p += 4)
        e.nodes[p] = createNode(2, static_cast<uint32_t>(ModuleType::Constant), static_cast<uint32_t>(p), 1);
    if (e.monoConstStart > 0) buildShared(kRootWord);
    prepareWavetables();
}

void shutdownEngine() {
    Engine& e = gEngine;
    // Live voice instances first: their nodes are reachable only through the
    // voice slots of the VoiceManagers.
    for (Node* node : e.sharedNodes) {
        if (node->process != processVoiceManager || node->buffer == nullptr) continue;
        Voice* voices = static_cast<Voice*>(node->buffer);
        for (int v = 0; v < kVoicesPerChannel; ++v) {
            if (voices[v].instance != nullptr) freeInstance(voices[v].instance);
            voices[v].instance = nullptr;
        }
    }
    for (Node* node : e.sharedNodes) destroyNode(node);
    e.sharedNodes.clear();
    for (int k = 0; k < e.cleanDelayCount; ++k) {
        std::free(e.cleanDelayMemory[k]);
        e.cleanDelayMemory[k] = nullptr;
    }
    e.cleanDelayCount = 0;
    std::free(e.nodes);
    std::free(e.stamps);
    e.nodes = nullptr;
    e.stamps = nullptr;
    e.words = nullptr;
    e.blockClock = 16;
    e.frameInBlock = 0;
    e.tempo = 0.0f;
    e.monoConstStart = e.stereoConstStart = e.wordCount = 0;
    e.instanceStamp = 1;
    e.randomSeed = 1;
    gIdleVoice = Voice{};
    e.currentVoice = &gIdleVoice;
    e.freeList.clear();
}

}  // namespace velmora
