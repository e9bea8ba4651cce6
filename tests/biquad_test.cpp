// The Biquad measured as a filter: magnitudes against the cookbook response,
// DC behaviour of every kind, the cascade and stereo flags, the frequency
// limits and the kinds without a response.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <limits>
#include <vector>

#include "engine/module_type.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/biquad.h"
#include "support/test_support.h"
#include "support/tone_probe.h"

namespace velmora {
namespace {

using test::NodeArena;
using test::ToneProbe;

constexpr double kNyquist = 22050.0;

// The ideal cookbook response of one stage at hz, for a normalised cutoff
// (fraction of half the sample rate) and Q, computed independently in double.
double cookbookMagnitude(int kind, double cutoff, double qFactor, double hz) {
    const double w0 = std::numbers::pi * cutoff;
    const double c = std::cos(w0), s = std::sin(w0), alpha = s / (2.0 * qFactor);
    double b0 = 0, b1 = 0, b2 = 0;
    switch (kind) {
        case 0: b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2; break;
        case 1: b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2; break;
        case 2: b0 = s / 2; b1 = 0; b2 = -s / 2; break;
        case 3: b0 = alpha; b1 = 0; b2 = -alpha; break;
        case 4: b0 = 1; b1 = -2 * c; b2 = 1; break;
        case 5: b0 = 1 - alpha; b1 = -2 * c; b2 = 1 + alpha; break;
    }
    const std::complex<double> z1 = std::polar(1.0, -std::numbers::pi * hz / kNyquist);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / ((1 + alpha) + (-2 * c) * z1 + (1 - alpha) * z2));
}

struct BiquadRig {
    NodeArena arena;
    Node* source = arena.signal();
    Node* flags;
    Node* frequency;
    Node* resonance;
    Node* node;

    BiquadRig(uint32_t flagBits, float f, float q)
        : flags(arena.flags(flagBits)), frequency(arena.constant(f)), resonance(arena.constant(q)),
          node(arena.wire(ModuleType::Biquad, {{BiquadInSignal, source},
                                                {BiquadInFlags, flags},
                                                {BiquadInFrequency, frequency},
                                                {BiquadInQ, resonance}})) {}
};

struct MagnitudeCase {
    uint32_t flags;
    float f;
    float q;
    double cutoff;  // normalised cutoff the controls should give
    double qFactor;
    double hz;
};

TEST(Biquad, MagnitudeFollowsCookbookResponse) {
    const MagnitudeCase cases[] = {
        // Linear scale, f = 0.203125: a low-pass at 4,478.9 Hz with Q = 1.
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 100},
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 1000},
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 3000},
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 4479},
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 8000},
        {0x0, 0.203125f, 0.0f, 0.203125, 1.0, 15000},
        // Exponential scale, f = 0.8: two octaves below the top, 5,512.5 Hz;
        // q = -0.1 halves Q.
        {0x40, 0.8f, -0.1f, 0.25, 0.5, 2000},
        {0x40, 0.8f, -0.1f, 0.25, 0.5, 5512},
        {0x40, 0.8f, -0.1f, 0.25, 0.5, 11000},
        // High-pass and band-passes on the linear scale.
        {0x1, 0.1f, 0.0f, 0.1, 1.0, 500},
        {0x1, 0.1f, 0.0f, 0.1, 1.0, 6000},
        {0x2, 0.1f, 0.1f, 0.1, 2.0, 1000},
        {0x3, 0.1f, 0.1f, 0.1, 2.0, 4000},
    };
    for (const MagnitudeCase& c : cases) {
        BiquadRig rig(c.flags, c.f, c.q);
        ToneProbe probe(*rig.node, *rig.source);
        const double measured = probe.measure(c.hz, 1.0, 0.0).left;
        const double expected = cookbookMagnitude(static_cast<int>(c.flags & 0xf), c.cutoff, c.qFactor, c.hz);
        EXPECT_NEAR(measured, expected, 2e-3 * expected + 1e-6)
            << "flags 0x" << std::hex << c.flags << std::dec << " f " << c.f << " at " << c.hz << " Hz";
    }
}

TEST(Biquad, LowPassIsUnityAtItsCutoffWithUnitQ) {
    // At Q = 1 (q = 0) the low-pass has 0 dB at its cutoff, here 0.1 of half
    // the sample rate: 2,205 Hz.
    BiquadRig rig(0x0, 0.1f, 0.0f);
    ToneProbe probe(*rig.node, *rig.source);
    EXPECT_NEAR(probe.measure(2205, 1.0, 0.0).left, 1.0, 1e-3);
}

struct CentreCase {
    uint32_t kind;
    float q;
    double expected;  // magnitude at the centre frequency
};

TEST(Biquad, CentreFrequencyGains) {
    // Centre at 0.1 of half the sample rate, 2,205 Hz.
    const CentreCase cases[] = {
        {2, 0.1f, 2.0},   // band-pass with peak gain Q (q = 0.1: Q = 2)
        {2, -0.1f, 0.5},
        {3, 0.1f, 1.0},   // band-pass with 0 dB peak
        {3, -0.2f, 1.0},
        {4, 0.0f, 0.0},   // the notch removes its centre sine
        {4, 0.2f, 0.0},
        {5, 0.0f, 1.0},   // all-pass
    };
    for (const CentreCase& c : cases) {
        BiquadRig rig(c.kind, 0.1f, c.q);
        ToneProbe probe(*rig.node, *rig.source);
        EXPECT_NEAR(probe.measure(2205, 1.0, 0.0).left, c.expected, 2e-3) << "kind " << c.kind << " q " << c.q;
    }
}

