// The Envelope: stage transitions, timed stages, the release that a voice
// orders from any stage, exponential segments, inversion, and the lazy pulls
// that leave unread inputs unrendered.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "engine/rounding.h"
#include "modules/sources/envelope.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// The curve that turns a 0..1 time input into frames: x^3 * 418,381.8125.
constexpr double kCubeScale = 418381.8125;
double rateOf(float x) {
    const double cube = static_cast<double>(x) * x * x;
    return 1.0 / (1.0 + cube * kCubeScale);
}
constexpr double kLevelFloor = 1.0 / 1024.0;

// Every input is a probe that records when it is pulled, so the tests see
// which inputs each block rendered and in which order.
std::vector<const Node*> gPulls;
void processProbe(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    gPulls.push_back(&node);
}

// The signal times the level, or times 1 - level, in double and rounded to a
// float; out of line so that nothing moves across the rounding-mode change
// around the call.
[[gnu::noinline]] float shapedByLevel(float signal, double level, bool inverted) {
    return static_cast<float>(static_cast<double>(signal) * (inverted ? 1.0 - level : level));
}

class EnvelopeTest : public ::testing::Test, protected test::SignalRig {
protected:
    // Every input is a probe that records when it is pulled.
    EnvelopeTest() : SignalRig(ModuleType::Envelope, EnvInputCount) {
        for (Node* input : in) input->process = processProbe;
    }
    void SetUp() override { fresh(); }
    // The engine and the node every test starts from, made afresh: each case
    // of a table calls it again, and the next call (or the fixture's
    // TearDown) shuts the previous engine down.
    void fresh() {
        voice.state = voiceStateOfStage(StageDelay);
        test::resetEngineState(&voice);
        gPulls.clear();
        envelope = build();
        set(EnvInSignal, 1.0f);
    }
    void TearDown() override { shutdownEngine(); }

    void setFlags(uint32_t bits) { setBits(EnvInFlags, bits); }
    // Time inputs 0, sustain level s, the given sustain time, flags 0.
    void setShape(float sustainLevel, float sustainTime) {
        for (int k : {EnvInDelay, EnvInAttack, EnvInDecay, EnvInRelease}) set(k, 0.0f);
        set(EnvInSustainLevel, sustainLevel);
        set(EnvInSustainTime, sustainTime);
        setFlags(0);
    }
    void render() {
        gPulls.clear();
        test::renderBlock(*envelope, clock);
        clock += kBlockFrames;
    }
    std::vector<const Node*> pulled(std::initializer_list<int> inputs) const {
        std::vector<const Node*> nodes;
        for (int k : inputs) nodes.push_back(in[k]);
        return nodes;
    }
    int32_t stage() const { return envelope->state.i[EnvStage]; }
    float level() const { return envelope->state.f[EnvLevel]; }
    float out(int i) const { return envelope->out[i].left; }

    Voice voice{};
    Node* envelope = nullptr;
    int32_t clock = 16;
};

TEST_F(EnvelopeTest, PullsEachInputOnlyWhenAStageReadsIt) {
    setShape(0.5f, 0.5f);
    set(EnvInDelay, 0.0363f);  // floor(0.0363^3 * 418,381.8125) = 20 frames

    render();  // delay running: only flags, delay and the signal
    EXPECT_EQ(gPulls, pulled({EnvInFlags, EnvInDelay, EnvInSignal}));
    EXPECT_EQ(stage(), StageDelay);
    for (int i = 0; i < kBlockFrames; ++i) EXPECT_EQ(out(i), 0.0f) << i;

    // Frame 4 of this block is frame 20: the attack (step 1.0) reaches
    // exactly 1.0, which is output once more; frame 5 overshoots, the decay
    // (step 1 - S) reaches S in the same frame and the sustain starts.
    render();
    EXPECT_EQ(gPulls, pulled({EnvInFlags, EnvInSignal, EnvInAttack, EnvInSustainLevel, EnvInDecay, EnvInSustainTime}));
    EXPECT_EQ(stage(), StageSustain);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out(i), 0.0f) << i;
    EXPECT_EQ(out(4), 1.0f);
    for (int i = 5; i < kBlockFrames; ++i) EXPECT_EQ(out(i), 0.5f) << i;

    render();  // the sustain re-reads its level at every block start
    EXPECT_EQ(gPulls, pulled({EnvInFlags, EnvInSustainLevel, EnvInSignal}));

    voice.state = VoiceReleased;
    render();  // release time 0 from 0.5: one step of 0.5 ends it
    EXPECT_EQ(gPulls, pulled({EnvInFlags, EnvInRelease, EnvInSignal}));
    EXPECT_EQ(stage(), StageDone);
    EXPECT_EQ(out(0), 0.0f);

    render();
    EXPECT_EQ(gPulls, pulled({EnvInFlags, EnvInSignal}));
    EXPECT_EQ(stage(), StageDone);
}

