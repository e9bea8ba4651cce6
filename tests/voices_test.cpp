// Voice allocation, stealing, retirement, monophonic glide and the channel
// gate. The template's "envelope" is an Add whose stage word the tests set,
// so the voice mechanics are tested apart from the real envelope.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/numerics.h"
#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/routing.h"
#include "modules/sources/envelope.h"
#include "support/test_support.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

constexpr int kPoly = 0;
constexpr int kMono = 1;
constexpr float kGlide = 0.171875f;  // floor(0.171875^3 * 418381.8125) = 2124 frames

class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // The engine and the node every test starts from, made afresh: each case
    // of a table calls it again, and the next call (or the fixture's
    // TearDown) shuts the previous engine down.
    void fresh() {
        test::resetEngineState();
        PatchBuilder& b = layout.builder;
        const auto one = b.constant(1.0f);
        for (int ch : {kPoly, kMono}) {
            // Output: the voice's key value, so the channel's sum shows who plays.
            const auto key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, one}}, false);
            const auto stage = b.wire(ModuleType::Add, {{OperandInA, one}, {OperandInB, b.zero()}}, false);
            layout.setZone(ch, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, key}, {VoiceAmpInEnvelope, stage}}, false));
        }
        layout.setGlide(kMono, kGlide);
        patch = b.build();
        ASSERT_EQ(validatePatch(patch), "");
        initEngine(patch);
    }
    void TearDown() override { shutdownEngine(); }

    static Voice* voices(int ch) { return test::channelVoices(ch); }
    // As if the voice's envelope had reported `stage` in the last block (a
    // voice left VoiceStarted would be rebuilt).
    static void setStage(Voice& v, int32_t stage) {
        v.instance->inputs[VoiceAmpInEnvelope]->state.i[EnvStage] = stage;
        v.state = voiceStateOfStage(stage);
    }
    static float channelOut(int ch) { return test::channelManager(ch).out[0].left; }

    ChannelLayout layout;
    Patch patch;
};

TEST_F(VoiceTest, NoteBuildsItsInstanceInTheSameBlockAndRetiresWhenDone) {
    noteOn(kPoly, 64, 100);
    EXPECT_EQ(voices(kPoly)[0].state, VoiceStarted);
    test::renderEngineBlock();
    Voice& v = voices(kPoly)[0];
    ASSERT_NE(v.instance, nullptr);
    EXPECT_EQ(channelOut(kPoly), 0.5f);  // key 64 / 128
    EXPECT_EQ(v.velocityValue, 100.0f / 128.0f);
    setStage(v, StageAttack);
    test::renderEngineBlock();
    EXPECT_EQ(v.state, voiceStateOfStage(StageAttack)) << "the stage the template root reports, plus one";
    noteOff(kPoly, 64, 0);
    EXPECT_EQ(v.state, VoiceReleased);
    v.instance->inputs[VoiceAmpInEnvelope]->state.i[EnvStage] = StageDone;
    test::renderEngineBlock();
    EXPECT_EQ(v.state, VoiceFree);
    EXPECT_EQ(v.instance, nullptr);
    EXPECT_EQ(test::channelManager(kPoly).state.i[VmActiveCount], 0);
    // Asleep now: the next block pulls nothing and outputs silence.
    test::renderEngineBlock();
    EXPECT_EQ(channelOut(kPoly), 0.0f);
}

TEST_F(VoiceTest, NoteOffBeforeTheInstanceExistsDoesNotRelease) {
    noteOn(kPoly, 60, 100);
    noteOff(kPoly, 60, 0);
    EXPECT_EQ(voices(kPoly)[0].state, VoiceStarted);
    test::renderEngineBlock();
    EXPECT_NE(voices(kPoly)[0].instance, nullptr);
}

TEST_F(VoiceTest, TwoNotesOfOneKeyAreTwoVoicesReleasedTogether) {
    noteOn(kPoly, 60, 100);
    noteOn(kPoly, 60, 100);
    test::renderEngineBlock();
    EXPECT_EQ(channelOut(kPoly), 2 * 60.0f / 128.0f);
    noteOff(kPoly, 60, 0);
    EXPECT_EQ(voices(kPoly)[0].state, VoiceReleased);
    EXPECT_EQ(voices(kPoly)[1].state, VoiceReleased);
}