TEST(Biquad, AllPassKeepsEveryAmplitude) {
    for (const double hz : {50.0, 700.0, 2205.0, 9000.0, 20000.0}) {
        BiquadRig rig(0x5, 0.1f, 0.3f);
        ToneProbe probe(*rig.node, *rig.source);
        EXPECT_NEAR(probe.measure(hz, 1.0, 0.0).left, 1.0, 1e-3) << hz << " Hz";
    }
}

struct DcCase {
    uint32_t flags;
    float f;
    double expected;
};

TEST(Biquad, DcResponseOfEveryKind) {
    const DcCase cases[] = {
        {0x0, 0.203125f, 1.0},  {0x1, 0.203125f, 0.0}, {0x2, 0.05f, 0.0}, {0x3, 0.05f, 0.0},
        {0x4, 0.05f, 1.0},      {0x5, 0.05f, 1.0},
        // A four-stage stereo high-pass near 103.5 Hz rejects DC on both channels.
        {0x3c1, 0.2265625f, 0.0},
        {0x380, 0.05f, 1.0},
    };
    for (const DcCase& c : cases) {
        BiquadRig rig(c.flags, c.f, 0.0f);
        ToneProbe probe(*rig.node, *rig.source);
        const Frame last = probe.settle({1.0f, 1.0f}, 3000);
        EXPECT_NEAR(last.left, c.expected, 1e-5) << "flags 0x" << std::hex << c.flags;
        EXPECT_NEAR(last.right, c.expected, 1e-5) << "flags 0x" << std::hex << c.flags;
    }
}

TEST(Biquad, CascadeMultipliesTheStageResponse) {
    const double hz = 8000;
    BiquadRig single(0x0, 0.203125f, 0.0f);
    ToneProbe singleProbe(*single.node, *single.source);
    const double stage = singleProbe.measure(hz, 1.0, 0.0).left;
    ASSERT_LT(stage, 0.5);
    for (uint32_t extra = 1; extra <= 3; ++extra) {
        BiquadRig rig(extra << 8, 0.203125f, 0.0f);
        ToneProbe probe(*rig.node, *rig.source);
        const double expected = std::pow(stage, static_cast<double>(extra + 1));
        EXPECT_NEAR(probe.measure(hz, 1.0, 0.0).left, expected, 1e-3 * expected) << extra << " extra stages";
    }
}

// Fills a block with a reproducible pseudo-random signal.
void fillNoise(Node& source, uint32_t& seed) {
    for (Frame& f : source.out) {
        seed = seed * 1664525u + 1013904223u;
        const float left = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
        seed = seed * 1664525u + 1013904223u;
        f = {left, static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f};
    }
}

// Whether two nodes' blocks and state words hold the same bits; where not,
// the first frame or word that differs.
::testing::AssertionResult sameFramesAndWords(const Node& a, const Node& b) {
    for (int i = 0; i < kBlockFrames; ++i) {
        const uint64_t x = std::bit_cast<uint64_t>(a.out[i]), y = std::bit_cast<uint64_t>(b.out[i]);
        if (x != y) return ::testing::AssertionFailure() << "frame " << i << ": " << std::hex << x << " != " << y;
    }
    for (int w = 0; w < kStateWords; ++w) {
        if (a.state.u[w] != b.state.u[w]) {
            return ::testing::AssertionFailure()
                   << "word " << w << ": " << std::hex << a.state.u[w] << " != " << b.state.u[w];
        }
    }
    return ::testing::AssertionSuccess();
}

// Renders two rigs on the same noise and reports whether every output bit
// matched over the given number of blocks.
bool rendersIdentically(BiquadRig& a, BiquadRig& b, int blocks) {
    uint32_t seed = 12345;
    for (int block = 1; block <= blocks; ++block) {
        fillNoise(*a.source, seed);
        for (int i = 0; i < kBlockFrames; ++i) b.source->out[i] = a.source->out[i];
        test::renderBlock(*a.node, block * kBlockFrames);
        test::renderBlock(*b.node, block * kBlockFrames);
        for (int i = 0; i < kBlockFrames; ++i) {
            if (std::bit_cast<uint64_t>(a.node->out[i]) != std::bit_cast<uint64_t>(b.node->out[i])) return false;
        }
    }
    return true;
}

TEST(Biquad, CascadeLongerThanFourStagesIsLimitedToFour) {
    for (const uint32_t flags : {0xf80u, 0xff81u, 0x480u}) {
        BiquadRig longest(0x380 | (flags & 0xf), 0.1f, 0.0f);
        BiquadRig asked(flags, 0.1f, 0.0f);
        asked.node->state.u[46] = 0xdeadbeef;
        asked.node->state.u[47] = 0xfeedface;
        EXPECT_TRUE(rendersIdentically(longest, asked, 20)) << std::hex << flags;
        EXPECT_EQ(asked.node->state.u[46], 0xdeadbeefu);
        EXPECT_EQ(asked.node->state.u[47], 0xfeedfaceu);
    }
}

