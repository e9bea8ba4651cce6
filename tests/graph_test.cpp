// Building the shared graph and per-voice instances, the pull protocol and
// the one-block delay of cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "modules/processors/delays.h"
#include "modules/processors/routing.h"
#include "modules/sources/waveguide.h"
#include "support/test_support.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

TEST(Pull, CycleReadsThePreviousBlockOfTheNodeEnteredFirst) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* one = arena.constant(1.0f);
    // a = 1 + b, b = a * 1: a loop whose only delay is the block clock.
    Node* a = arena.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, nullptr}});
    Node* b = arena.wire(ModuleType::Mul, {{OperandInA, a}, {OperandInB, one}});
    a->inputs[OperandInB] = b;
    for (int block = 1; block <= 4; ++block) {
        test::renderBlock(*a, 16 * block);
        // Entered at a, b sees a's previous block: a counts the blocks.
        EXPECT_FLOAT_EQ(a->out[0].left, static_cast<float>(block));
        EXPECT_FLOAT_EQ(b->out[15].right, static_cast<float>(block - 1));
    }
    // Entered at b instead, a sees b's previous block.
    test::renderBlock(*b, 80);
    // a = 1 + b's block 4 (3), so the count stalls once as the delay moves.
    EXPECT_FLOAT_EQ(a->out[0].left, 4.0f);
    EXPECT_FLOAT_EQ(b->out[0].left, 4.0f);

    // A node that is its own operand reads its previous block in every frame
    // while it writes the new one: d = d + 1 counts the blocks, m = m * 2
    // doubles, every frame alike.
    Node* d = arena.wire(ModuleType::Add, {{OperandInA, nullptr}, {OperandInB, one}});
    d->inputs[OperandInA] = d;
    Node* m = arena.wire(ModuleType::Mul, {{OperandInA, nullptr}, {OperandInB, arena.constant(2.0f)}});
    m->inputs[OperandInA] = m;
    for (Frame& f : m->out) f = {1.0f, 1.0f};
    for (int block = 1; block <= 3; ++block) {
        test::renderBlock(*d, 16 * block);
        test::renderBlock(*m, 16 * block);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(d->out[i].left, static_cast<float>(block)) << block << " " << i;
            ASSERT_EQ(m->out[i].right, static_cast<float>(1 << block)) << block << " " << i;
        }
    }
}

TEST(Pull, RendersOncePerClockAndConstantsNever) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* x = arena.signal();
    Node* two = arena.constant(2.0f);
    Node* product = arena.wire(ModuleType::Mul, {{OperandInA, x}, {OperandInB, two}});
    x->out[3] = {1.5f, -1.5f};
    test::renderBlock(*product, 16);
    EXPECT_EQ(product->out[3].left, 3.0f);
    x->out[3] = {9.0f, 9.0f};
    test::renderBlock(*product, 16);  // same clock: nothing happens
    EXPECT_EQ(product->out[3].left, 3.0f);
    EXPECT_EQ(product->lastBlock, 16);
    EXPECT_EQ(two->lastBlock, 0);
    test::renderBlock(*product, 32);
    EXPECT_EQ(product->out[3].right, 18.0f);
}

// A patch with one voice template on channel 0:
//   VoiceAmp(Add(diamond, sharedLazy), Add(one, zero) as the "envelope")
// where diamond = Mul(KeyTrack, KeyTrack') reached twice, and sharedLazy is a
// shared node read only from the template.
struct TemplatePatch {
    ChannelLayout layout;
    Ref templateRoot, diamond, lazyShared, envelope, unreachable;
    Patch patch;

    TemplatePatch() {
        PatchBuilder& b = layout.builder;
        const Ref one = b.constant(1.0f);
        lazyShared = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, b.constant(0.25f)}}, true);
        const Ref key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, one}}, false);
        diamond = b.wire(ModuleType::Mul, {{OperandInA, key}, {OperandInB, key}}, false);
        const Ref top = b.wire(ModuleType::Add, {{OperandInA, diamond}, {OperandInB, lazyShared}}, false);
        const Ref top2 = b.wire(ModuleType::Add, {{OperandInA, top}, {OperandInB, diamond}}, false);
        envelope = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, b.zero()}}, false);
        templateRoot = b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, top2}, {VoiceAmpInEnvelope, envelope}}, false);
        unreachable = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, one}}, true);
        layout.setZone(0, 0, templateRoot);
        patch = b.build();
    }
};

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetEngineState();
        ASSERT_EQ(validatePatch(fixture.patch), "");
        initEngine(fixture.patch);
    }
    void TearDown() override { shutdownEngine(); }
    TemplatePatch fixture;
};

