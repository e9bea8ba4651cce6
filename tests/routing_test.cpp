// Arithmetic and routing modules, and the voice-parameter modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/wide_vectors.h"
#include "modules/processors/routing.h"
#include "sequencer/sequencer.h"
#include "support/test_support.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

TEST(Routing, TwoInputModulesFrameByFrame) {
    test::resetEngineState();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        ModuleType type;
        float a, b;
        float expected;
    };
    const Case cases[] = {
        {ModuleType::Mul, 0.75f, 1.0f, 0.75f},   {ModuleType::MulAlt, -0.5f, 3.0f, -1.5f},
        {ModuleType::Add, 0.25f, -1.0f, -0.75f}, {ModuleType::Clip, 0.5f, 0.96875f, 0.5f},
        {ModuleType::Clip, 1.2f, 0.96875f, 0.96875f}, {ModuleType::Clip, -1.2f, 0.96875f, -0.96875f},
        {ModuleType::Clip, 0.96875f, 0.96875f, 0.96875f}, {ModuleType::Clip, 0.0f, -0.5f, -0.5f},
        {ModuleType::Clip, -0.7f, -0.5f, 0.5f},  {ModuleType::Clip, nan, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        test::NodeArena arena;
        Node* a = arena.signal();
        Node* b = arena.signal();
        for (int i = 0; i < 16; ++i) {
            a->out[i] = {c.a, i == 7 ? 0.0f : c.a};
            b->out[i] = {c.b, c.b};
        }
        // The Clip's signal and limit sit where the operands of the others do.
        static_assert(int{ClipInSignal} == int{OperandInA} && int{ClipInLimit} == int{OperandInB});
        Node* n = arena.wire(c.type, {{OperandInA, a}, {OperandInB, b}});
        test::renderBlock(*n, 16);
        EXPECT_EQ(n->out[3].left, c.expected) << static_cast<int>(c.type) << " " << c.a << " " << c.b;
        EXPECT_EQ(n->out[15].right, c.expected) << static_cast<int>(c.type);
    }
}

TEST(Routing, CrossfadePanMixerAndDcBlocker) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* x0 = arena.constant(1.0f, -1.0f);
    Node* x1 = arena.constant(0.0f, 1.0f);
    Node* fade = arena.wire(ModuleType::Crossfade,
                            {{CrossfadeInA, x0}, {CrossfadeInB, x1}, {CrossfadeInMix, arena.constant(0.3984375f)}});
    auto pan = [&](float position) {
        return arena.wire(ModuleType::Pan, {{PanInSignal, x0}, {PanInPosition, arena.constant(position)}});
    };
    Node* pan0 = pan(0.0f);
    Node* pan1 = pan(1.0f);
    Node* panMid = pan(0.5f);
    // Send k carries the value k; only sends 3 and 5 are open, at half gain.
    std::vector<std::pair<int, Node*>> mixerInputs;
    for (int k = 0; k < kMixerSends; ++k) {
        mixerInputs.push_back({MixerInFirstSignal + k, arena.constant(static_cast<float>(k))});
        mixerInputs.push_back({MixerInFirstGain + k, arena.constant(k == 3 || k == 5 ? 0.5f : 0.0f)});
    }
    Node* mixer = arena.wire(ModuleType::Mixer, mixerInputs);
    Node* dc = arena.wire(ModuleType::DcBlocker, {{DcBlockerInSignal, arena.constant(1.0f)}});
    for (Node* n : {fade, pan0, pan1, panMid, mixer, dc}) test::renderBlock(*n, 16);

    EXPECT_FLOAT_EQ(fade->out[0].left, 1.0f - 0.3984375f);
    EXPECT_FLOAT_EQ(fade->out[0].right, -1.0f + 2.0f * 0.3984375f);
    EXPECT_EQ(pan0->out[0].right, 0.0f);
    EXPECT_EQ(pan0->out[0].left, 1.0f);
    EXPECT_EQ(pan1->out[0].left, 0.0f);
    EXPECT_FLOAT_EQ(panMid->out[9].left, std::sqrt(0.5f));
    EXPECT_EQ(mixer->out[0].left, 4.0f);  // 3 * 0.5 + 5 * 0.5
    EXPECT_EQ(dc->out[0].left, 1.0f);
    EXPECT_EQ(dc->out[1].left, 0.99609375f);
    EXPECT_LT(dc->out[15].right, dc->out[14].right);
}