// Flags from a node may change from block to block, the stage count with
// them: whatever a block asks for, the cascade stays inside the node's four
// stages of memory and renders as the longest cascade it allows.
TEST(Biquad, FlagsChangingEveryBlockKeepTheCascadeInsideTheNode) {
    const uint32_t asked[] = {0x81u, 0xff81u, 0x181u, 0x4c0u, 0x3c1u, 0xffffff85u, 0x0u, 0x7f82u, 0x286u};
    BiquadRig limited(0, 0.1f, 0.0f);
    BiquadRig rig(0, 0.1f, 0.0f);
    rig.node->state.u[46] = 0xdeadbeef;
    rig.node->state.u[47] = 0xfeedface;
    uint32_t seed = 12345;
    int32_t clock = kBlockFrames;
    for (int round = 0; round < 3; ++round) {
        for (const uint32_t flags : asked) {
            const uint32_t extra = std::min((flags >> 8) & 0xffu, 3u);
            rig.flags->out[0].left = std::bit_cast<float>(flags);
            limited.flags->out[0].left = std::bit_cast<float>((flags & ~0xff00u) | (extra << 8));
            fillNoise(*rig.source, seed);
            for (int i = 0; i < kBlockFrames; ++i) limited.source->out[i] = rig.source->out[i];
            test::renderBlock(*rig.node, clock);
            test::renderBlock(*limited.node, clock);
            clock += kBlockFrames;
            for (int i = 0; i < kBlockFrames; ++i)
                ASSERT_EQ(std::bit_cast<uint64_t>(rig.node->out[i]), std::bit_cast<uint64_t>(limited.node->out[i]))
                    << "flags 0x" << std::hex << flags << std::dec << " frame " << i;
        }
    }
    EXPECT_EQ(rig.node->state.u[46], 0xdeadbeefu);
    EXPECT_EQ(rig.node->state.u[47], 0xfeedfaceu);
}

TEST(Biquad, MonoFiltersLeftIntoBothChannelsAndStereoKeepsThemApart) {
    {
        BiquadRig mono(0x0, 0.203125f, 0.0f);
        for (int s = 0; s < 4; ++s) {
            for (int w = 0; w < 4; ++w) mono.node->state.f[18 + 8 * s + w] = 0.125f;  // right memories
        }
        ToneProbe probe(*mono.node, *mono.source);
        const test::ToneLevels levels = probe.measure(8000, 1.0, 0.5);
        EXPECT_EQ(levels.left, levels.right);
        for (int i = 0; i < kBlockFrames; ++i) EXPECT_EQ(mono.node->out[i].left, mono.node->out[i].right);
        for (int s = 0; s < 4; ++s) {
            for (int w = 0; w < 4; ++w) EXPECT_EQ(mono.node->state.f[18 + 8 * s + w], 0.125f);
        }
    }
    {
        BiquadRig stereo(0x80, 0.203125f, 0.0f);
        ToneProbe probe(*stereo.node, *stereo.source);
        const test::ToneLevels levels = probe.measure(8000, 1.0, 0.5);
        const double expected = cookbookMagnitude(0, 0.203125, 1.0, 8000);
        EXPECT_NEAR(levels.left, expected, 1e-3 * expected);
        EXPECT_NEAR(levels.right, 0.5 * expected, 1e-3 * expected);
    }
}

struct LimitCase {
    uint32_t flags;
    float f;
    uint32_t sameAsFlags;
    float sameAsF;
};

TEST(Biquad, FrequencyControlIsLimited) {
    const float lowest = 0.0009765625f;
    const float highest = 0.99765f;
    const LimitCase cases[] = {
        {0x0, 0.0f, 0x0, lowest},       {0x0, -3.0f, 0x0, lowest},      {0x0, 2.0f, 0x0, highest},
        {0x40, 1.0f, 0x0, highest},     {0x40, 4.0f, 0x0, highest},     {0x41, 1.5f, 0x1, highest},
        {0x1, -0.5f, 0x1, lowest},
    };
    for (const LimitCase& c : cases) {
        BiquadRig a(c.flags, c.f, 0.0f);
        BiquadRig b(c.sameAsFlags, c.sameAsF, 0.0f);
        EXPECT_TRUE(rendersIdentically(a, b, 10)) << "flags 0x" << std::hex << c.flags << std::dec << " f " << c.f;
    }
}

TEST(Biquad, KindsWithoutResponseKeepThePreviousCoefficients) {
    // A fresh node has no b coefficients: only the tiny guard values remain.
    for (const uint32_t kind : {6u, 9u, 15u}) {
        BiquadRig fresh(kind, 0.1f, 0.0f);
        ToneProbe probe(*fresh.node, *fresh.source);
        EXPECT_LT(probe.measure(1000, 1.0, 0.0, 10, 100).left, 1e-15) << kind;
    }
    // After one low-pass block, an undefined kind carries on as the low-pass.
    BiquadRig lowPass(0x0, 0.1f, 0.0f);
    BiquadRig switched(0x0, 0.1f, 0.0f);
    ASSERT_TRUE(rendersIdentically(lowPass, switched, 1));
    switched.flags->out[0].left = std::bit_cast<float>(0x0bu);
    EXPECT_TRUE(rendersIdentically(lowPass, switched, 30));
}

TEST(Biquad, WildInputsStayInsideTheNode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float controls[] = {nan, inf, -inf, 1e30f, -1e30f};
    for (const float f : controls) {
        for (const float q : controls) {
            BiquadRig rig(0xffffffffu, f, q);
            rig.node->state.u[0] = 0xdeadbeef;
            rig.node->state.u[46] = 0xdeadbeef;
            rig.node->state.u[47] = 0xdeadbeef;
            for (Frame& fr : rig.source->out) fr = {nan, inf};
            for (int block = 1; block <= 4; ++block) test::renderBlock(*rig.node, block * kBlockFrames);
            EXPECT_EQ(rig.node->state.u[0], 0xdeadbeefu);
            EXPECT_EQ(rig.node->state.u[46], 0xdeadbeefu);
            EXPECT_EQ(rig.node->state.u[47], 0xdeadbeefu);
        }
    }
}

