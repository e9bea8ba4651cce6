// The Oscillator: table choice from the pitch map, key-following and fixed
// frequencies, width clamping, the wavetable combinations, naive shapes
// under phase modulation, and independent stereo channels.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "engine/wide_vectors.h"
#include "modules/sources/oscillator.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// Table families, as the low two flag bits.
constexpr uint32_t kSine = 0;
constexpr uint32_t kParabola = 1;
constexpr uint32_t kSawtooth = 2;
constexpr float kMaxWidth = 0.9976500272750854f;  // the 32-bit float 0.99765
// Fixed-frequency fields: hertz = (128 a1 + 64) * 128 + (128 a2 + 64).
constexpr float field(int value) { return static_cast<float>(value - 64) / 128.0f; }

class OscillatorTest : public ::testing::Test, protected test::SignalRig {
protected:
    OscillatorTest() : SignalRig(ModuleType::Oscillator, OscInputCount) {}
    void SetUp() override { fresh(); }
    // The engine and the node every test starts from, made afresh: each case
    // of a table calls it again, and the next call (or the fixture's
    // TearDown) shuts the previous engine down.
    void fresh() {
        voice.increment = 0.0f;
        test::resetEngineState(&voice);
        osc = build();
        set(OscInWidth, 0.5f);
        set(OscInAmplitude, 1.0f);
    }
    void TearDown() override { shutdownEngine(); }

    void setFlags(uint32_t bits) { setBits(OscInFlags, bits); }
    // Fixed mode at 0 Hz: the phase stays at 0 and the phase-modulation
    // input alone chooses where the shape is read; the pitch map gives
    // table 0 (the one with the most harmonics).
    void standStill(uint32_t flags) {
        setFlags(flags | OscFixedFrequency);
        set(OscInCoarse, -0.5f);
        set(OscInFine, -0.5f);
    }
    void render() {
        test::renderBlock(*osc, clock);
        clock += kBlockFrames;
    }
    // One block of plain with the wide paths off, then of wide with them on,
    // rounding down or to nearest.
    void renderPlainThenWide(Node& plain, Node& wide, bool downward) {
        const int saved = std::fegetround();
        std::fesetround(downward ? FE_DOWNWARD : FE_TONEAREST);
        allowWideVectors(false);
        plain.process(plain, clock);
        allowWideVectors(true);
        wide.process(wide, clock);
        std::fesetround(saved);
        clock += kBlockFrames;
    }
    float left(int i = 0) const { return osc->out[i].left; }
    float right(int i = 0) const { return osc->out[i].right; }

    Voice voice{};
    Node* osc = nullptr;
    int32_t clock = 16;
};