TEST_F(VoiceTest, StealingPrefersTheHighestReleasedOrSameKeyVoiceElseSlotZero) {
    struct Case {
        const char* name;
        int sameKeySlot;     // -1: none
        int releasedSlots[2];  // -1: none
        int expected;
    };
    const Case cases[] = {
        {"no candidate", -1, {-1, -1}, 0},
        {"same key", 9, {-1, -1}, 9},
        {"released beats slot 0", -1, {4, -1}, 4},
        {"highest released wins", -1, {4, 11}, 11},
        {"highest of same key and released", 3, {7, -1}, 7},
    };
    for (const Case& c : cases) {
        fresh();
        for (int k = 0; k < kVoicesPerChannel; ++k) noteOn(kPoly, 40 + k, 100);
        test::renderEngineBlock();
        Voice* v = voices(kPoly);
        for (int k = 0; k < kVoicesPerChannel; ++k) setStage(v[k], StageAttack);
        test::renderEngineBlock();
        if (c.sameKeySlot >= 0) v[c.sameKeySlot].key = 90;
        for (int slot : c.releasedSlots)
            if (slot >= 0) noteOff(kPoly, v[slot].key, 0);
        noteOn(kPoly, 90, 100);
        for (int k = 0; k < kVoicesPerChannel; ++k) {
            if (k == c.expected) {
                EXPECT_EQ(v[k].state, VoiceStarted) << c.name;
                EXPECT_EQ(v[k].key, 90) << c.name;
            } else {
                EXPECT_NE(v[k].state, VoiceStarted) << c.name << " slot " << k;
            }
        }
    }
}

TEST_F(VoiceTest, MonoGlidesToANewKeyAndBackToTheHeldOne) {
    noteOn(kMono, 60, 100);
    test::renderEngineBlock();
    Voice& v = voices(kMono)[0];
    setStage(v, StageAttack);
    EXPECT_EQ(test::channelManager(kMono).state.i[VmGlideTime], 2124);
    noteOn(kMono, 64, 100);  // legato: no new voice
    EXPECT_EQ(voices(kMono)[1].state, VoiceFree);
    test::renderEngineBlock();
    EXPECT_EQ(v.keyValue, 60.0f / 128.0f) << "the first block of a glide still plays the start";
    // 2124 frames round up to 133 blocks; then the target is reached exactly.
    for (int block = 1; block < 133; ++block) {
        test::renderEngineBlock();
        EXPECT_GT(v.keyValue, 60.0f / 128.0f);
        EXPECT_LT(v.keyValue, 64.0f / 128.0f);
    }
    test::renderEngineBlock();
    EXPECT_EQ(v.keyValue, 64.0f / 128.0f);
    EXPECT_EQ(v.baseIncrement, static_cast<float>(keyIncrement(64.0)));

    noteOff(kMono, 64, 0);  // back toward 60, still the same voice
    EXPECT_EQ(v.state, voiceStateOfStage(StageAttack));
    for (int block = 0; block < 20; ++block) test::renderEngineBlock();
    EXPECT_LT(v.keyValue, 64.0f / 128.0f);
    EXPECT_GT(v.keyValue, 60.0f / 128.0f);

    noteOff(kMono, 60, 0);  // nothing held: released
    EXPECT_EQ(v.state, VoiceReleased);
    EXPECT_EQ(v.glide, 0);
}

TEST_F(VoiceTest, PitchInputTransposesEveryVoice) {
    ChannelLayout octave;
    PatchBuilder& b = octave.builder;
    const auto key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, b.constant(1.0f)}}, false);
    octave.setZone(0, 0, b.wire(ModuleType::VoiceAmp,
                                      {{VoiceAmpInSignal, key},
                                       {VoiceAmpInEnvelope, b.wire(ModuleType::Add, {{OperandInA, b.zero()}, {OperandInB, b.zero()}}, false)}},
                                      false));
    octave.setPitch(0, 12.0f / 128.0f);
    Patch p = b.build();
    initEngine(p);
    noteOn(0, 57, 100);
    test::renderEngineBlock();
    const Voice& v = voices(0)[0];
    EXPECT_NEAR(v.increment / v.baseIncrement, 2.0, 1e-6);
    EXPECT_NEAR(v.baseIncrement * 44100.0, 220.0, 1e-3);
}