// Delay and sustain lengths in frames, counted from frame 0 of the block in
// which the stage began (for the sustain: the block in which the decay ended,
// not the frame).
TEST_F(EnvelopeTest, TimedStagesLastTheirCubicLength) {
    struct Case {
        int input;
        float x;
        int64_t changeFrame;  // first frame of the new stage's output
    };
    const Case cases[] = {
        {EnvInDelay, 0.5f, 52297},           // floor(0.125 * 418,381.8125)
        {EnvInSustainTime, 0.0f, 1},         // released in the frame the decay ends
        {EnvInSustainTime, 0.5f, 52297},
        {EnvInSustainTime, 0.999f, 417127},  // below the hold threshold: its own length
        {EnvInSustainTime, 1.0f, 4410000},   // 418,381 frames would be near the top: 100 s instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << c.input << " x " << c.x);
        fresh();
        setShape(0.5f, 1.0f);
        set(c.input, c.x);
        // Delay: 0 until the change, then the attack's 1.0. Sustain: 1.0
        // (attack) at frame 0, S until the change, then the release (time
        // 0) ends at once.
        const bool delay = c.input == EnvInDelay;
        int64_t mismatches = 0;
        int64_t frame = 0;
        while (frame <= c.changeFrame + kBlockFrames) {
            render();
            for (int i = 0; i < kBlockFrames; ++i, ++frame) {
                float expected;
                if (delay) {
                    expected = frame < c.changeFrame ? 0.0f : frame == c.changeFrame ? 1.0f : 0.5f;
                } else {
                    expected = frame == 0 ? 1.0f : frame < c.changeFrame ? 0.5f : 0.0f;
                }
                if (out(i) != expected && mismatches++ < 5) {
                    ADD_FAILURE() << "frame " << frame << ": " << out(i) << " != " << expected;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(stage(), delay ? StageSustain : StageDone);
    }
}

// A voice release met in each stage: the release starts from the level
// reached; a linear release lasts the same number of frames from any level.
TEST_F(EnvelopeTest, ReleasesFromEveryStageAtTheLevelReached) {
    constexpr float kAttackDecay = 0.0625f;  // about 103 frames each
    constexpr float kReleaseTime = 0.045f;   // about 39 frames
    struct Case {
        int blocksBefore;
        int32_t stageAtRelease;
    };
    // Delay 32 frames, attack frames 32..135, decay to 0.5 by about 238.
    const Case cases[] = {{0, StageStart}, {1, StageDelay}, {4, StageAttack}, {10, StageDecay}, {20, StageSustain}};
    for (bool exponential : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "stage " << c.stageAtRelease << " exponential " << exponential);
            fresh();
            setShape(0.5f, 0.5f);
            set(EnvInDelay, 0.0426f);  // floor(0.0426^3 * 418,381.8125) = 32 frames
            set(EnvInAttack, kAttackDecay);
            set(EnvInDecay, kAttackDecay);
            set(EnvInRelease, kReleaseTime);
            setFlags(exponential ? EnvExponentialRelease : 0u);
            for (int b = 0; b < c.blocksBefore; ++b) render();
            ASSERT_EQ(stage(), c.stageAtRelease);
            const float reached = level();

            voice.state = VoiceReleased;
            render();
            EXPECT_EQ(envelope->state.f[EnvSustainLevel], reached);
            if (reached == 0.0f) {
                // Nothing to release: done in the first frame.
                EXPECT_EQ(stage(), StageDone);
                EXPECT_EQ(out(0), 0.0f);
                continue;
            }
            const double rate = rateOf(kReleaseTime);
            const double firstFrame = exponential ? reached * std::exp2(-10.0 * rate) : reached * (1.0 - rate);
            EXPECT_NEAR(out(0), firstFrame, 1e-6);
            EXPECT_EQ(stage(), StageRelease);
            if (!exponential) {
                // The step is rate * level at release, so the level crosses
                // 2^-10 after 39 steps from any of these levels: the 40th
                // release frame (index 39) is the first silent one.
                std::vector<float> tail;
                for (int b = 0; b < 2; ++b) {
                    for (int i = 0; i < kBlockFrames; ++i) tail.push_back(out(i));
                    render();
                }
                for (int i = 0; i < kBlockFrames; ++i) tail.push_back(out(i));
                EXPECT_GE(tail[38], kLevelFloor);
                EXPECT_EQ(tail[39], 0.0f);
                EXPECT_EQ(stage(), StageDone);
            }
        }
    }
}

TEST_F(EnvelopeTest, ExponentialReleaseFromFullLevelEndsOnTwoToMinusTwenty) {
    setShape(1.0f, 1.0f);
    setFlags(EnvExponentialRelease);
    render();
    ASSERT_EQ(stage(), StageSustain);
    EXPECT_EQ(out(15), 1.0f);
    voice.state = VoiceReleased;
    render();
    // Factor 2^-10: the first frame gives exactly 2^-10, which is not below
    // the floor; the second gives 2^-20 and ends the release.
    EXPECT_EQ(out(0), kLevelFloor);
    EXPECT_EQ(out(1), 0.0f);
    EXPECT_EQ(stage(), StageDone);
    EXPECT_EQ(envelope->state.f[EnvAccumulator], std::ldexp(1.0f, -20));
}

// Exponential segments fall by 2^-10 over their nominal length 1 + x^3 K.
TEST_F(EnvelopeTest, ExponentialSegmentsFallTenOctavesOverTheirLength) {
    constexpr float kTime = 0.1f;  // nominal length 419.38 frames
    const double rate = rateOf(kTime);

    // Release from 1.0: 2^-10 is reached after 419.38 frames, so the 420th
    // frame (index 419) is the first below the floor.
    setShape(1.0f, 1.0f);
    set(EnvInRelease, kTime);
    setFlags(EnvExponentialRelease);
    render();
    voice.state = VoiceReleased;
    std::vector<float> release;
    for (int b = 0; b < 27; ++b) {
        render();
        for (int i = 0; i < kBlockFrames; ++i) release.push_back(out(i));
    }
    EXPECT_NEAR(release[209] / std::exp2(-10.0 * rate * 210), 1.0, 1e-4);
    EXPECT_GT(release[418], kLevelFloor);
    EXPECT_EQ(release[419], 0.0f);

    // Decay from 1.0 toward S = 0.25: level = S + 2^(-10 n rate) (1 - S),
    // done at the first level within 2^-10 of S.
    fresh();
    setShape(0.25f, 1.0f);
    set(EnvInDecay, kTime);
    setFlags(EnvExponentialDecay);
    std::vector<float> decay;
    for (int b = 0; b < 27; ++b) {
        render();
        for (int i = 0; i < kBlockFrames; ++i) decay.push_back(out(i));
    }
    // Frame 0 is the attack's 1.0; the decay's n-th step is frame n.
    EXPECT_NEAR(decay[100], 0.25 + std::exp2(-10.0 * rate * 100) * 0.75, 1e-5);
    int end = 1;
    while (0.75 * std::exp2(-10.0 * rate * end) > kLevelFloor) ++end;
    EXPECT_GT(decay[end - 1], 0.25f + kLevelFloor);
    EXPECT_EQ(decay[end], 0.25f);
    EXPECT_EQ(stage(), StageSustain);
}

TEST_F(EnvelopeTest, InvertedOutputAndPerFrameSignal) {
    setShape(0.25f, 0.0f);  // percussive: done in frame 1
    setFlags(EnvInverted);
    for (int i = 0; i < kBlockFrames; ++i) in[EnvInSignal]->out[i] = {0.5f + i, -7.0f};
    render();
    EXPECT_EQ(out(0), 0.0f);  // level 1.0: gain 1 - 1
    for (int i = 1; i < kBlockFrames; ++i) {
        // Done (level 0): the signal passes unchanged, left copied to right.
        EXPECT_EQ(out(i), 0.5f + i) << i;
        EXPECT_EQ(envelope->out[i].right, 0.5f + i) << i;
    }
}

// A block that stays inside its segment, in every mode: each frame's level
// is the segment's formula applied to the last, computed here in double and
// rounded to a float per frame, and the output is the signal times the level
// (or times 1 - level when inverted), left copied to right.
TEST_F(EnvelopeTest, SegmentBlocksFollowTheirFormulaEveryFrame) {
    struct Case {
        const char* name;
        int32_t stage;
        uint32_t flags;
        float level, accumulator, step, sustain;
    };
    const Case cases[] = {
        {"attack", StageAttack, 0, 0.25f, 0.0f, 0.0123f, 0.5f},
        {"attack inverted", StageAttack, EnvInverted, 0.25f, 0.0f, 0.0123f, 0.5f},
        {"linear decay", StageDecay, 0, 0.9f, 1.0f, 0.00731f, 0.5f},
        {"linear decay inverted", StageDecay, EnvInverted, 0.9f, 1.0f, 0.00731f, 0.5f},
        {"exponential decay", StageDecay, EnvExponentialDecay, 0.9f, 0.8f, 0.98f, 0.3f},
        {"exponential decay inverted", StageDecay, EnvExponentialDecay | EnvInverted, 0.9f, 0.8f, 0.98f, 0.3f},
        {"linear release", StageRelease, 0, 0.6f, 1.0f, 0.0211f, 0.7f},
        {"linear release inverted", StageRelease, EnvInverted, 0.6f, 1.0f, 0.0211f, 0.7f},
        {"exponential release", StageRelease, EnvExponentialRelease, 0.6f, 0.9f, 0.97f, 0.7f},
        {"exponential release inverted", StageRelease, EnvExponentialRelease | EnvInverted, 0.6f, 0.9f, 0.97f, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setShape(c.sustain, 1.0f);
        setFlags(c.flags);
        for (int i = 0; i < kBlockFrames; ++i) in[EnvInSignal]->out[i] = {0.75f - 0.0625f * i, 3.0f};
        envelope->state.i[EnvStage] = c.stage;
        envelope->state.f[EnvLevel] = c.level;
        envelope->state.f[EnvAccumulator] = c.accumulator;
        envelope->state.f[EnvAttackStep] = c.step;
        envelope->state.f[EnvDecayStep] = c.step;
        envelope->state.f[EnvReleaseStep] = c.step;
        envelope->state.f[EnvSustainLevel] = c.sustain;
        voice.state = c.stage == StageRelease ? VoiceReleased : voiceStateOfStage(StageDelay);
        render();

        DownwardRounding rounding;
        const double s = c.sustain;
        float level = c.level;
        float accumulator = c.accumulator;
        for (int i = 0; i < kBlockFrames; ++i) {
            if (c.stage == StageAttack) {
                level = static_cast<float>(static_cast<double>(level) + c.step);
            } else if (c.flags & (c.stage == StageDecay ? EnvExponentialDecay : EnvExponentialRelease)) {
                accumulator = static_cast<float>(static_cast<double>(accumulator) * c.step);
                level = static_cast<float>(c.stage == StageDecay ? s + accumulator * (1.0 - s) : accumulator * s);
            } else {
                level = static_cast<float>(static_cast<double>(level) - c.step);
            }
            const double gain = (c.flags & EnvInverted) ? 1.0 - level : static_cast<double>(level);
            const float expected = static_cast<float>(static_cast<double>(in[EnvInSignal]->out[i].left) * gain);
            EXPECT_EQ(out(i), expected) << i;
            EXPECT_EQ(envelope->out[i].right, expected) << i;
        }
        EXPECT_EQ(stage(), c.stage);
        EXPECT_EQ(this->level(), level);
        EXPECT_EQ(envelope->state.f[EnvAccumulator], accumulator);
    }
}

// The output is the signal times the level (or times 1 - level, inverted)
// in double, rounded once to a float, on every path: a held sustain, the
// done stage, a block inside the attack, and blocks where the attack or the
// release ends (the frame loop), in both rounding directions. Levels below
// 0.5 show a 1 - level rounded to a float. The levels come
// from a twin that shapes a signal of 1; the signal has values whose
// products round differently in the two directions, zeros of both signs,
// values whose products are float subnormals, and a NaN. The signal is also
// a Constant of each of those values, whose held blocks take one product.
TEST_F(EnvelopeTest, OutputIsTheSignalTimesTheGainRoundedOnce) {
    struct Case {
        const char* name;
        int32_t stage;
        float level;
    };
    const Case cases[] = {
        {"held sustain", StageSustain, 0.1f},
        {"done", StageDone, 0.0f},
        {"inside the attack", StageAttack, 0.25f},
        {"attack ending mid-block", StageAttack, 0.95f},
        {"release ending mid-block", StageRelease, 0.02f},
    };
    const float signal[kBlockFrames] = {1.0f / 3.0f, -1.0f / 3.0f, 0.1f,      -0.0f,      0.0f,   0x1p-140f,
                                        -0x1.8p-135f, 7.0f,       -1e30f,    0x1p-126f, 0.7f,   std::numeric_limits<float>::quiet_NaN(),
                                        1.0f,         -0.9f,      1e-38f,    0.123456f};
    for (const uint32_t flags : {0u, uint32_t{EnvInverted}}) {
        for (const bool downward : {true, false}) {
            for (const Case& c : cases) {
                // -1: the per-frame signal; otherwise a Constant of signal[constant].
                for (int constant = -1; constant < kBlockFrames; ++constant) {
                    SCOPED_TRACE(::testing::Message() << c.name << (flags ? " inverted" : "")
                                                      << (downward ? " downward" : " nearest") << " constant " << constant);
                    fresh();
                    setShape(0.1f, 1.0f);
                    setFlags(flags);
                    for (int i = 0; i < kBlockFrames; ++i) in[EnvInSignal]->out[i] = {signal[i], 5.0f};
                    if (constant >= 0) envelope->inputs[EnvInSignal] = arena.constant(signal[constant]);
                    std::vector<Node*> unitInputs = in;
                    unitInputs[EnvInSignal] = arena.constant(1.0f);
                    unitInputs[EnvInFlags] = arena.flags(0);
                    Node* twin = arena.make(ModuleType::Envelope, unitInputs);
                    for (Node* n : {envelope, twin}) {
                        n->state.i[EnvStage] = c.stage;
                        n->state.f[EnvLevel] = c.level;
                        n->state.f[EnvAttackStep] = 0.0123f;
                        n->state.f[EnvReleaseStep] = 0.003f;
                        n->state.i[EnvSustainFrames] = 4410000;
                        test::renderBlock(*n, clock, downward);
                    }
                    for (int i = 0; i < kBlockFrames; ++i) {
                        const double level = twin->out[i].left;
                        const int saved = std::fegetround();
                        std::fesetround(downward ? FE_DOWNWARD : FE_TONEAREST);
                        const float expected = shapedByLevel(signal[constant >= 0 ? constant : i], level, flags != 0);
                        std::fesetround(saved);
                        EXPECT_EQ(std::bit_cast<uint32_t>(out(i)), std::bit_cast<uint32_t>(expected)) << i;
                        EXPECT_EQ(std::bit_cast<uint32_t>(envelope->out[i].right), std::bit_cast<uint32_t>(expected)) << i;
                    }
                }
            }
        }
    }
}

// The products a voice amplifier's plain path makes: signal times envelope,
// channel by channel, as floats in the given direction; out of line so that
// nothing moves across the rounding-mode change around the call.
[[gnu::noinline]] void productsIn(bool downward, const Frame* signal, const Frame* envelope, Frame* out) {
    const int saved = std::fegetround();
    std::fesetround(downward ? FE_DOWNWARD : FE_TONEAREST);
    for (int i = 0; i < kBlockFrames; ++i) out[i] = {signal[i].left * envelope[i].left, signal[i].right * envelope[i].right};
    std::fesetround(saved);
}

// A held block is left as the last block wrote it when its one sample has
// not moved, and a voice amplifier then reads the sample instead of the
// block; a held sustain on inputs marked as Constants is not even rendered
// again. Through a whole note (delay, attack, decay, the sustain, the
// release, done) the envelope's blocks and words must be those of a twin
// that renders every block afresh over garbage, and the amplifier's products
// those of the twin's block: downward, to nearest, and with the direction
// changing between blocks; inverted or not; on a per-frame signal (no held
// blocks), on a Constant signal whose sustain level moves for a block, and
// with the flags, sustain level and signal Constants marked as the engine's
// builders mark them.
TEST_F(EnvelopeTest, HeldBlocksLeftInPlaceAreTheBlocksAFullRenderWrites) {
    enum Signal { PerFrame, ConstantSignal, MarkedConstants };
    enum Modes { Downward, Nearest, Changing };
    constexpr int kBlocks = 16;
    constexpr int kSustainMoves = 7;  // the block whose sustain level is 0.25 instead of 0.3
    constexpr uint32_t kGarbage = 0x7FC12345u;  // a NaN no render writes
    for (const uint32_t flags : {0u, uint32_t{EnvInverted}}) {
        for (const Modes modes : {Downward, Nearest, Changing}) {
            for (const Signal kind : {PerFrame, ConstantSignal, MarkedConstants}) {
                SCOPED_TRACE(::testing::Message() << (flags ? "inverted" : "plain") << " modes " << modes << " signal " << kind);
                fresh();
                // A delay of 32 frames (two held blocks, then an attack that
                // fills a whole block), about 28 frames of attack, 12 of
                // decay, 90 of sustain and 12 of release. A third of 0.3
                // rounds differently in the two directions.
                setShape(0.3f, 0.06f);
                set(EnvInDelay, 0.0425f);
                set(EnvInAttack, 0.04f);
                for (int k : {EnvInDecay, EnvInRelease}) set(k, 0.03f);
                setFlags(flags);
                for (int i = 0; i < kBlockFrames; ++i) in[EnvInSignal]->out[i] = {0.75f - 0.0625f * i, 3.0f};
                if (kind != PerFrame) envelope->inputs[EnvInSignal] = arena.constant(1.0f / 3.0f);
                if (kind == MarkedConstants) {
                    envelope->inputs[EnvInFlags] = arena.flags(flags);
                    envelope->inputs[EnvInSustainLevel] = arena.constant(0.3f);
                    envelope->constantInputs = 1u << EnvInFlags | 1u << EnvInSustainLevel | 1u << EnvInSignal;
                }
                Node* twin = arena.make(ModuleType::Envelope, std::vector<Node*>(envelope->inputs, envelope->inputs + EnvInputCount));
                Node* signal = arena.signal();
                for (int i = 0; i < kBlockFrames; ++i) signal->out[i] = {0.1f * (i + 1), -1.0f / (i + 3)};
                Node* amp = arena.make(ModuleType::VoiceAmp, {signal, envelope});
                int heldBlocks = 0;
                for (int b = 0; b < kBlocks; ++b) {
                    SCOPED_TRACE(b);
                    const bool downward = modes == Downward || (modes == Changing && b % 3 != 2);
                    set(EnvInSustainLevel, b == kSustainMoves ? 0.25f : 0.3f);
                    twin->state.u[EnvBlockHeld] = 0;
                    for (Frame& f : twin->out) f = {std::bit_cast<float>(kGarbage), std::bit_cast<float>(kGarbage)};
                    for (Node* n : {amp, twin}) test::renderBlock(*n, clock, downward);
                    clock += kBlockFrames;
                    if (envelope->state.u[EnvBlockHeld] != 0) ++heldBlocks;
                    for (int w : {EnvStage, EnvStageClock, EnvLevel, EnvFlags, EnvSustainLevel})
                        EXPECT_EQ(envelope->state.u[w], twin->state.u[w]) << "word " << w;
                    Frame expected[kBlockFrames];
                    productsIn(downward, signal->out, twin->out, expected);
                    for (int i = 0; i < kBlockFrames; ++i) {
                        EXPECT_EQ(std::bit_cast<uint64_t>(envelope->out[i]), std::bit_cast<uint64_t>(twin->out[i])) << i;
                        EXPECT_EQ(std::bit_cast<uint64_t>(amp->out[i]), std::bit_cast<uint64_t>(expected[i])) << i;
                    }
                }
                EXPECT_EQ(stage(), StageDone);
                if (kind == PerFrame) {
                    EXPECT_EQ(heldBlocks, 0);
                } else {
                    EXPECT_GE(heldBlocks, 8);  // the delay's, the sustain's and done's blocks
                }
            }
        }
    }
    // An amplifier whose envelope input is not an Envelope reads its block,
    // whatever that node's words hold.
    Node* notEnvelope = arena.signal();
    notEnvelope->state.u[EnvBlockHeld] = 1;
    notEnvelope->state.f[EnvHeldSample] = 3.0f;
    Node* signal = arena.signal();
    for (int i = 0; i < kBlockFrames; ++i) {
        notEnvelope->out[i] = {0.5f * i, -0.25f * i};
        signal->out[i] = {1.0f + i, 2.0f};
    }
    Node* amp = arena.make(ModuleType::VoiceAmp, {signal, notEnvelope});
    test::renderBlock(*amp, clock);
    for (int i = 0; i < kBlockFrames; ++i) {
        EXPECT_EQ(amp->out[i].left, (1.0f + i) * (0.5f * i)) << i;
        EXPECT_EQ(amp->out[i].right, 2.0f * (-0.25f * i)) << i;
    }
}

TEST_F(EnvelopeTest, SustainLevelFollowsItsInputAtBlockStarts) {
    setShape(0.5f, 1.0f);
    render();
    set(EnvInSustainLevel, 0.125f);
    render();
    for (int i = 0; i < kBlockFrames; ++i) EXPECT_EQ(out(i), 0.125f) << i;
    EXPECT_EQ(envelope->state.f[EnvSustainLevel], 0.125f);
}

TEST_F(EnvelopeTest, ReleaseUnderWayIgnoresTheVoiceRelease) {
    setShape(0.5f, 0.0f);
    set(EnvInRelease, 0.1f);  // linear, about 419 frames
    render();
    ASSERT_EQ(stage(), StageRelease);
    const float step = out(14) - out(15);
    const float last = out(15);
    voice.state = VoiceReleased;  // what the voice reads once its main envelope releases
    render();
    EXPECT_EQ(stage(), StageRelease);
    EXPECT_EQ(envelope->state.f[EnvSustainLevel], 0.5f);
    EXPECT_NEAR(out(0), last - step, 1e-7);
}

// Non-finite or out-of-range times and levels end in a valid stage and
// never hang the block.
TEST_F(EnvelopeTest, HostileInputsKeepAValidStage) {
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f, -1.0f};
    for (uint32_t flags : {0x0u, 0x3u, 0x83u}) {
        for (float bad : hostile) {
            for (int k = EnvInDelay; k <= EnvInRelease; ++k) {
                fresh();
                setShape(0.5f, 0.0f);
                setFlags(flags);
                set(k, bad);
                for (int b = 0; b < 4; ++b) render();
                voice.state = VoiceReleased;
                render();
                EXPECT_GE(stage(), StageStart) << flags << " " << bad << " " << k;
                EXPECT_LE(stage(), StageDone) << flags << " " << bad << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