// Keys 0 to 90 have tables of their own; above, a key uses the table built
// for the next key whose harmonic count changes (92, 93, 94, 96, 97, 99,
// 101, 104, 106, 109, 113, 118, 125 build tables 91 to 103).
TEST_F(OscillatorTest, TableChoiceFollowsThePitchMap) {
    ASSERT_EQ(gWavetables.builtTables, 104) << "needs the real wavetables";
    struct Case {
        int key;
        uint32_t family;
        int32_t table;
    };
    const Case cases[] = {
        {0, 0, 0},     {60, 1, 128 + 60}, {69, 0, 69},   {81, 2, 256 + 81}, {82, 2, 256 + 82},
        {90, 1, 128 + 90}, {91, 1, 128 + 91}, {95, 0, 94}, {100, 2, 256 + 97}, {110, 0, 101},
        {125, 1, 128 + 103}, {127, 2, 256 + 103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        fresh();
        voice.increment = static_cast<float>(keyIncrement(c.key));
        setFlags(c.family);
        set(OscInPhaseMod, 0.25f);  // frame 0 reads point 1,024 exactly
        render();
        EXPECT_EQ(osc->state.i[OscTable], c.table);
        EXPECT_EQ(left(0), gWavetables.band[c.table][1024]);
    }
}

TEST_F(OscillatorTest, FixedFrequencyTableWrapsAroundTheMap) {
    ASSERT_EQ(gWavetables.builtTables, 104) << "needs the real wavetables";
    // 440 Hz = 3 * 128 + 56, and 16,384 Hz above it: twice the frequency
    // wraps past 32,768 onto the same entry, table 69.
    for (int high : {3, 131}) {
        fresh();
        setFlags(OscFixedFrequency | kSawtooth);
        set(OscInCoarse, field(high));
        set(OscInFine, field(56));
        render();
        EXPECT_EQ(osc->state.i[OscTable], 256 + 69) << high;
    }
}

TEST_F(OscillatorTest, FixedFrequencyIgnoresTheVoice) {
    struct Case {
        int high, low;
        double hertz;
    };
    const Case cases[] = {{8, 23, 1047.0}, {0, 0, 0.0}, {127, 127, 16383.0}, {86, 17, 11025.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hertz);
        fresh();
        voice.increment = 123.0f;
        setFlags(OscFixedFrequency | OscNaivePulse);
        set(OscInCoarse, field(c.high));
        set(OscInFine, field(c.low));
        render();
        DownwardRounding rounding;
        EXPECT_EQ(osc->state.f[OscIncrement], static_cast<float>(c.hertz / 44100.0));
    }
}

// k is one step below 1/12, so twelve semitones give a hair under an octave:
// the float just below twice the voice's increment.
TEST_F(OscillatorTest, TranspositionInSemitonesFromCoarseOrFine) {
    constexpr float kVoiceIncrement = 0.01f;
    const float octaveBelowExact = std::nextafter(2.0f * kVoiceIncrement, 0.0f);
    struct Case {
        float coarse, fine;
    };
    for (const Case& c : {Case{12.0f / 128.0f, 0.0f}, Case{0.0f, 12.0f}, Case{6.0f / 128.0f, 6.0f}}) {
        SCOPED_TRACE(::testing::Message() << c.coarse << " " << c.fine);
        fresh();
        voice.increment = kVoiceIncrement;
        setFlags(OscStereo);
        set(OscInCoarse, c.coarse, 0.0f);
        set(OscInFine, c.fine, 0.0f);
        render();
        EXPECT_EQ(osc->state.f[OscIncrement], octaveBelowExact);
        EXPECT_EQ(osc->state.f[OscIncrement + 1], kVoiceIncrement);  // right: no transposition
    }
}

TEST_F(OscillatorTest, WidthIsClampedInsideTheOpenUnitRange) {
    const float narrowest = 1.0f - kMaxWidth;  // exact: both are multiples of 2^-24
    struct Case {
        float input, width;
    };
    const Case cases[] = {
        {0.0f, narrowest},  {-1.0f, narrowest},     {0.0023f, narrowest}, {narrowest, narrowest},
        {0.0024f, 0.0024f}, {0.3f, 0.3f},           {kMaxWidth, kMaxWidth}, {1.5f, kMaxWidth},
        {std::numeric_limits<float>::quiet_NaN(), narrowest},
        {std::numeric_limits<float>::infinity(), kMaxWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fresh();
        standStill(OscNaivePulse | OscStereo);
        set(OscInWidth, 0.5f, c.input);
        render();
        EXPECT_EQ(osc->state.f[OscWidth + 1], c.width);
        EXPECT_EQ(osc->state.f[OscWidth], 0.5f);
    }
}

TEST_F(OscillatorTest, DifferenceNormaliserOnlyInDifferenceMode) {
    standStill(OscDifference | OscStereo);
    set(OscInWidth, 0.5f, 0.25f);
    render();
    EXPECT_EQ(osc->state.f[OscNormaliser], 0.5f);                  // 1 / (8 * 0.25)
    EXPECT_FLOAT_EQ(osc->state.f[OscNormaliser + 1], 1.0f / 1.5f);  // 1 / (8 * 0.1875)

    fresh();
    standStill(OscSum);
    render();
    EXPECT_EQ(osc->state.f[OscNormaliser], 0.0f);
}

// Naive shapes read the modulated phase without wrapping it, so modulation
// beyond a period extends the straight segments.
TEST_F(OscillatorTest, NaiveShapesUnderPhaseModulation) {
    struct Case {
        uint32_t flags;
        float width, phase;
        float expected;
    };
    const Case cases[] = {
        {OscNaiveTriangle, 0.5f, 0.0f, -1.0f},   {OscNaiveTriangle, 0.5f, 0.25f, 0.0f},
        {OscNaiveTriangle, 0.5f, 0.5f, 1.0f},    {OscNaiveTriangle, 0.5f, 0.75f, 0.0f},
        {OscNaiveTriangle, 0.5f, -0.5f, -3.0f},  {OscNaiveTriangle, 0.5f, 1.5f, -3.0f},
        {OscNaiveTriangle, 0.25f, 0.625f, 0.0f}, {OscNaiveTriangle, 0.25f, -1.0f, -9.0f},
        {OscNaiveTriangle | OscNaivePulse, 0.5f, 0.25f, 0.0f},  // the triangle wins
        {OscNaivePulse, 0.5f, 0.5f, 1.0f},       {OscNaivePulse, 0.5f, 0.5000001f, -1.0f},
        {OscNaivePulse, 0.5f, -2.0f, 1.0f},      {OscNaivePulse, 0.5f, 1.25f, -1.0f},
        {OscNaivePulse | OscSum | OscDifference, 0.25f, 0.5f, -1.0f},  // table bits ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << " w " << c.width << " p " << c.phase);
        fresh();
        standStill(c.flags);
        set(OscInWidth, c.width);
        set(OscInPhaseMod, c.phase);
        for (int i = 0; i < kBlockFrames; ++i) in[OscInAmplitude]->out[i].left = 0.5f * i;
        render();
        for (int i = 0; i < kBlockFrames; ++i) {
            EXPECT_EQ(left(i), c.expected * 0.5f * i) << i;
            EXPECT_EQ(right(i), left(i)) << i;
        }
        EXPECT_EQ(osc->state.f[OscPhase], 0.0f);
    }
}

// An increment of exactly 0.25 returns the phase to 0 every 4 frames without
// drift; the modulation moves the read point but never the phase itself.
TEST_F(OscillatorTest, PhaseAdvancesByTheIncrementOnly) {
    voice.increment = 0.25f;
    setFlags(OscNaivePulse);
    set(OscInPhaseMod, 0.3f);
    const float expected[4] = {1.0f, -1.0f, -1.0f, -1.0f};  // p = 0.3, 0.55, 0.8, 1.05 (not wrapped)
    for (int block = 0; block < 50; ++block) {
        render();
        for (int i = 0; i < kBlockFrames; ++i) ASSERT_EQ(left(i), expected[i % 4]) << block << " " << i;
        ASSERT_EQ(osc->state.f[OscPhase], 0.0f) << block;
    }
}

// One block of the phase chain by its definition, with the naive triangle of
// each frame's phase. Out of line and through memory, so that none of it is
// moved across the rounding-mode change around the call.
[[gnu::noinline]] void referenceBlock(float& phase, float increment, double w, float* out) {
    for (int i = 0; i < kBlockFrames; ++i) {
        out[i] = static_cast<float>(skewedTriangle(phase, w));
        const double x = static_cast<double>(phase) + static_cast<double>(increment);
        phase = static_cast<float>(x - std::floor(x));
    }
}

// The phase chain against its definition, p' = float(frac(p + increment)),
// frame by frame, under the render's downward rounding and under rounding to
// nearest: wraps (to exactly 0 too), float-subnormal phases, increments that
// are negative, larger than one or not a number. The next cases cross
// binades of floats, where the rounded step changes: upward from 0.1 and
// from just after a wrap, with an increment below one unit of the phase
// (the phase stands still), and one that lands exactly on 0.25 after four
// steps, where the increment's last bit counts below 0.25 and not above it.
// Then blocks that stay inside one binade, where the rounded step repeats
// (an increment with bits below the phase's unit, and one of zero), and
// blocks whose sixteenth step lands exactly on the top of a binade: on 1,
// which wraps to 0, and on 0.5.
TEST_F(OscillatorTest, PhaseChainFollowsItsDefinitionInBothRoundingModes) {
    struct Case {
        float phase, increment;
    };
    const Case cases[] = {
        {0.1f, 0.013f},   {0.99999994f, 0.013f}, {0.75f, 0.25f},   {0.0f, 0x1p-135f},
        {0x1p-140f, 0x1.8p-131f}, {0.3f, -0.07f}, {0.0f, -0x1p-130f}, {0.6f, 3.7f},
        {0.5f, std::numeric_limits<float>::quiet_NaN()},
        {0.1f, 0.0123f}, {0.97f, 0.0021f}, {0.4999999f, 1e-9f},
        {0.25f - 0x1p-8f - 0x1p-24f, 0x1p-10f + 0x1p-26f},
        {0.3f, 0.001f}, {0.7f, 0.0f}, {1.0f - 0x1p-6f, 0x1p-10f + 0x1p-30f}, {0.5f - 0x1p-8f, 0x1p-12f},
    };
    setFlags(OscNaiveTriangle);
    set(OscInWidth, kMaxWidth);
    const double w = kMaxWidth;
    for (const bool downward : {true, false}) {
        for (const Case& c : cases) {
            voice.increment = c.increment;
            osc->state.f[OscPhase] = c.phase;
            float phase = c.phase;
            for (int block = 0; block < 8; ++block) {
                float expected[kBlockFrames];
                {
                    const int saved = std::fegetround();
                    std::fesetround(downward ? FE_DOWNWARD : FE_TONEAREST);
                    referenceBlock(phase, c.increment, w, expected);
                    std::fesetround(saved);
                }
                if (downward) {
                    render();
                } else {
                    osc->process(*osc, clock);
                    clock += kBlockFrames;
                }
                const char* mode = downward ? "downward" : "nearest";
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(left(i)), std::bit_cast<uint32_t>(expected[i]))
                        << mode << " phase " << c.phase << " increment " << c.increment << " frame " << i;
                }
                ASSERT_EQ(std::bit_cast<uint32_t>(osc->state.f[OscPhase]), std::bit_cast<uint32_t>(phase))
                    << mode << " phase " << c.phase << " increment " << c.increment;
            }
        }
    }
}