TEST_F(VoiceTest, GateSleepsAfterSilenceAndWakesOnTheNextNote) {
    Node& gate = test::channelGate(kPoly);
    Node& manager = test::channelManager(kPoly);
    test::renderEngineBlock();
    EXPECT_EQ(gate.lastBlock, 0) << "a channel without notes never renders";
    EXPECT_EQ(manager.lastBlock, 0);

    noteOn(kPoly, 64, 100);
    test::renderEngineBlock();
    EXPECT_EQ(gate.lastBlock, gEngine.blockClock - 16) << "wakes in the note's block";
    setStage(voices(kPoly)[0], 6);  // the note ends by itself
    test::renderEngineBlock();
    // From level 1.0 about 264,589 frames of silence put the channel to sleep
    // (a little less: every stored level is rounded down).
    int blocks = 0;
    while (gate.state.u[GateAwake] != 0 && blocks < 20000) {
        test::renderEngineBlock();
        ++blocks;
    }
    EXPECT_NEAR(blocks * 16, 264589, 600);
    const int32_t sleptAt = manager.lastBlock;
    test::renderEngineBlock();
    EXPECT_EQ(manager.lastBlock, sleptAt) << "a sleeping gate pulls nothing";

    noteOn(kPoly, 64, 100);
    test::renderEngineBlock();
    EXPECT_EQ(manager.lastBlock, gEngine.blockClock - 16);
}

// The gate's follower, frame by frame in double: the level after each frame
// is stored as a float, the sleep test reads it before that rounding.
// Checked for blocks that play, that are silent, that put the channel to
// sleep partway, and whose values are too large or not numbers; under
// downward rounding as in a render, and to nearest, where a level just above
// the sleep level can round to it while the product before rounding is below.
TEST(ChannelGate, FollowsTheSumOfMagnitudesAndSleepsBelowOneMillionth) {
    constexpr double kSmoothing = 0.9999477863311768;
    constexpr double kSleepLevel = 9.999999974752427e-07;
    struct Case {
        const char* name;
        float startLevel;
        float left, right;  // frame i carries (left, right) * (1 + i / 8)
        bool downward = true;
    };
    const float kHuge = 1.0e38f;
    const Case cases[] = {
        {"playing", 0.75f, 0.25f, -0.125f},
        {"playing from a low level", 1.5e-6f, 0.25f, 0.5f},
        {"silent", 1.0f, 0.0f, -0.0f},
        {"silent, falls asleep", 1.0003e-6f, 0.0f, 0.0f},
        {"faint, falls asleep", 1.0003e-6f, 1.0e-9f, 0.0f},
        {"sums beyond the largest float", 0.5f, kHuge, -kHuge},
        {"not a number", 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f},
        {"playing, to nearest", 0.75f, 0.25f, -0.125f, false},
        {"silent, to nearest", 1.0f, 0.0f, -0.0f, false},
        {"silent, falls asleep to nearest", 1.00005218e-06f, 0.0f, 0.0f, false},
    };
    test::resetEngineState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NodeArena arena;
        Node* signal = arena.signal();
        for (int i = 0; i < kBlockFrames; ++i) {
            const float scale = 1.0f + static_cast<float>(i) / 8.0f;
            signal->out[i] = {c.left * scale, c.right * scale};
        }
        Node* gate = arena.wire(ModuleType::ChannelGate, {{GateInSignal, signal}, {GateInGain, arena.constant(1.0f)}});
        gate->state.f[GateLevel] = c.startLevel;
        gate->state.f[GateAwake] = 1.0f;
        std::optional<DownwardRounding> rounding;
        if (c.downward) {
            test::renderBlock(*gate, 16);
            rounding.emplace();
        } else {
            ASSERT_FALSE(roundingIsDownward());
            gate->process(*gate, 16);
        }

        float stored = c.startLevel;
        double level = stored;
        bool awake = true;
        for (int i = 0; i < kBlockFrames; ++i) {
            const Frame& x = signal->out[i];
            EXPECT_EQ(std::bit_cast<uint64_t>(std::array{gate->out[i].left, gate->out[i].right}),
                      std::bit_cast<uint64_t>(std::array{x.left, x.right}))
                << i;
            const double s = std::fabs(static_cast<double>(x.left)) + std::fabs(static_cast<double>(x.right));
            level = s + (level - s) * kSmoothing;
            stored = static_cast<float>(level);
            if (level < kSleepLevel) {
                awake = false;
                break;
            }
            level = stored;
        }
        EXPECT_EQ(std::bit_cast<uint32_t>(gate->state.f[GateLevel]), std::bit_cast<uint32_t>(stored));
        EXPECT_EQ(gate->state.u[GateAwake] != 0, awake);
    }
}