// Renders the mixer plain and wide in both rounding directions, each block
// against the sums of its sends' products taken in input order in double and
// rounded once to a float in that direction.
void expectSumsInInputOrder(Node& mixer, int32_t& clock, const std::string& label) {
    for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
        const int saved = std::fegetround();
        std::fesetround(mode);
        float expected[kBlockFrames][2];
        for (int i = 0; i < kBlockFrames; ++i) {
            double left = 0.0, right = 0.0;
            for (int k = 0; k < kMixerSends; ++k) {
                const Node& x = *mixer.inputs[MixerInFirstSignal + k];
                const Node& g = *mixer.inputs[MixerInFirstGain + k];
                left = left + static_cast<double>(x.out[i].left) * g.out[i].left;
                right = right + static_cast<double>(x.out[i].right) * g.out[i].right;
            }
            expected[i][0] = static_cast<float>(left);
            expected[i][1] = static_cast<float>(right);
        }
        for (const bool wide : {false, true}) {
            allowWideVectors(wide);
            mixer.process(mixer, clock);
            clock += kBlockFrames;
            for (int i = 0; i < kBlockFrames; ++i) {
                EXPECT_EQ(std::bit_cast<uint32_t>(mixer.out[i].left), std::bit_cast<uint32_t>(expected[i][0]))
                    << label << "frame " << i << (wide ? " wide" : " plain") << (mode == FE_DOWNWARD ? " downward" : " nearest");
                EXPECT_EQ(std::bit_cast<uint32_t>(mixer.out[i].right), std::bit_cast<uint32_t>(expected[i][1]))
                    << label << "frame " << i << (wide ? " wide" : " plain") << (mode == FE_DOWNWARD ? " downward" : " nearest");
            }
        }
        allowWideVectors(true);
        std::fesetround(saved);
    }
}

// Every frame of a mixer is the sum of its sixteen products taken in input
// order in double and rounded once to a float, whichever path runs (plain, or
// AVX2 where the processor has it), in both rounding directions. Signals of
// both signs and of scales far apart, zeros of both signs, subnormals and a
// frame beyond the largest float; in the second half of the block inputs
// 8..15 cancel inputs 7..0, so what is left is the rounding of the running
// sum, which shows its order. Constant gains and a gain signal that changes
// by frame.
TEST(Routing, MixerSumsInInputOrderOnEveryPath) {
    test::resetEngineState();
    test::NodeArena arena;
    uint32_t seed = 12345u;
    auto nextFloat = [&seed](bool mixedScales) {
        seed = seed * 1664525u + 1013904223u;
        const float scales[] = {1.0f, 0x1p-13f, 0x1p-27f, 0x1p-140f, 0.0f};
        const float unit = static_cast<float>(seed >> 8) * 0x1p-24f;  // 0 .. 1
        const float magnitude = unit * (mixedScales ? scales[(seed >> 3) % 5] : 1.0f);
        return (seed & 1u) != 0 ? -magnitude : magnitude;
    };
    std::vector<Node*> signals, gains;
    for (int k = 0; k < 16; ++k) signals.push_back(arena.signal());
    for (int i = 0; i < kBlockFrames; ++i) {
        for (int k = 0; k < 16; ++k) signals[k]->out[i] = {nextFloat(true), nextFloat(true)};
        if (i < kBlockFrames / 2) continue;
        for (int k = 8; k < 16; ++k) signals[k]->out[i] = {-signals[15 - k]->out[i].left, -signals[15 - k]->out[i].right};
    }
    Node* changingGain = arena.signal();
    for (Frame& f : changingGain->out) f = {nextFloat(false), nextFloat(false)};
    for (int k = 0; k < 8; ++k) gains.push_back(k == 6 ? changingGain : arena.constant(nextFloat(false), nextFloat(false)));
    for (int k = 8; k < 16; ++k) gains.push_back(gains[15 - k]);
    signals[9]->out[0] = {0x1.8p127f, -0x1.8p127f};  // beyond the largest float after its gain of 4
    changingGain->out[0] = {4.0f, 4.0f};
    std::vector<std::pair<int, Node*>> inputs;
    for (int k = 0; k < kMixerSends; ++k) {
        inputs.push_back({MixerInFirstSignal + k, signals[k]});
        inputs.push_back({MixerInFirstGain + k, gains[k]});
    }
    Node* mixer = arena.wire(ModuleType::Mixer, inputs);
    int32_t clock = 16;
    expectSumsInInputOrder(*mixer, clock, "");
}