// The set-up of a block (increment, table, width, normaliser) follows every
// input it depends on: after each change it equals the set-up a fresh
// oscillator computes for the new values.
TEST_F(OscillatorTest, SetUpFollowsEveryInputBetweenBlocks) {
    voice.increment = 0.01f;
    setFlags(OscDifference | kParabola | OscStereo);
    set(OscInCoarse, 0.0f, 0.01f);
    set(OscInWidth, 0.3f, 0.4f);
    render();
    const std::function<void()> changes[] = {
        [&] { set(OscInCoarse, 0.05f, 0.01f); },
        [&] { set(OscInCoarse, 0.05f, 0.02f); },
        [&] { set(OscInFine, 0.25f, 0.0f); },
        [&] { set(OscInWidth, 0.3f, 0.6f); },
        [&] { voice.increment = 0.02f; },
        [&] { setFlags(OscDifference | kSawtooth | OscStereo); },
        [&] { setFlags(kSawtooth); },
        [&] { setFlags(kSawtooth | OscFixedFrequency); },
    };
    int step = 0;
    for (const auto& change : changes) {
        change();
        render();
        test::NodeArena freshArena;
        Node* fresh = freshArena.make(ModuleType::Oscillator, in);
        test::renderBlock(*fresh, clock);
        // Mono leaves the right words as they were, and only difference mode
        // writes the normaliser.
        const bool stereo = (std::bit_cast<uint32_t>(in[OscInFlags]->out[0].left) & OscStereo) != 0;
        for (const int w : {OscIncrement, OscTable, OscWidth}) {
            EXPECT_EQ(osc->state.u[w], fresh->state.u[w]) << "change " << step << " word " << w;
            if (stereo) {
                EXPECT_EQ(osc->state.u[w + 1], fresh->state.u[w + 1]) << "change " << step << " word " << w + 1;
            }
        }
        ++step;
    }
}