// A lone node tries each block without the guard in its feedback and keeps
// the block only where the guard would have changed nothing. Its blocks and
// every state word must be those of the guarded loop, bit for bit, in both
// rounding directions: every cascade length, mono and stereo, the cutoff
// moving every block, and signals that stay large, hover near zero (where a
// try fails part-way through a block), die away to silence, sit at the
// subnormal scale, overflow, or carry a NaN; and a node fed its own block,
// which a failed try has already overwritten.
TEST(Biquad, UnguardedFeedbackGivesTheGuardedBits) {
    enum class Signal { Large, NearZero, DiesAway, Subnormal, Overflows, NaNInside, OwnBlock };
    const Signal signals[] = {Signal::Large,     Signal::NearZero,  Signal::DiesAway, Signal::Subnormal,
                              Signal::Overflows, Signal::NaNInside, Signal::OwnBlock};
    constexpr uint32_t kExp = kBiquadExponentialScale;
    const uint32_t kinds[] = {LowPass | kExp, HighPass, BandPassPeakQ | kExp, AllPass};
    auto sample = [](Signal signal, int32_t block, int i, int channel, uint32_t& seed) -> float {
        const double t = block * kBlockFrames + i + 37 * channel;
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<int32_t>(seed) / 2147483648.0;
        switch (signal) {
            case Signal::Large: return static_cast<float>(0.7 * std::sin(0.05 * t) + 0.1 * noise);
            case Signal::NearZero: return static_cast<float>(0.01 * noise);
            case Signal::DiesAway: return block < 12 ? static_cast<float>(0.5 * noise) : 0.0f;
            case Signal::Subnormal: return static_cast<float>(1e-39 * noise);
            case Signal::Overflows: return static_cast<float>(3e38 * (noise > 0 ? 1 : -1));
            case Signal::NaNInside:
                return block == 20 && i == 7 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(0.5 * noise);
            case Signal::OwnBlock: break;
        }
        return 0.0f;
    };
    for (const bool downward : {true, false}) {
        for (const Signal signal : signals) {
            for (uint32_t extra = 0; extra <= kBiquadMaxExtraStages; ++extra) {
                for (const bool stereo : {false, true}) {
                    const uint32_t flags = kinds[extra] | (extra << kBiquadCascadeShift) | (stereo ? kBiquadStereo : 0u);
                    const std::string what = "signal " + std::to_string(static_cast<int>(signal)) + " flags " +
                                             std::to_string(flags) + (downward ? " downward" : " to nearest");
                    NodeArena arena;
                    Node* cutoff = arena.signal();
                    Node* nodes[2];  // guarded, then tried without the guard first
                    Node* sources[2];
                    for (int k = 0; k < 2; ++k) {
                        sources[k] = arena.signal();
                        nodes[k] = arena.wire(ModuleType::Biquad, {{BiquadInSignal, sources[k]},
                                                                   {BiquadInFlags, arena.flags(flags)},
                                                                   {BiquadInFrequency, cutoff},
                                                                   {BiquadInQ, arena.constant(0.2f)}});
                        if (signal == Signal::OwnBlock) {
                            // Fed its own last block, which starts as noise, with
                            // memories far from zero so that a try is made.
                            nodes[k]->inputs[BiquadInSignal] = nodes[k];
                            uint32_t seed = 99;
                            for (Frame& f : nodes[k]->out) f = {sample(Signal::NearZero, 0, 0, 0, seed), 0.25f};
                            for (int w = 14; w < 46; ++w) nodes[k]->state.f[w] = 0.5f;
                        }
                    }
                    uint32_t seeds[2] = {7, 7};
                    for (int32_t block = 1; block <= 60; ++block) {
                        const int32_t clock = kBlockFrames * block;
                        const float f = static_cast<float>(0.45 + 0.3 * std::sin(0.7 * block));
                        for (Frame& frame : cutoff->out) frame = {f, f};
                        for (int k = 0; k < 2; ++k) {
                            for (int i = 0; i < kBlockFrames; ++i) {
                                const float left = sample(signal, block, i, 0, seeds[k]);
                                sources[k]->out[i] = {left, sample(signal, block, i, 1, seeds[k])};
                            }
                        }
                        std::optional<DownwardRounding> rounding;
                        if (downward) rounding.emplace();
                        allowUnguardedFeedback(false);
                        nodes[0]->process(*nodes[0], clock);
                        allowUnguardedFeedback(true);
                        nodes[1]->process(*nodes[1], clock);
                        rounding.reset();
                        ASSERT_TRUE(sameFramesAndWords(*nodes[0], *nodes[1])) << what << " block " << block;
                    }
                }
            }
        }
    }
}