// A sleeping gate holds its last block, most often silence, and a silent
// send (+0 throughout) adds +0 to every sum, which changes none of them only
// while its product stays +0: a gain of -0, a negative, infinite or NaN gain,
// or a block with a -0 or a subnormal in it must still be summed (+0 + -0 is
// -0 rounding downward). Send 2, the send under test, and the silent sends
// 3..15 are sleeping gates; sends 0 and 1 leave it running sums of +0, of -0
// (downward) and ordinary ones, or are silent as well. Every path in both
// rounding directions against the sums in input order.
TEST(Routing, MixerPassesSilentSendsOnlyWhereTheSumsStayTheSame) {
    test::resetEngineState();
    test::NodeArena arena;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto sleepingGate = [&arena](const Frame* block) {
        Node* gate = arena.wire(ModuleType::ChannelGate, {{GateInSignal, arena.signal()}, {GateInGain, arena.constant(1.0f)}});
        gate->state.u[GateAwake] = 0;
        std::copy(block, block + kBlockFrames, gate->out);
        return gate;
    };
    Node* first = arena.signal();
    Node* second = arena.signal();
    for (int i = 0; i < kBlockFrames; ++i) {
        const float v = 0.375f + 0.0625f * static_cast<float>(i);
        // Running sums after send 1: -0 downward (+0 otherwise) where the two
        // cancel, +0 where both are +0, and ordinary sums on odd frames.
        first->out[i] = i % 4 == 2 ? Frame{0.0f, 0.0f} : Frame{v, -v};
        second->out[i] = i % 4 == 2 ? Frame{0.0f, 0.0f} : i % 2 == 0 ? Frame{-v, v} : Frame{0.25f, -0.125f};
    }
    Frame silence[kBlockFrames] = {};
    Frame negativeZero[kBlockFrames] = {};
    negativeZero[5] = {-0.0f, 0.0f};
    Frame subnormal[kBlockFrames] = {};
    subnormal[9] = {0.0f, 0x1p-149f};
    Node* changingGain = arena.signal();
    for (int i = 0; i < kBlockFrames; ++i) changingGain->out[i] = {0.5f * static_cast<float>(i), 0.0f};
    struct Case {
        const Frame* block;
        Node* gain;
        bool wholeBusSilent = false;  // sends 0 and 1 sleeping gates holding silence too
    };
    const Case cases[] = {
        {silence, arena.constant(0.0f)},          {silence, arena.constant(0.5f)},
        {silence, arena.constant(0x1.fffffep127f)}, {silence, arena.constant(-0.0f)},
        {silence, arena.constant(0.5f, -0.5f)},   {silence, arena.constant(inf)},
        {silence, arena.constant(0.5f, nan)},     {silence, changingGain},
        {negativeZero, arena.constant(0.5f)},     {subnormal, arena.constant(0.5f)},
        {silence, arena.constant(0.5f), true},
    };
    int32_t clock = 16;
    for (const Case& c : cases) {
        std::vector<std::pair<int, Node*>> inputs;
        for (int k = 0; k < kMixerSends; ++k) {
            Node* signal = k == 0 && !c.wholeBusSilent   ? first
                           : k == 1 && !c.wholeBusSilent ? second
                                                         : sleepingGate(k == 2 ? c.block : silence);
            inputs.push_back({MixerInFirstSignal + k, signal});
            inputs.push_back({MixerInFirstGain + k, k < 2 ? arena.constant(1.0f) : k == 2 ? c.gain : arena.constant(0.0f)});
        }
        Node* mixer = arena.wire(ModuleType::Mixer, inputs);
        expectSumsInInputOrder(*mixer, clock, "case " + std::to_string(&c - cases) + " ");
    }
}

// The pan's gains, sqrt(1 - p) and sqrt(p) rounded to floats, out of line
// so that nothing moves across the rounding-mode change around the call.
[[gnu::noinline]] Frame panGainsInTheCurrentMode(float position) {
    const double p = position;
    return {static_cast<float>(std::sqrt(1.0 - p)), static_cast<float>(std::sqrt(p))};
}

Frame panGains(float position, int mode) {
    const int saved = std::fegetround();
    std::fesetround(mode);
    const Frame gains = panGainsInTheCurrentMode(position);
    std::fesetround(saved);
    return gains;
}

