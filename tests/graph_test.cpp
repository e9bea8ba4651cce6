// Building the shared graph and per-voice instances, the pull protocol and
// the one-block delay of cycles.
#include <gtest/gtest.h>

#include <set>

#include "engine/patch_builder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

TEST(Pull, CycleReadsThePreviousBlockOfTheNodeEnteredFirst) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* one = arena.constant(1.0f);
    // a = 1 + b, b = a * 1: a loop whose only delay is the block clock.
    Node* a = arena.make(ModuleType::Add, {one, nullptr});
    Node* b = arena.make(ModuleType::Mul, {a, one});
    a->inputs[1] = b;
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
}

TEST(Pull, RendersOncePerClockAndConstantsNever) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* x = arena.signal();
    Node* two = arena.constant(2.0f);
    Node* product = arena.make(ModuleType::Mul, {x, two});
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
        lazyShared = b.node(ModuleType::Add, {one, b.constant(0.25f)}, true);
        const Ref key = b.node(ModuleType::KeyTrack, {one}, false);
        diamond = b.node(ModuleType::Mul, {key, key}, false);
        const Ref top = b.node(ModuleType::Add, {diamond, lazyShared}, false);
        const Ref top2 = b.node(ModuleType::Add, {top, diamond}, false);
        envelope = b.node(ModuleType::Add, {one, b.zero()}, false);
        templateRoot = b.node(ModuleType::VoiceAmp, {top2, envelope}, false);
        unreachable = b.node(ModuleType::Add, {one, one}, true);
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

TEST(PatchValidation, RejectsBrokenLayoutsWithAMessage) {
    struct Case {
        const char* name;
        void (*breakIt)(Patch&);
        const char* message;
    };
    const Case cases[] = {
        {"gate replaced", [](Patch& p) { p.words[3] = static_cast<uint16_t>((p.words[3] & 0xFF00) | 26); }, "ChannelGate"},
        {"empty module slot", [](Patch& p) { p.words[0] = static_cast<uint16_t>((p.words[0] & 0xFF00) | 11); }, "not a module"},
        {"input past the words", [](Patch& p) { p.words[1] = static_cast<uint16_t>(p.words.size() + 3); }, "neither a node nor a constant"},
        {"input into a constant's second word", [](Patch& p) { p.words[1] = static_cast<uint16_t>(p.monoConstStart + 1); }, "neither a node nor a constant"},
        {"odd mono area", [](Patch& p) { p.stereoConstStart -= 1; }, "mono constant area"},
        {"constants inside the fixed layout", [](Patch& p) { p.monoConstStart = 100; }, "constant areas"},
    };
    for (const Case& c : cases) {
        ChannelLayout layout;
        Patch patch = layout.builder.build();
        ASSERT_EQ(validatePatch(patch), "");
        c.breakIt(patch);
        EXPECT_NE(validatePatch(patch).find(c.message), std::string::npos) << c.name << ": " << validatePatch(patch);
    }
}

TEST(PatchValidation, SharedNodeMayNotReadAPerVoiceNode) {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    const Ref perVoice = b.node(ModuleType::Add, {b.zero(), b.zero()}, false);
    b.setInput(layout.root, 1, perVoice);
    EXPECT_NE(validatePatch(b.build()).find("per-voice"), std::string::npos);
}

TEST(PatchFormat, BinaryRoundTripAndTruncation) {
    ChannelLayout layout;
    const Patch patch = layout.builder.build(120.0f);
    const std::vector<uint8_t> bytes = serializePatch(patch);
    Patch back;
    std::string error;
    ASSERT_TRUE(parsePatch(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.words, patch.words);
    EXPECT_EQ(back.tempo, 120.0f);
    for (size_t cut : {size_t{0}, size_t{15}, size_t{16}, bytes.size() - 1}) {
        EXPECT_FALSE(parsePatch(bytes.data(), cut, back, error)) << cut;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace velmora