// The same where the guard is all that keeps a feedback from zero: a kind
// without a response (a fresh node's b coefficients are zero) and one
// channel of one stage whose memories make the first frame's feedback cancel
// exactly, -a1 y1 - a2 y2 = 0, while every memory stays far from zero, so the
// block is tried. Only that stage and channel need the guard, and the block
// must come out guarded.
TEST(Biquad, AFeedbackCancellingToZeroGetsItsGuard) {
    constexpr int kNormA1 = 12, kNormA2 = 13;  // the block's feedback coefficients
    for (const bool downward : {true, false}) {
        for (uint32_t extra = 0; extra <= kBiquadMaxExtraStages; ++extra) {
            for (const bool stereo : {false, true}) {
                for (int stage = 0; stage <= static_cast<int>(extra); ++stage) {
                    for (int channel = 0; channel < (stereo ? 2 : 1); ++channel) {
                        const uint32_t flags = 9u | (extra << kBiquadCascadeShift) | (stereo ? kBiquadStereo : 0u);
                        const std::string what = "flags " + std::to_string(flags) + " stage " + std::to_string(stage) +
                                                 " channel " + std::to_string(channel) +
                                                 (downward ? " downward" : " to nearest");
                        BiquadRig guarded(flags, 0.3f, 0.1f);
                        BiquadRig tried(flags, 0.3f, 0.1f);
                        uint32_t seed = 5;
                        std::optional<DownwardRounding> rounding;
                        if (downward) rounding.emplace();
                        for (BiquadRig* rig : {&guarded, &tried}) {
                            rig->node->process(*rig->node, kBlockFrames);
                            StateWords& s = rig->node->state;
                            for (int w = 14; w < 46; ++w) s.f[w] = 0.5f;
                            float* cancelling = &s.f[14 + 8 * stage + 4 * channel];
                            cancelling[0] = 2.0f * s.f[kNormA2];   // y1
                            cancelling[1] = -2.0f * s.f[kNormA1];  // y2
                        }
                        fillNoise(*guarded.source, seed);
                        for (int i = 0; i < kBlockFrames; ++i) tried.source->out[i] = guarded.source->out[i];
                        allowUnguardedFeedback(false);
                        guarded.node->process(*guarded.node, 2 * kBlockFrames);
                        allowUnguardedFeedback(true);
                        tried.node->process(*tried.node, 2 * kBlockFrames);
                        rounding.reset();
                        ASSERT_TRUE(sameFramesAndWords(*guarded.node, *tried.node)) << what;
                    }
                }
            }
        }
    }
}

// A filter whose input holds one value all block, from memories that one
// frame leaves as they were, renders that frame once for the whole block.
// Against the plain frame loop, every block and state word must agree, both
// rounding directions, every cascade length, mono and stereo: filters
// settling in silence and on a held value, a click in the last frame or in
// the right channel only after settling, a later stage knocked off its rest,
// memories at rest that the first frame moves, and a held NaN.
TEST(Biquad, ASettledFilterRepeatsItsFrameBitForBit) {
    enum class Case { Silence, Held, LastFrameClick, RightClick, LaterStageMoved, NaNHeld };
    constexpr int kBlocks = 120, kSettled = 100;
    auto sample = [](Case c, int32_t block, int i, int channel, uint32_t& seed) -> float {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
        if (block <= 3) return 0.5f * noise;
        switch (c) {
            case Case::Held: return 0.25f;
            case Case::LastFrameClick: return block == kSettled && i == kBlockFrames - 1 ? 0.5f : 0.0f;
            case Case::RightClick: return block == kSettled && i == 8 && channel == 1 ? 0.5f : 0.0f;
            case Case::NaNHeld: return std::numeric_limits<float>::quiet_NaN();
            default: return 0.0f;
        }
    };
    const Case cases[] = {Case::Silence,    Case::Held,          Case::LastFrameClick,
                          Case::RightClick, Case::LaterStageMoved, Case::NaNHeld};
    for (const bool downward : {true, false}) {
        for (const Case c : cases) {
            for (uint32_t extra = 0; extra <= kBiquadMaxExtraStages; ++extra) {
                for (const bool stereo : {false, true}) {
                    const uint32_t flags = LowPass | kBiquadExponentialScale | (extra << kBiquadCascadeShift) |
                                           (stereo ? kBiquadStereo : 0u);
                    const std::string what = "case " + std::to_string(static_cast<int>(c)) + " flags " +
                                             std::to_string(flags) + (downward ? " downward" : " to nearest");
                    BiquadRig plain(flags, 0.6f, 0.1f);
                    BiquadRig repeated(flags, 0.6f, 0.1f);
                    uint32_t seed = 11;
                    int restingBlocks = 0;  // blocks the plain loop left every memory word as it was
                    for (int32_t block = 1; block <= kBlocks; ++block) {
                        for (int i = 0; i < kBlockFrames; ++i) {
                            const float left = sample(c, block, i, 0, seed);
                            plain.source->out[i] = {left, sample(c, block, i, 1, seed)};
                            repeated.source->out[i] = plain.source->out[i];
                        }
                        if (c == Case::LaterStageMoved && block == kSettled) {
                            // The last stage's memories at rest somewhere else.
                            for (BiquadRig* rig : {&plain, &repeated}) {
                                float* last = &rig->node->state.f[14 + 8 * extra];
                                last[0] = last[1] = 0x1p-40f;
                            }
                        }
                        const StateWords before = plain.node->state;
                        std::optional<DownwardRounding> rounding;
                        if (downward) rounding.emplace();
                        allowRepeatedFrames(false);
                        allowUnguardedFeedback(false);
                        plain.node->process(*plain.node, block * kBlockFrames);
                        allowRepeatedFrames(true);
                        allowUnguardedFeedback(true);
                        repeated.node->process(*repeated.node, block * kBlockFrames);
                        rounding.reset();
                        restingBlocks += std::equal(std::begin(before.u) + 14, std::end(before.u) - 2,
                                                    std::begin(plain.node->state.u) + 14);
                        ASSERT_TRUE(sameFramesAndWords(*plain.node, *repeated.node)) << what << " block " << block;
                    }
                    // The fixture reaches the case it is about.
                    EXPECT_GT(restingBlocks, 0) << what;
                }
            }
        }
    }
}