// The pan keeps its gains while the position holds still; they follow every
// change of the position's bits and of the rounding mode between blocks: a
// held position, the same position to nearest and back downward (where the
// square roots round differently), a new position, -0 then +0 (the right
// gain's sign follows), a NaN and back.
TEST(Routing, PanGainsFollowThePositionAndTheRoundingMode) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* position = arena.signal();
    Node* pan = arena.wire(ModuleType::Pan, {{PanInSignal, arena.constant(1.0f)}, {PanInPosition, position}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, int> blocks[] = {
        {0.3f, FE_DOWNWARD}, {0.3f, FE_DOWNWARD}, {0.3f, FE_TONEAREST}, {0.3f, FE_DOWNWARD},
        {0.7f, FE_DOWNWARD}, {-0.0f, FE_DOWNWARD}, {0.0f, FE_DOWNWARD}, {nan, FE_DOWNWARD}, {0.3f, FE_DOWNWARD},
    };
    // The fixture shows the mode: 0.3's gains differ between the two modes.
    const Frame down = panGains(0.3f, FE_DOWNWARD), nearest = panGains(0.3f, FE_TONEAREST);
    ASSERT_TRUE(down.left != nearest.left || down.right != nearest.right);
    int32_t clock = 16;
    for (const auto& [value, mode] : blocks) {
        for (Frame& f : position->out) f = {value, value};
        const Frame gains = panGains(value, mode);
        const int saved = std::fegetround();
        std::fesetround(mode);
        pan->process(*pan, clock);
        std::fesetround(saved);
        clock += kBlockFrames;
        for (const int i : {0, kBlockFrames - 1}) {
            EXPECT_EQ(std::bit_cast<uint32_t>(pan->out[i].left), std::bit_cast<uint32_t>(gains.left))
                << "position " << value << " mode " << mode << " frame " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(pan->out[i].right), std::bit_cast<uint32_t>(gains.right))
                << "position " << value << " mode " << mode << " frame " << i;
        }
    }
}

TEST(Routing, ControllerReadsTheTableFromTheNextBlock) {
    test::resetEngineState();
    test::NodeArena arena;
    auto controllerNode = [&](uint32_t index, Node* scale) {
        return arena.wire(ModuleType::Controller,
                          {{ControllerInIndex, arena.flags(index)}, {ControllerInScale, scale}});
    };
    Node* controller = controllerNode(0xa07, arena.constant(1.0f, -1.0f));
    Node* outside = controllerNode(0x10000, arena.constant(1.0f));
    test::renderBlock(*controller, 16);
    EXPECT_EQ(controller->out[0].left, 0.0f);
    setController(10, 7, 64);
    test::renderBlock(*controller, 32);
    EXPECT_EQ(controller->out[15].left, 0.5f);
    EXPECT_EQ(controller->out[15].right, -0.5f);
    test::renderBlock(*outside, 16);  // an index outside the table reads 0
    EXPECT_EQ(outside->out[0].left, 0.0f);
}

// A controller keeps its last block while the table value, the scale's two
// sides and the downward rounding stay as they were. Against a node made
// afresh for every block: through changes of the value, of each side of the
// scale (values whose products are not floats, so the rounding shows) and
// a block rounded to nearest between downward ones.
TEST(Routing, ControllerKeepsItsBlockOnlyWhileItsInputsStay) {
    test::resetEngineState();
    test::NodeArena arena;
    Node* scale = arena.constant(0.1f, -0.3f);
    auto controllerNode = [&] {
        return arena.wire(ModuleType::Controller, {{ControllerInIndex, arena.flags(0x305)}, {ControllerInScale, scale}});
    };
    Node* kept = controllerNode();
    struct Step {
        const char* name;
        int value;  // controller value, of 128
        float left, right;
        bool downward;
    };
    const Step steps[] = {
        {"first block", 37, 0.1f, -0.3f, true},     {"the same again", 37, 0.1f, -0.3f, true},
        {"value moves", 38, 0.1f, -0.3f, true},     {"left scale moves", 38, 0.7f, -0.3f, true},
        {"right scale moves", 38, 0.7f, 0.9f, true}, {"to nearest", 38, 0.7f, 0.9f, false},
        {"downward again", 38, 0.7f, 0.9f, true},   {"and kept", 38, 0.7f, 0.9f, true},
    };
    const int saved = std::fegetround();
    int32_t clock = 16;
    for (const Step& step : steps) {
        setController(3, 5, step.value);
        for (Frame& f : scale->out) f = {step.left, step.right};
        Node* fresh = controllerNode();
        std::fesetround(step.downward ? FE_DOWNWARD : FE_TONEAREST);
        kept->process(*kept, clock);
        fresh->process(*fresh, clock);
        std::fesetround(saved);
        clock += kBlockFrames;
        EXPECT_EQ(std::memcmp(kept->out, fresh->out, sizeof(fresh->out)), 0)
            << step.name << ": " << kept->out[0].left << ", " << kept->out[0].right << " against " << fresh->out[0].left
            << ", " << fresh->out[0].right;
    }
}