TEST_F(GraphTest, EngineStartBuildsConstantsAndReachableSharedNodesOnly) {
    const Patch& p = fixture.patch;
    for (int32_t w = p.monoConstStart; w < p.stereoConstStart; w += 2) EXPECT_NE(gEngine.nodes[w], nullptr) << w;
    EXPECT_NE(gEngine.nodes[0], nullptr);
    for (int ch = 0; ch < kChannels; ++ch) {
        EXPECT_NE(gEngine.nodes[gateWord(ch)], nullptr);
        EXPECT_NE(gEngine.nodes[voiceManagerWord(ch)], nullptr);
    }
    // Per-voice descriptors, the unreachable node and the shared node read
    // only from a template are not built yet.
    int built = 0;
    for (int32_t w = 0; w < p.monoConstStart; ++w) built += gEngine.nodes[w] != nullptr;
    EXPECT_EQ(built, 1 + 16 + 16 + 1);  // root, gates, managers, mixer
}

TEST_F(GraphTest, InstancesShareSharedNodesAndKeepDiamonds) {
    ++gEngine.instanceStamp;
    Node* first = buildInstance(0 + static_cast<int32_t>(fixture.patch.words[voiceManagerWord(0) + 1]));
    Node* top2 = first->inputs[0];
    Node* top = top2->inputs[0];
    EXPECT_EQ(top->inputs[0], top2->inputs[1]) << "a node reached twice is built once per instance";
    Node* lazy = top->inputs[1];
    EXPECT_EQ(lazy->shared, 1u);
    EXPECT_EQ(gEngine.nodes[lazy->wordIndex], lazy);

    ++gEngine.instanceStamp;
    Node* second = buildInstance(static_cast<int32_t>(fixture.patch.words[voiceManagerWord(0) + 1]));
    std::set<Node*> firstNodes{first, top2, top, top->inputs[0], first->inputs[1]};
    std::set<Node*> secondNodes{second, second->inputs[0], second->inputs[0]->inputs[0],
                                second->inputs[0]->inputs[0]->inputs[0], second->inputs[1]};
    for (Node* n : secondNodes) EXPECT_EQ(firstNodes.count(n), 0u);
    EXPECT_EQ(second->inputs[0]->inputs[0]->inputs[1], lazy) << "the lazily built shared node is reused";
    const uint32_t lazyInputs = lazy->inputCount;

    freeInstance(first);
    freeInstance(second);
    EXPECT_EQ(lazy->shared, 1u);
    EXPECT_EQ(lazy->inputCount, lazyInputs);
    EXPECT_EQ(gEngine.nodes[lazy->wordIndex], lazy);
}

// The builders mark each node's Constant inputs, and pulls pass those by
// without a look. A Crossfade pulls all its inputs, here a KeyTrack, a
// Constant and a VelocityTrack last; a fault in the marks or in the walk over
// the rest leaves one of the trackers unrendered, and its zero block shows in
// the mix.
TEST(Pull, BuildersMarkConstantInputsAndPullsRenderTheRest) {
    test::resetEngineState();
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    const Ref one = b.constant(1.0f);
    const Ref key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, one}}, false);
    const Ref velocity = b.wire(ModuleType::VelocityTrack, {{VoiceTrackInScale, one}}, false);
    const Ref mix = b.wire(ModuleType::Crossfade,
                           {{CrossfadeInA, key}, {CrossfadeInB, b.constant(0.5f)}, {CrossfadeInMix, velocity}}, false);
    const Ref gain = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, b.zero()}}, false);
    layout.setZone(0, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, mix}, {VoiceAmpInEnvelope, gain}}, false));
    const Patch patch = b.build();
    ASSERT_EQ(validatePatch(patch), "");
    initEngine(patch);
    Voice voice{};
    voice.keyValue = 0.375f;
    voice.velocityValue = 0.8125f;
    gEngine.currentVoice = &voice;
    ++gEngine.instanceStamp;
    Node* root = buildInstance(patch.words[voiceManagerWord(0) + 1 + VmInZoneTemplate]);
    Node* crossfade = root->inputs[VoiceAmpInSignal];
    const struct {
        const Node* node;
        uint32_t constants;
    } marks[] = {
        {root, 0b00},
        {crossfade, 0b010},
        {crossfade->inputs[CrossfadeInA], 0b1},
        {crossfade->inputs[CrossfadeInMix], 0b1},
        {root->inputs[VoiceAmpInEnvelope], 0b11},
    };
    for (const auto& m : marks) EXPECT_EQ(m.node->constantInputs, m.constants) << m.node->wordIndex;
    // The shared graph is marked as well: the root multiplies its mixer by 1.
    EXPECT_EQ(rootNode()->constantInputs, 1u << OperandInB);

    float expected;
    {
        DownwardRounding rounding;
        const double from = voice.keyValue;
        expected = static_cast<float>(from + (0.5 - from) * static_cast<double>(voice.velocityValue));
    }
    for (int block = 1; block <= 3; ++block) {
        test::renderBlock(*root, kBlockFrames * block);
        for (const Frame& f : root->out) {
            EXPECT_EQ(f.left, expected);
            EXPECT_EQ(f.right, expected);
        }
    }
    freeInstance(root);
    shutdownEngine();
}