// Stereo: each channel has its own increment, width, phase and amplitude;
// without the stereo bit the right values are ignored.
TEST_F(OscillatorTest, StereoChannelsAreIndependent) {
    // Left 11,025 Hz (increment 0.25), right 22,050 Hz (0.5).
    setFlags(OscFixedFrequency | OscNaivePulse | OscStereo);
    set(OscInCoarse, field(86), field(172));
    set(OscInFine, field(17), field(34));
    set(OscInWidth, 0.5f, 0.25f);
    set(OscInAmplitude, 1.0f, 0.5f);
    render();
    EXPECT_EQ(osc->state.f[OscIncrement], 0.25f);
    EXPECT_EQ(osc->state.f[OscIncrement + 1], 0.5f);
    for (int i = 0; i < kBlockFrames; ++i) {
        EXPECT_EQ(left(i), i % 4 == 3 ? -1.0f : 1.0f) << i;
        EXPECT_EQ(right(i), i % 2 == 1 ? -0.5f : 0.5f) << i;
    }

    fresh();
    setFlags(OscFixedFrequency | OscNaivePulse);
    set(OscInCoarse, field(86), field(172));
    set(OscInFine, field(17), field(34));
    set(OscInWidth, 0.5f, 0.25f);
    set(OscInAmplitude, 1.0f, 0.5f);
    render();
    for (int i = 0; i < kBlockFrames; ++i) EXPECT_EQ(right(i), left(i)) << i;
    EXPECT_EQ(osc->state.f[OscIncrement + 1], 0.0f);
}