// A node keeps its coefficient words, without looking its set up, while its
// kind, scale, cutoff, resonance and the rounding mode stay those the words
// were made for. Against a twin that must look its set up every block (its
// words copied from the node's before each block, with the key forgotten),
// every block and state word must agree: each part of the key moving alone,
// a kind without a response at another cutoff in between, and blocks
// rendered in a group, held there too.
TEST(Biquad, HeldControlsKeepTheirCoefficientSetExactly) {
    constexpr uint32_t kExp = kBiquadExponentialScale;
    const float f0 = 0.4f, q0 = 0.2f;
    const float f1 = 0.41f, q1 = 0.25f;
    struct Step {
        uint32_t flags;
        float f, q;
        bool downward, group;
    };
    const Step steps[] = {
        {LowPass | kExp, f0, q0, true, false},  {LowPass | kExp, f0, q0, true, false},
        {LowPass | kExp, f0, q0, false, false}, {LowPass | kExp, f0, q0, true, false},
        {LowPass | kExp, f1, q0, true, false},  {LowPass | kExp, f1, q1, true, false},
        {LowPass | kExp, f1, q0, true, false},  {9u | kExp, 0.6f, q0, true, false},
        {LowPass | kExp, f1, q0, true, false},  {HighPass | kExp, f1, q0, true, false},
        {HighPass | kExp, 0.7f, q0, true, true}, {HighPass | kExp, f1, q0, true, false},
        {HighPass, f1, q0, true, false},         {HighPass | kBiquadStereo, f1, q0, true, false},
        {HighPass | kExp, f1, q0, false, true},  {HighPass | kExp, f1, q0, true, false},
        {HighPass | kExp, f1, q0, true, true},   {HighPass | kExp, f1, q0, false, true},
        {HighPass | kExp, f1, q0, false, true},  {HighPass | kExp, f1, 0.3f, false, true},
    };
    BiquadRig rig(0, f0, q0);
    BiquadRig twin(0, f0, q0);
    uint32_t seed = 3;
    int32_t clock = kBlockFrames;
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < std::size(steps); ++k, clock += kBlockFrames) {
            const Step& step = steps[k];
            for (BiquadRig* r : {&rig, &twin}) {
                r->flags->out[0].left = std::bit_cast<float>(step.flags);
                r->frequency->out[0] = {step.f, step.f};
                r->resonance->out[0] = {step.q, step.q};
            }
            fillNoise(*rig.source, seed);
            for (int i = 0; i < kBlockFrames; ++i) twin.source->out[i] = rig.source->out[i];
            twin.node->state = rig.node->state;
            twin.node->state.u[1] = 0;  // no set: the twin looks its set up
            std::optional<DownwardRounding> rounding;
            if (step.downward) rounding.emplace();
            for (BiquadRig* r : {&rig, &twin}) {
                if (step.group) processBiquadGroup(&r->node, 1, clock);
                else r->node->process(*r->node, clock);
            }
            rounding.reset();
            const std::string what = "round " + std::to_string(round) + " step " + std::to_string(k);
            ASSERT_TRUE(sameFramesAndWords(*rig.node, *twin.node)) << what;
        }
    }
}