// A delay line's memory outlives its voice: the next instance of the template
// gets it back, cleared as far as the old node wrote it. Each module here
// writes both of its lines for a while; what the next voice's nodes get must
// be the same memories and all zero.
TEST(DelayMemory, AnEndedVoiceHandsOnItsLinesCleared) {
    test::resetEngineState();
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    const Ref bow = b.wire(ModuleType::Waveguide, {{WaveguideInPosition, b.constant(0.3f)},
                                                   {WaveguideInPressure, b.constant(0.8f)},
                                                   {WaveguideInSpeed, b.constant(0.5f)},
                                                   {WaveguideInDetune, b.constant(0.01f)},
                                                   {WaveguideInOffset, b.constant(0.1f)}},
                           false);
    const Ref tuned = b.wire(ModuleType::TunedDelay, {{DelayInSignal, bow},
                                                      {DelayInFlags, b.flags(kDelayStereo | (300u << kDelayLengthShift))},
                                                      {DelayInModulation, b.stereo(0.0f, 0.1f)}},
                             false);
    const Ref echo = b.wire(ModuleType::Echo, {{DelayInSignal, tuned},
                                               {DelayInFlags, b.flags(kDelayStereo | kDelayMode | (700u << kDelayLengthShift))},
                                               {DelayInModulation, b.zero()},
                                               {EchoInFeedback, b.constant(0.5f)},
                                               {EchoInDamping, b.constant(0.3f)},
                                               {EchoInDry, b.constant(1.0f)},
                                               {EchoInWet, b.constant(0.5f)}},
                            false);
    const Ref root = b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, echo}, {VoiceAmpInEnvelope, b.constant(1.0f)}}, false);
    layout.setZone(0, 0, root);
    const Patch patch = b.build();
    ASSERT_EQ(validatePatch(patch), "");
    initEngine(patch);
    Voice voice{};
    voice.increment = 0.01f;
    voice.velocityValue = 1.0f;
    gEngine.currentVoice = &voice;
    const int32_t rootWord = patch.words[voiceManagerWord(0) + 1 + VmInZoneTemplate];
    // The Echo, the TunedDelay it reads and the Waveguide that one reads.
    const auto delayNodes = [](Node* instance) {
        Node* echoNode = instance->inputs[VoiceAmpInSignal];
        Node* tunedNode = echoNode->inputs[DelayInSignal];
        return std::array<Node*, 3>{echoNode, tunedNode, tunedNode->inputs[DelayInSignal]};
    };

    // Voices that end well inside the lines and one that wraps around them.
    for (int blocks : {1, 37, 600, 8200}) {
        SCOPED_TRACE(::testing::Message() << blocks << " blocks");
        ++gEngine.instanceStamp;
        Node* instance = buildInstance(rootWord);
        std::set<void*> lines;
        for (Node* node : delayNodes(instance)) lines.insert(node->buffer);
        for (int k = 0; k < blocks; ++k) test::renderBlock(*instance, kBlockFrames * (k + 1));
        for (Node* node : delayNodes(instance)) {
            const float* memory = static_cast<const float*>(node->buffer);
            for (const float* line : {memory, memory + kDelayLineFrames}) {
                // The last frame written, which a clearing one short would miss.
                EXPECT_NE(line[(kBlockFrames * blocks - 1) % kDelayLineFrames], 0.0f) << node->wordIndex;
            }
        }
        freeInstance(instance);

        ++gEngine.instanceStamp;
        Node* next = buildInstance(rootWord);
        for (Node* node : delayNodes(next)) {
            const uint32_t* memory = static_cast<const uint32_t*>(node->buffer);
            EXPECT_EQ(lines.count(node->buffer), 1u) << node->wordIndex << " got fresh memory";
            EXPECT_TRUE(std::all_of(memory, memory + 2 * kDelayLineFrames, [](uint32_t v) { return v == 0; }))
                << node->wordIndex << " got its memory back with old samples";
        }
        freeInstance(next);
    }
    shutdownEngine();
}

}  // namespace
}  // namespace velmora