TEST(VoiceParameters, KeyVelocityAndRandomPerNote) {
    Voice voice{};
    voice.keyValue = 64.0f / 128.0f;
    voice.velocityValue = 0.25f;
    test::resetEngineState(&voice);
    test::NodeArena arena;
    Node* key = arena.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, arena.constant(1.0f, -1.0f)}});
    Node* velocity = arena.wire(ModuleType::VelocityTrack, {{VoiceTrackInScale, arena.constant(2.0f)}});
    Node* sameSides = arena.wire(ModuleType::VoiceRandom, {{VoiceRandomInAmount, arena.constant(0.1328125f)}});
    Node* twoSides = arena.wire(ModuleType::VoiceRandom, {{VoiceRandomInAmount, arena.constant(-0.5f)}});
    for (Node* n : {key, velocity, sameSides, twoSides}) test::renderBlock(*n, 16);
    EXPECT_EQ(key->out[0].left, 0.5f);
    EXPECT_EQ(key->out[0].right, -0.5f);
    EXPECT_EQ(velocity->out[15].right, 0.5f);
    // The first two draws from seed 1 go to the first VoiceRandom.
    EXPECT_FLOAT_EQ(sameSides->out[0].left, static_cast<float>(-7.826369e-06 * 0.1328125));
    EXPECT_EQ(sameSides->out[0].left, sameSides->out[0].right);
    EXPECT_FLOAT_EQ(twoSides->out[0].left, -0.7556043f * -0.5f);
    EXPECT_FLOAT_EQ(twoSides->out[0].right, 0.5586521f * -0.5f);
    const uint32_t seed = gEngine.randomSeed;
    test::renderBlock(*twoSides, 32);  // renders once per life: no new draw
    EXPECT_EQ(gEngine.randomSeed, seed);
}

// KeyTrack and VelocityTrack keep their last block while the voice's value
// and the rounding mode stay, when the scale is a Constant. Against nodes
// made afresh for every block: through a glide of the key and a velocity
// change (values whose products with the scale are not floats, so the
// rounding shows), a block rounded to nearest between downward ones, and a
// scale that is not a Constant moving on its own.
TEST(VoiceParameters, TrackedValueKeepsItsBlockOnlyWhileItsInputsStay) {
    Voice voice{};
    test::resetEngineState(&voice);
    test::NodeArena arena;
    Node* constantScale = arena.constant(0.1f, -0.3f);
    Node* heldScale = arena.signal();
    struct Tracker {
        ModuleType type;
        Node* scale;
        Node* kept;
    };
    std::vector<Tracker> trackers;
    for (const ModuleType type : {ModuleType::KeyTrack, ModuleType::VelocityTrack})
        for (Node* scale : {constantScale, heldScale})
            trackers.push_back({type, scale, arena.wire(type, {{VoiceTrackInScale, scale}})});
    struct Step {
        const char* name;
        float key, velocity, held;
        bool downward;
    };
    const float glided = static_cast<float>(60.3 / 128.0);
    const Step steps[] = {
        {"first block", 61.0f / 128, 0.75f, 0.7f, true},     {"the same again", 61.0f / 128, 0.75f, 0.7f, true},
        {"key glides", glided, 0.75f, 0.7f, true},           {"velocity moves", glided, 0.8125f, 0.7f, true},
        {"to nearest", glided, 0.8125f, 0.7f, false},        {"downward again", glided, 0.8125f, 0.7f, true},
        {"held scale moves", glided, 0.8125f, 0.9f, true},   {"and kept", glided, 0.8125f, 0.9f, true},
    };
    const int saved = std::fegetround();
    int32_t clock = 16;
    for (const Step& step : steps) {
        voice.keyValue = step.key;
        voice.velocityValue = step.velocity;
        for (Frame& f : heldScale->out) f = {step.held, -step.held};
        for (const Tracker& t : trackers) {
            Node* fresh = arena.wire(t.type, {{VoiceTrackInScale, t.scale}});
            std::fesetround(step.downward ? FE_DOWNWARD : FE_TONEAREST);
            t.kept->process(*t.kept, clock);
            fresh->process(*fresh, clock);
            std::fesetround(saved);
            EXPECT_EQ(std::memcmp(t.kept->out, fresh->out, sizeof(fresh->out)), 0)
                << step.name << (t.type == ModuleType::KeyTrack ? ", key" : ", velocity")
                << (t.scale == heldScale ? ", held scale: " : ", constant scale: ") << t.kept->out[0].left << ", "
                << t.kept->out[15].right << " against " << fresh->out[0].left << ", " << fresh->out[15].right;
        }
        clock += kBlockFrames;
    }
}

}  // namespace
}  // namespace velmora