// A Mixer renders the gates among its inputs, then runs their followers
// together (four to a register where the processor allows). Each gate must
// end every block with the bits of processChannelGate rendered alone: its
// block, its level and whether it sleeps. The rows cover gates that play,
// fall silent, fall asleep partway through a block, start asleep, sit
// exactly at the sleep level, and the rows outside the cheap rounding's
// range (a level that would pass the largest float, not a number, a
// subnormal or negative level), each of which must send the whole batch to
// the general rounding. The mixes: the in-range rows alone (a batch not a
// multiple of four), the in-range rows with each other row, every row, one
// gate, and every row wired as both signal and gain (more gates than one
// batch holds). Both rounding directions, wide and plain.
TEST(ChannelGate, FollowersRunTogetherGiveEachGateItsOwnBits) {
    struct Row {
        const char* name;
        float startLevel;
        bool awake;
        float left, right;   // frame i of block b carries (left, right) * (1 + i / 8) * gain(b)
        int silentFrom;       // frames from this one on (counted from the first block) are silent
        bool flat = false;    // every frame carries (left, right) as they are
    };
    const float kSleepLevel = 9.999999974752427e-07f;
    const float kLargest = std::numeric_limits<float>::max();
    const Row rows[] = {
        {"playing", 0.75f, true, 0.25f, -0.125f, 999},
        {"playing, then silent", 0.5f, true, 0.5f, 0.25f, 40},
        {"silent from a full level", 1.0f, true, 0.0f, 0.0f, 0},
        {"silent, falls asleep", 1.0003e-6f, true, 0.0f, -0.0f, 0},
        {"faint, falls asleep", 1.0003e-6f, true, 1.0e-9f, 0.0f, 999},
        {"falls asleep in the second block", 1.0014e-6f, true, 0.0f, 0.0f, 0},
        {"asleep", 0.5f, false, 0.25f, 0.25f, 999},
        {"loud", 2.0f, true, 3.0e6f, -2.0e6f, 999},
        {"held at the sleep level", kSleepLevel, true, kSleepLevel, 0.0f, 999, true},
        // Rows the cheap rounding does not cover: each sends its batch to the
        // general one.
        {"sums past the largest float, then silence", kLargest, true, kLargest, -kLargest, 8, true},
        {"not a number", 0.5f, true, std::numeric_limits<float>::quiet_NaN(), 0.5f, 999},
        {"silent from a subnormal level", 1.0e-40f, true, 0.0f, 0.0f, 0},
        {"silent from a negative level", -0.7f, true, 0.0f, 0.0f, 0},
    };
    constexpr int kInRange = 9;
    constexpr int kBlocks = 4;
    const float blockGain[kBlocks] = {1.0f, 0.5f, 1.0e-3f, 2.0f};
    auto frameOf = [&](const Row& row, int block, int i) {
        if (block * kBlockFrames + i >= row.silentFrom) return Frame{0.0f, 0.0f};
        if (row.flat) return Frame{row.left, row.right};
        const float scale = (1.0f + static_cast<float>(i) / 8.0f) * blockGain[block];
        return Frame{row.left * scale, row.right * scale};
    };

    struct Mix {
        const char* name;
        std::vector<int> signals;  // row of each send, -1 for silence
        bool gatesAsGains;
    };
    std::vector<int> inRange, all;
    for (int r = 0; r < kInRange; ++r) inRange.push_back(r);
    for (int r = 0; r < kMixerSends; ++r) all.push_back(r < static_cast<int>(std::size(rows)) ? r : r % kInRange);
    std::vector<Mix> mixes = {
        {"in-range rows", inRange, false},
        {"every row", all, false},
        {"one gate", {0}, false},
        {"every row as signal and gain", all, true},
    };
    for (int r = kInRange; r < static_cast<int>(std::size(rows)); ++r) {
        std::vector<int> signals = inRange;
        signals.push_back(r);
        mixes.push_back({rows[r].name, signals, false});
    }

    // One copy of a mix: the gates on hand-written signals, the Mixer on them.
    struct Rig {
        test::NodeArena arena;
        std::vector<Node*> signals, gates;
        Node* mixer = nullptr;
    };
    auto build = [&](Rig& rig, const Mix& mix) {
        std::vector<std::pair<int, Node*>> inputs;
        for (int k = 0; k < kMixerSends; ++k) {
            Node* signal = rig.arena.signal();
            Node* gate = rig.arena.wire(ModuleType::ChannelGate, {{GateInSignal, signal}, {GateInGain, rig.arena.constant(1.0f)}});
            const int r = k < static_cast<int>(mix.signals.size()) ? mix.signals[static_cast<size_t>(k)] : -1;
            gate->state.f[GateLevel] = r >= 0 ? rows[r].startLevel : 0.0f;
            gate->state.u[GateAwake] = r >= 0 && rows[r].awake ? 1u : 0u;
            rig.signals.push_back(signal);
            rig.gates.push_back(gate);
            inputs.push_back({MixerInFirstSignal + k, gate});
        }
        for (int k = 0; k < kMixerSends; ++k)
            inputs.push_back({MixerInFirstGain + k, mix.gatesAsGains ? rig.gates[static_cast<size_t>(k)] : rig.arena.constant(0.5f)});
        rig.mixer = rig.arena.wire(ModuleType::Mixer, inputs);
    };

    test::resetEngineState();
    for (const bool downward : {true, false}) {
        for (const bool wide : {true, false}) {
            allowWideVectors(wide);
            for (const Mix& mix : mixes) {
                SCOPED_TRACE(std::string(mix.name) + (downward ? ", downward" : ", to nearest") + (wide ? ", wide" : ", plain"));
                Rig together, alone;
                build(together, mix);
                build(alone, mix);
                std::optional<DownwardRounding> rounding;
                if (downward) rounding.emplace();
                for (int b = 0; b < kBlocks; ++b) {
                    const int32_t clock = 16 * (b + 1);
                    for (Rig* rig : {&together, &alone}) {
                        for (int k = 0; k < kMixerSends; ++k) {
                            const int r = k < static_cast<int>(mix.signals.size()) ? mix.signals[static_cast<size_t>(k)] : -1;
                            for (int i = 0; i < kBlockFrames; ++i)
                                rig->signals[static_cast<size_t>(k)]->out[i] = r >= 0 ? frameOf(rows[r], b, i) : Frame{0.0f, 0.0f};
                        }
                    }
                    // Alone: every gate rendered by its own routine first, in
                    // the mixer's input order; the mixer finds them done.
                    for (Node* gate : alone.gates) gate->process(*gate, clock);
                    alone.mixer->process(*alone.mixer, clock);
                    together.mixer->process(*together.mixer, clock);
                    for (int k = 0; k < kMixerSends; ++k) {
                        const Node& a = *alone.gates[static_cast<size_t>(k)];
                        const Node& t = *together.gates[static_cast<size_t>(k)];
                        SCOPED_TRACE("block " + std::to_string(b) + ", send " + std::to_string(k));
                        EXPECT_EQ(std::bit_cast<uint32_t>(t.state.f[GateLevel]), std::bit_cast<uint32_t>(a.state.f[GateLevel]));
                        EXPECT_EQ(t.state.u[GateAwake], a.state.u[GateAwake]);
                        EXPECT_EQ(t.lastBlock, a.lastBlock);
                        EXPECT_EQ(std::memcmp(t.out, a.out, sizeof(a.out)), 0);
                    }
                    EXPECT_EQ(std::memcmp(together.mixer->out, alone.mixer->out, sizeof(alone.mixer->out)), 0);
                }
            }
        }
    }
    allowWideVectors(true);
}

}  // namespace
}  // namespace velmora