// Cutoffs that move every block; every fifth block brings the edges: a
// cutoff below the linear floor or above the ceiling, exponents beyond the
// range of the exponential's lanes, both zeros and infinities. (A NaN
// cutoff makes every output NaN, and the filters' lanes need not give a
// NaN the sign the one-node loop gives it.)
float cutoff(int32_t block, int k) {
    constexpr float kEdges[] = {-0.0f, 0.0f, 1e-7f, 1.0f, 2.0f, -150.0f, 120.0f, -99.0f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    if (block % 5 == 4) return kEdges[(block / 5 + k) % std::size(kEdges)];
    return static_cast<float>(0.3 + 0.25 * std::sin(0.2 * block + k));
}

// Filters rendered together, several to an instruction, against each node
// rendered alone: the blocks and every state word must agree bit for bit,
// in both rounding directions, on the wide and the baseline build of the
// lanes. The nodes mix cascade lengths, stereo and mono, full and partial
// lane groups, lone nodes, moving cutoffs, a kind without a response, and
// signals from subnormal through the denormal guard's scale to overflow;
// every kind with a response on both scales, the group's coefficient sets
// found in the memo, computed together, or half and half.
TEST(Biquad, GroupRenderGivesEachNodeItsOwnBits) {
    struct Setup {
        uint32_t flags;
        float q;
        float scale;  // of the signal
    };
    constexpr uint32_t kExp = kBiquadExponentialScale, kStereo = kBiquadStereo;
    const Setup setups[] = {
        {LowPass | kExp, 0.1f, 1.0f},
        {LowPass | kExp, 0.0f, 1e-39f},  // subnormal input
        {HighPass, 0.3f, 1e-20f},        // the size of the guard
        {BandPassPeakQ | kExp, 0.05f, 0.5f},
        {Notch | (1u << kBiquadCascadeShift) | kStereo | kExp, 0.2f, 1.0f},
        {AllPass | (1u << kBiquadCascadeShift) | kStereo, 0.1f, 3e38f},  // overflows
        {LowPass | (1u << kBiquadCascadeShift) | kStereo | kExp, 0.7f, 2.0f},
        {BandPassUnity | (3u << kBiquadCascadeShift), 0.1f, 1.0f},  // a lone four-stage node
        {HighPass | (2u << kBiquadCascadeShift) | kStereo | kExp, 0.0f, 1.0f},  // a lone stereo node
        {9 | (1u << kBiquadCascadeShift), 0.1f, 1.0f},  // no response: the stored coefficients stay
        {LowPass | (1u << kBiquadCascadeShift), 0.4f, 1.0f},
        {LowPass, 0.2f, 1.0f},
        {HighPass | kExp, 1.5f, 1.0f},
        {BandPassPeakQ, -0.3f, 1.0f},
        {BandPassUnity | kExp, 0.6f, 1.0f},
        {Notch, 0.1f, 1.0f},
        {AllPass | kExp, 0.0f, 1.0f},
    };
    constexpr int kNodes = static_cast<int>(std::size(setups));
    for (const bool downward : {true, false}) {
        for (const bool wide : {true, false}) {
            allowWideVectors(wide);
            NodeArena arena;
            Node* sources[2][kNodes];
            Node* cutoffs[2][kNodes];
            Node* nodes[2][kNodes];
            for (int copy = 0; copy < 2; ++copy) {
                for (int k = 0; k < kNodes; ++k) {
                    sources[copy][k] = arena.signal();
                    cutoffs[copy][k] = arena.signal();
                    nodes[copy][k] = arena.wire(ModuleType::Biquad, {{BiquadInSignal, sources[copy][k]},
                                                                     {BiquadInFlags, arena.flags(setups[k].flags)},
                                                                     {BiquadInFrequency, cutoffs[copy][k]},
                                                                     {BiquadInQ, arena.constant(setups[k].q)}});
                }
            }
            for (int32_t block = 1; block <= 40; ++block) {
                const int32_t clock = 16 * block;
                for (int copy = 0; copy < 2; ++copy) {
                    for (int k = 0; k < kNodes; ++k) {
                        for (int i = 0; i < kBlockFrames; ++i) {
                            const double t = (block * kBlockFrames + i) * (0.01 + 0.003 * k);
                            sources[copy][k]->out[i] = {static_cast<float>(setups[k].scale * std::sin(t)),
                                                        static_cast<float>(setups[k].scale * std::cos(1.7 * t))};
                            cutoffs[copy][k]->out[i] = {cutoff(block, k), 0.0f};
                        }
                    }
                }
                // Each node alone computes its coefficients afresh. The group
                // finds every set computed (a memo hit), none of them, or
                // every other one.
                const int memo = block % 3;
                auto renderAlone = [&](int parity) {
                    for (int k = 0; k < kNodes; ++k)
                        if (parity < 0 || k % 2 == parity) nodes[0][k]->process(*nodes[0][k], clock);
                };
                std::optional<DownwardRounding> rounding;
                if (downward) rounding.emplace();
                forgetBiquadCoefficientSets();
                if (memo == 0) {
                    renderAlone(-1);
                    processBiquadGroup(nodes[1], kNodes, clock);
                } else if (memo == 1) {
                    renderAlone(-1);
                    forgetBiquadCoefficientSets();
                    processBiquadGroup(nodes[1], kNodes, clock);
                } else {
                    renderAlone(1);
                    processBiquadGroup(nodes[1], kNodes, clock);
                    forgetBiquadCoefficientSets();
                    renderAlone(0);
                }
                rounding.reset();
                for (int k = 0; k < kNodes; ++k) {
                    const std::string where = "node " + std::to_string(k) + " block " + std::to_string(block) +
                                              (downward ? " downward" : " to nearest") + (wide ? " wide" : " plain");
                    ASSERT_EQ(nodes[1][k]->lastBlock, clock) << where;
                    ASSERT_TRUE(sameFramesAndWords(*nodes[0][k], *nodes[1][k])) << where;
                }
            }
            allowWideVectors(true);
        }
    }
}

// A channel's voices swept together: groups of one cascade length and stereo
// flag whose cutoffs all move, so the filter loop takes the coefficients
// computed together straight from their lanes, against each node alone. The
// groups fill whole and partial sets of lanes, mono and stereo, one kind to a
// group (each kind's own words) or kinds mixed in one set of four; one node's
// cutoff holds in some blocks and the edge blocks send some sets one node at
// a time, so the group also takes its coefficients from the words.
TEST(Biquad, SweptGroupOfOneShapeGivesEachNodeItsOwnBits) {
    struct Group {
        uint32_t flags;  // kind 6: the kinds in turn
        int nodes;
    };
    constexpr uint32_t kExp = kBiquadExponentialScale, kStereo = kBiquadStereo, kTwoStages = 1u << kBiquadCascadeShift;
    constexpr uint32_t kMixed = 6;
    const Group groups[] = {
        {LowPass | kTwoStages | kExp, 16}, {LowPass | kExp, 6},        {HighPass | kTwoStages, 5},
        {BandPassPeakQ | kStereo | kExp, 5}, {BandPassUnity | kStereo, 4}, {Notch | (2u << kBiquadCascadeShift) | kExp, 7},
        {AllPass | kTwoStages | kStereo, 3},  {kMixed | kExp, 6},          {kMixed | kStereo | kTwoStages, 7},
    };
    for (const Group& group : groups) {
        for (const bool downward : {true, false}) {
            for (const bool wide : {true, false}) {
                allowWideVectors(wide);
                NodeArena arena;
                std::vector<Node*> sources, cutoffs, nodes[2];
                for (int k = 0; k < group.nodes; ++k) {
                    sources.push_back(arena.signal());
                    cutoffs.push_back(arena.signal());
                    const uint32_t kind = (group.flags & kBiquadKindMask) == kMixed ? k % kMixed : group.flags & kBiquadKindMask;
                    const uint32_t flags = (group.flags & ~kBiquadKindMask) | kind;
                    for (int copy = 0; copy < 2; ++copy) {
                        nodes[copy].push_back(arena.wire(ModuleType::Biquad, {{BiquadInSignal, sources[k]},
                                                                              {BiquadInFlags, arena.flags(flags)},
                                                                              {BiquadInFrequency, cutoffs[k]},
                                                                              {BiquadInQ, arena.constant(0.05f + 0.1f * (k % 2))}}));
                    }
                }
                for (int32_t block = 1; block <= 30; ++block) {
                    const int32_t clock = kBlockFrames * block;
                    for (int k = 0; k < group.nodes; ++k) {
                        // Node 0's cutoff holds every third block: its set is kept, not computed.
                        const float f = k == 0 && block % 3 == 0 ? cutoffs[0]->out[0].left : cutoff(block, k);
                        for (int i = 0; i < kBlockFrames; ++i) {
                            const double t = (block * kBlockFrames + i) * (0.01 + 0.003 * k);
                            sources[k]->out[i] = {static_cast<float>(std::sin(t)), static_cast<float>(std::cos(1.7 * t))};
                            cutoffs[k]->out[i] = {f, 0.0f};
                        }
                    }
                    {
                        std::optional<DownwardRounding> rounding;
                        if (downward) rounding.emplace();
                        for (Node* node : nodes[0]) node->process(*node, clock);
                        processBiquadGroup(nodes[1].data(), group.nodes, clock);
                    }
                    for (int k = 0; k < group.nodes; ++k) {
                        const std::string where = "flags " + std::to_string(group.flags) + " node " + std::to_string(k) +
                                                  " block " + std::to_string(block) + (downward ? " downward" : " to nearest") +
                                                  (wide ? " wide" : " plain");
                        ASSERT_TRUE(sameFramesAndWords(*nodes[0][k], *nodes[1][k])) << where;
                    }
                }
                allowWideVectors(true);
            }
        }
    }
}

// The coefficient words (1 to 13) of nodes whose sets are computed together
// against each node's own, where the controls are at their edges: cutoffs
// whose angle is tiny or clamped, exponents beyond the lanes' range, NaN
// cutoffs, and resonances of zero, infinity and NaN (alpha NaN, infinite or
// zero). Only the words are compared: some of these filters put out NaN.
TEST(Biquad, GroupCoefficientsAtTheEdgesAreEachNodesOwn) {
    struct Case {
        int batch;  // nodes of one batch go to the group together
        uint32_t flags;
        float f, q;
    };
    constexpr uint32_t kExp = kBiquadExponentialScale;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0, LowPass | kExp, -99.0f, 0.1f},      // the angle so small that sin w rounds to 0
        {0, BandPassPeakQ, 0.25f, 120.0f},      // Q infinite, alpha 0
        {0, AllPass | kExp, 0.0f, -0.0f},
        {0, HighPass, -inf, 0.3f},              // raised to the floor
        {1, Notch, inf, 0.3f},                  // lowered to the ceiling
        {1, BandPassUnity, 2.0f, 0.3f},
        {2, BandPassPeakQ | kExp, 0.999f, inf},
        {2, Notch | kExp, 1.5f, 0.0f},
        {2, BandPassUnity | kExp, -99.0f, 0.2f},
        {2, LowPass, -0.0f, 0.0f},
        {2, HighPass | kExp, 1.0f, 0.1f},
        {2, AllPass, 1e-7f, 0.5f},
        // The lanes refuse all but two of these.
        {3, LowPass | kExp, -99.0f, -150.0f},   // Q 0 and sin w 0: alpha NaN
        {3, BandPassUnity | kExp, -99.0f, -150.0f},
        {3, AllPass, 0.5f, nan},
        {3, HighPass | kExp, 0.5f, -150.0f},    // alpha infinite
        {3, LowPass, nan, 0.1f},
        {3, LowPass | kExp, 200.0f, 0.1f},      // exponent beyond the lanes' range
        {3, LowPass, 0.3f, 0.1f},
        {3, HighPass | kExp, 0.6f, 0.2f},
    };
    constexpr int kNodes = static_cast<int>(std::size(cases));
    for (const bool downward : {true, false}) {
        for (const bool wide : {true, false}) {
            allowWideVectors(wide);
            NodeArena arena;
            Node* nodes[2][kNodes];
            for (int copy = 0; copy < 2; ++copy) {
                for (int k = 0; k < kNodes; ++k) {
                    nodes[copy][k] = arena.wire(ModuleType::Biquad, {{BiquadInSignal, arena.signal()},
                                                                     {BiquadInFlags, arena.flags(cases[k].flags)},
                                                                     {BiquadInFrequency, arena.constant(cases[k].f)},
                                                                     {BiquadInQ, arena.constant(cases[k].q)}});
                }
            }
            {
                std::optional<DownwardRounding> rounding;
                if (downward) rounding.emplace();
                forgetBiquadCoefficientSets();
                for (Node* node : nodes[0]) node->process(*node, kBlockFrames);
                forgetBiquadCoefficientSets();
                for (int batch = 0; batch <= 3; ++batch) {
                    Node* members[kNodes];
                    int count = 0;
                    for (int k = 0; k < kNodes; ++k)
                        if (cases[k].batch == batch) members[count++] = nodes[1][k];
                    processBiquadGroup(members, count, kBlockFrames);
                }
            }
            for (int k = 0; k < kNodes; ++k) {
                for (int w = 1; w <= 13; ++w) {
                    EXPECT_EQ(nodes[0][k]->state.u[w], nodes[1][k]->state.u[w])
                        << "case " << k << " word " << w << (downward ? " downward" : " to nearest")
                        << (wide ? " wide" : " plain");
                }
            }
            allowWideVectors(true);
        }
    }
}

}  // namespace
}  // namespace velmora