// The wavetable paths at fixed phases, on table 0 (2,696 harmonics, close
// to the ideal shapes): the sawtooth family falls as 0.988 (1 - 2p), the
// parabola family is 8.003 p^2 - 0.667 around its minimum at phase 0.
TEST_F(OscillatorTest, WavetableCombinations) {
    ASSERT_EQ(gWavetables.builtTables, 104) << "needs the real wavetables";
    const double sawPeak = 0.6290544867515564 * M_PI / 2.0;
    struct Case {
        uint32_t flags;
        float width, phase;
        double expected, tolerance;
    };
    const Case cases[] = {
        {kSine, 0.5f, 0.0f, 0.0, 0.0},
        {kSine, 0.5f, 0.25f, 1.0, 1e-6},
        {kSine, 0.5f, -0.75f, 1.0, 1e-6},  // negative phases wrap into the table
        {kSine, 0.5f, 1000.25f, 1.0, 1e-6},
        {kSine, 0.5f, 0.125f + 0.5f / 4096.0f, std::sin(2.0 * M_PI * (0.125 + 0.5 / 4096.0)), 1e-6},
        {kParabola, 0.5f, 0.0f, -0.6670, 2e-3},
        {kSawtooth, 0.5f, 0.25f, sawPeak * 0.5, 5e-3},
        // Sum of sawtooths: a pulse without DC, 2w high for 1 - w of the
        // period and 2w - 2 low for the rest.
        {kSawtooth | OscSum, 0.25f, 0.3f, sawPeak * 0.5, 5e-3},
        {kSawtooth | OscSum, 0.25f, 0.6f, sawPeak * 0.5, 5e-3},
        {kSawtooth | OscSum, 0.25f, 0.9f, sawPeak * -1.5, 5e-3},
        // Difference of parabolas: a triangle with peaks near +-1.
        {kParabola | OscDifference, 0.5f, 0.0f, 1.0, 5e-3},
        {kParabola | OscDifference, 0.5f, 0.25f, 0.0, 5e-3},
        {kParabola | OscDifference, 0.5f, 0.5f, -1.0, 5e-3},
        // Both bits, sine family: y = 0, R(q = 1.75) = -1, d = -1 / 1.5,
        // v = 0 + sin(2 pi d) = sin(2 pi / 3).
        {kSine | OscSum | OscDifference, 0.25f, 0.0f, std::sqrt(3.0) / 2.0, 1e-5},
        {3, 0.5f, 0.25f, 0.0, 0.0},  // family value 3: no tables, silence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags << " w " << c.width << " p " << c.phase);
        fresh();
        standStill(c.flags);
        set(OscInWidth, c.width);
        set(OscInPhaseMod, c.phase);
        render();
        EXPECT_NEAR(left(), c.expected, c.tolerance);
    }
}

TEST_F(OscillatorTest, SumModeStereoPulsesWithTheirOwnWidths) {
    ASSERT_EQ(gWavetables.builtTables, 104) << "needs the real wavetables";
    const double sawPeak = 0.6290544867515564 * M_PI / 2.0;
    standStill(kSawtooth | OscSum | OscStereo);
    set(OscInWidth, 0.25f, 0.75f);
    set(OscInPhaseMod, 0.5f, 0.5f);
    render();
    EXPECT_NEAR(left(), sawPeak * 0.5, 5e-3);    // w = 0.25: high until 0.75
    EXPECT_NEAR(right(), sawPeak * -0.5, 5e-3);  // w = 0.75: high only until 0.25
}

TEST_F(OscillatorTest, KeyFollowingSineStartsAtZeroAndMatchesInStereo) {
    ASSERT_EQ(gWavetables.builtTables, 104) << "needs the real wavetables";
    voice.increment = static_cast<float>(keyIncrement(69));
    setFlags(OscStereo);
    render();
    EXPECT_EQ(left(0), 0.0f);
    double peak = 0.0;
    for (int block = 0; block < 10; ++block) {
        for (int i = 0; i < kBlockFrames; ++i) {
            ASSERT_EQ(right(i), left(i));
            peak = std::max(peak, std::fabs(static_cast<double>(left(i))));
        }
        render();
    }
    EXPECT_GT(peak, 0.99);  // 160 frames cover 1.6 periods of 440 Hz
}

// Whatever arrives at the inputs, every index stays inside the tables (the
// sanitizer build checks the reads); the table number stays in range.
// The mono table read, the mono sum of two reads and the mono naive pulse
// have a wide (AVX2) path where the processor has it: for every family, with phase modulation and
// amplitude that change by frame (modulation that pushes a block's phases
// below zero or far above one takes the plain path for that block), both
// paths give the same bits block after block, in both rounding directions.
// The sum cases span the width's clamp (0 and 1.5 are clamped), and one
// pushes the phase up by about 2 so that the mirrored phase alone goes
// negative (there the plain path floors where truncation would be wrong).
// The last cases stand still at phase 0 and read around the table's last
// point, whose neighbour is the table's first point, not the next in memory,
// or give the pulse a phase equal to its width (+1 there).
TEST_F(OscillatorTest, WideTableReadGivesThePlainBits) {
    uint32_t seed = 777u;
    auto next = [&seed](float scale) {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) * 0x1p-24f - 0.5f) * scale;
    };
    struct Case {
        uint32_t flags;
        float modulationScale;
        float width;
        float modulationOffset = 0.0f;
        bool still = false;
    };
    constexpr float kLastPoint = 4095.5f / 4096.0f;
    const Case cases[] = {
        {kSine, 0.0f, 0.5f},           {kParabola, 0.3f, 0.5f},         {kSawtooth, 0.9f, 0.5f},
        {kSawtooth, 3.0f, 0.5f},       {kSine, 1e9f, 0.5f},             {kSawtooth | OscSum, 0.0f, 0.3f},
        {kSawtooth | OscSum, 0.9f, 0.0f}, {kSawtooth | OscSum, 3.0f, 1.5f}, {kSine | OscSum, 0.2f, 0.25f},
        {kParabola | OscSum, 1e9f, 0.7f}, {kSawtooth | OscSum, 0.5f, 0.3f, 1.5f},
        {kParabola, 2e-4f, 0.5f, kLastPoint, true}, {kParabola | OscSum, 2e-4f, 0.5f, kLastPoint, true},
        {OscNaivePulse, 0.0f, 0.5f}, {OscNaivePulse, 3.0f, 0.3f}, {OscNaivePulse, 0.0f, 0.25f, 0.25f, true},
    };
    for (const bool downward : {true, false}) {
        for (const Case& c : cases) {
            fresh();
            voice.increment = 0.0123f;
            if (c.still) {
                standStill(c.flags);
            } else {
                setFlags(c.flags);
            }
            set(OscInWidth, c.width);
            Node* wide = build();
            for (int block = 0; block < 8; ++block) {
                for (Frame& f : in[OscInPhaseMod]->out) f = {c.modulationOffset + next(c.modulationScale), next(1.0f)};
                for (Frame& f : in[OscInAmplitude]->out) f = {next(2.0f), next(2.0f)};
                renderPlainThenWide(*osc, *wide, downward);
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint64_t>(osc->out[i]), std::bit_cast<uint64_t>(wide->out[i]))
                        << "flags " << c.flags << " modulation " << c.modulationScale << " width " << c.width
                        << " block " << block << " frame " << i << (downward ? " downward" : " nearest");
                }
            }
        }
    }
}

// The wide path reads Constant modulation and amplitude inputs once, and
// adds no +0 modulation while rounding down. Every shape that has a wide
// path, against the plain loop, in both rounding directions: +0, -0 and
// other modulations, and stereo Constants whose channels differ (a mono node
// reads the left one). Increments of 0.25 land phases on 1, which wraps to
// -0 rounding down.
TEST_F(OscillatorTest, WidePathReadsConstantInputsAsThePlainLoop) {
    struct Case {
        uint32_t flags;
        float increment;
        Frame modulation, amplitude;
    };
    const Case cases[] = {
        {kSawtooth, 0.0123f, {0.0f, 0.0f}, {0.1f, 0.1f}},        {kSawtooth, 0.25f, {0.0f, 0.7f}, {0.3f, -0.7f}},
        {kSawtooth, 0.0123f, {-0.0f, -0.0f}, {1.5f, 1.5f}},      {kSine, 0.0123f, {0.25f, -0.5f}, {-0.6f, 0.2f}},
        {kSawtooth, 0.0123f, {0.5f, 0.0f}, {0.4f, 0.4f}},        {kSawtooth | OscSum, 0.25f, {0.0f, 0.0f}, {0.1f, 0.9f}},
        {kParabola | OscSum, 0.0311f, {0.5f, 0.0f}, {0.4f, 0.4f}}, {OscNaivePulse, 0.25f, {0.0f, 0.0f}, {0.2f, 0.8f}},
        {OscNaivePulse, 0.0123f, {-0.25f, 0.0f}, {0.7f, 0.7f}},
    };
    for (const bool downward : {true, false}) {
        for (const Case& c : cases) {
            fresh();
            voice.increment = c.increment;
            setFlags(c.flags);
            std::vector<Node*> inputs = in;
            inputs[OscInPhaseMod] = arena.constant(c.modulation.left, c.modulation.right);
            inputs[OscInAmplitude] = arena.constant(c.amplitude.left, c.amplitude.right);
            Node* plain = arena.make(ModuleType::Oscillator, inputs);
            Node* wide = arena.make(ModuleType::Oscillator, inputs);
            for (int block = 0; block < 24; ++block) {
                renderPlainThenWide(*plain, *wide, downward);
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint64_t>(plain->out[i]), std::bit_cast<uint64_t>(wide->out[i]))
                        << "flags " << c.flags << " modulation " << c.modulation.left << " block " << block
                        << " frame " << i << (downward ? " downward" : " nearest");
                }
            }
        }
    }
}

// Oscillators rendered as a group (set up one by one, then their phase
// chains side by side and their shapes) give each node the bits and state
// words it gets rendered alone by the plain code, block after block, in both
// rounding directions, wide and plain. More nodes than one group of lanes, so a group
// is full and one is partial; among them the phase-chain edges above (wraps,
// binade tops, subnormal phases, increments negative, zero, above one or
// not a number), which the lanes must hand back, beside ordinary ones, every
// shape, and a stereo node. Two land exactly on 1, which wraps to -0
// rounding down: at the block's end (the next phase) and mid-block, where a
// naive pulse tells 1 from 0. The last stands still at 0, where the one-node
// chain's floor turns +0 into -0 rounding down. Then again with Constant
// modulation and amplitude per node, where the plain table reads of the
// unmodulated ones (a Constant +0) are done in the lanes: among them reads
// from a table's last point (the parabola's first point, its neighbour, is
// not 0), and beside them nodes modulated by -0 or 0.25. Last with every
// input a Constant, marked as the engine's builders mark them, where the
// set-up is kept without a look at the inputs while the voice's increment
// and the rounding direction hold still (the increment moves mid-note for
// every third node, the direction for all near the end) and the lanes take
// the modulation and amplitude from the state words; the nodes alone, left
// unmarked, read their inputs every block.
TEST_F(OscillatorTest, GroupRenderGivesEachNodeItsOwnBits) {
    struct Case {
        uint32_t flags;
        float phase, increment;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {kSawtooth, 0.1f, 0.013f},   {kSawtooth, 0.99999994f, 0.013f}, {kSawtooth, 0.75f, 0.25f},
        {kSawtooth, 0.0f, 0x1p-135f}, {kSawtooth, 0x1p-140f, 0x1.8p-131f}, {kSawtooth, 0.3f, -0.07f},
        {kSawtooth, 0.0f, -0x1p-130f}, {kSawtooth, 0.6f, 3.7f}, {kSawtooth, 0.5f, nan},
        {kSawtooth, 0.1f, 0.0123f},  {kSawtooth, 0.97f, 0.0021f}, {kSawtooth, 0.4999999f, 1e-9f},
        {kSawtooth, 0.25f - 0x1p-8f - 0x1p-24f, 0x1p-10f + 0x1p-26f}, {kSawtooth, 0.3f, 0.001f},
        {kSawtooth, 0.7f, 0.0f},     {kSawtooth, 1.0f - 0x1p-6f, 0x1p-10f + 0x1p-30f},
        {kSawtooth, 0.5f - 0x1p-8f, 0x1p-12f}, {kSawtooth, 0.0f, 0.0051f}, {kSine, 0.77f, 0.0433f},
        {kSawtooth | OscSum, 0.2f, 0.011f}, {OscNaivePulse, 0.9f, 0.021f}, {OscNaiveTriangle, 0.45f, 0.3f},
        {kParabola | OscDifference, 0.05f, 0.007f}, {kSawtooth | OscStereo, 0.4f, 0.017f},
        {kSawtooth, 0.6f, 0.0625f},   {kSawtooth, 0.75f, 0x1p-6f}, {OscNaivePulse, 0.75f, 0.25f},
        {OscNaivePulse, 0.0f, 0.0f}, {kParabola, 0.99999994f, 0.011f},
    };
    constexpr int kCount = sizeof cases / sizeof cases[0];
    uint32_t seed = 99u;
    auto next = [&seed](float scale) {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) * 0x1p-24f - 0.5f) * scale;
    };
    enum Inputs { Signals, ConstantLaneInputs, MarkedConstants };
    for (const Inputs kind : {Signals, ConstantLaneInputs, MarkedConstants}) {
        for (const bool downward : {true, false}) {
            for (const bool wide : {true, false}) {
                fresh();
                Node* alone[kCount];
                Node* grouped[kCount];
                for (int n = 0; n < kCount; ++n) {
                    std::vector<Node*> inputs = in;
                    if (kind != Signals) {
                        const float modulation = n % 7 == 3 ? -0.0f : n % 5 == 4 ? 0.25f : 0.0f;
                        inputs[OscInPhaseMod] = arena.constant(modulation);
                        inputs[OscInAmplitude] = arena.constant(next(2.0f));
                    }
                    if (kind == MarkedConstants) {
                        inputs[OscInFlags] = arena.flags(cases[n].flags);
                        inputs[OscInCoarse] = arena.constant(0.0f);
                        inputs[OscInFine] = arena.constant(next(0.2f));
                        inputs[OscInWidth] = arena.constant(0.5f);
                    }
                    alone[n] = arena.make(ModuleType::Oscillator, inputs);
                    grouped[n] = arena.make(ModuleType::Oscillator, inputs);
                    if (kind == MarkedConstants) grouped[n]->constantInputs = (1u << OscInputCount) - 1;
                    alone[n]->state.f[OscPhase] = grouped[n]->state.f[OscPhase] = cases[n].phase;
                }
                allowWideVectors(wide);
                for (int block = 0; block < 12; ++block) {
                    for (Frame& f : in[OscInPhaseMod]->out) f = {next(block % 3 == 0 ? 0.0f : 0.3f), next(0.3f)};
                    for (Frame& f : in[OscInAmplitude]->out) f = {next(2.0f), next(2.0f)};
                    // Marked nodes also see the rounding direction turn for the last blocks.
                    const bool turned = kind == MarkedConstants && block >= 9;
                    const int saved = std::fegetround();
                    std::fesetround(downward != turned ? FE_DOWNWARD : FE_TONEAREST);
                    for (int n = 0; n < kCount; ++n) {
                        setFlags(cases[n].flags);
                        const bool moved = kind == MarkedConstants && n % 3 == 0 && block >= 6;
                        voice.increment = moved ? cases[n].increment * 1.5f : cases[n].increment;
                        allowWideVectors(false);
                        alone[n]->process(*alone[n], clock);
                        allowWideVectors(wide);
                        ASSERT_TRUE(beginOscillatorBlock(*grouped[n], clock));
                        ASSERT_FALSE(beginOscillatorBlock(*grouped[n], clock));
                    }
                    renderOscillatorGroup(grouped, kCount);
                    std::fesetround(saved);
                    clock += kBlockFrames;
                    for (int n = 0; n < kCount; ++n) {
                        const char* const kinds[] = {"", "constant ", "marked "};
                        const std::string where = std::string(kinds[kind]) +
                                                  (downward ? "downward" : "nearest") +
                                                  (wide ? " wide" : " plain") + " node " + std::to_string(n) + " block " +
                                                  std::to_string(block);
                        for (int i = 0; i < kBlockFrames; ++i) {
                            ASSERT_EQ(std::bit_cast<uint64_t>(alone[n]->out[i]),
                                      std::bit_cast<uint64_t>(grouped[n]->out[i]))
                                << where << " frame " << i;
                        }
                        for (int w = 0; w < kStateWords; ++w) {
                            // What the lanes ask of the inputs is noted only for marked nodes.
                            if (kind == MarkedConstants && (w == OscLaneInputs || w == OscLaneAmplitude)) continue;
                            ASSERT_EQ(alone[n]->state.u[w], grouped[n]->state.u[w]) << where << " word " << w;
                        }
                    }
                }
                allowWideVectors(true);
            }
        }
    }
}

TEST_F(OscillatorTest, HostileInputsStayInsideTheTables) {
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f, -1.0f};
    for (uint32_t flags : {0x0u, 0x8au, 0x8eu, 0xc7u, 0xd0u, 0xe0u, 0x3u}) {
        for (float bad : hostile) {
            for (int k = OscInCoarse; k < OscInputCount; ++k) {
                fresh();
                voice.increment = bad;
                setFlags(flags);
                set(k, bad);
                render();
                render();
                const int32_t table = osc->state.i[OscTable];
                EXPECT_TRUE(table >= 0 && table <= 3 * 128) << flags << " " << bad << " " << k;
            }
        }
    }
}

}  // namespace
}  // namespace velmora
