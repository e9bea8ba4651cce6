// The Compressor's settled gains in both modes against the static level law,
// its attack and release time constants, and the 16-block parameter update.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/module_type.h"
#include "engine/numerics.h"
#include "engine/wide_vectors.h"
#include "modules/processors/compressor.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using test::NodeArena;

struct CompressorRig {
    NodeArena arena;
    Node* signal = arena.signal();
    Node* detector = arena.signal();
    Node* threshold;
    Node* ratio;
    Node* node;
    int32_t clock = kBlockFrames;

    CompressorRig(float t, float r, float a, float l)
        : threshold(arena.constant(t)), ratio(arena.constant(r)),
          node(arena.wire(ModuleType::Compressor, {{CompressorInSignal, signal},
                                                   {CompressorInDetector, detector},
                                                   {CompressorInThreshold, threshold},
                                                   {CompressorInRatio, ratio},
                                                   {CompressorInAttack, arena.constant(a)},
                                                   {CompressorInRelease, arena.constant(l)}})) {}

    // Renders blocks with constant signal and detector frames.
    void run(Frame in, Frame detect, int blocks) {
        for (Frame& f : signal->out) f = in;
        for (Frame& f : detector->out) f = detect;
        for (int b = 0; b < blocks; ++b) {
            test::renderBlock(*node, clock);
            clock += kBlockFrames;
        }
    }
};

// Renders one block of each rig in the given rounding direction: plain with
// the wide paths off, wide with them on.
void renderPlainAndWide(CompressorRig& plain, CompressorRig& wide, int mode) {
    const int saved = std::fegetround();
    std::fesetround(mode);
    allowWideVectors(false);
    plain.node->process(*plain.node, plain.clock);
    allowWideVectors(true);
    wide.node->process(*wide.node, wide.clock);
    std::fesetround(saved);
    plain.clock += kBlockFrames;
    wide.clock += kBlockFrames;
}

// The level law once the envelope has settled: on the working side of the
// threshold the output level is T + R (L - T), elsewhere the gain is 1.
double settledGain(double thresholdUnits, double ratio, double detectorPeak) {
    const double level = 6.0 * std::log2(detectorPeak);
    const bool compressing = ratio <= 1.0;
    const bool working = compressing ? level > thresholdUnits : level < thresholdUnits;
    if (!working) return 1.0;
    const double outLevel = thresholdUnits + ratio * (level - thresholdUnits);
    return std::exp2((outLevel - level) / 6.0);
}

struct SettledCase {
    const char* name;
    float t;  // threshold control: (t - 0.75) * 128 units
    float r;  // ratio control: 2^(10 r)
    Frame detector;
    double thresholdUnits;
    double ratio;
};

TEST(Compressor, SettledGainFollowsTheLevelLaw) {
    const float attack = 0.0078125f;  // 5 frames
    const float release = 0.0625f;    // 352.8 frames
    const SettledCase cases[] = {
        {"compress full scale", 0.6171875f, -0.5f, {1.0f, 1.0f}, -17, 1.0 / 32},
        {"compress -12 units", 0.6171875f, -0.5f, {0.25f, 0.25f}, -17, 1.0 / 32},
        {"compress larger channel", 0.6171875f, -0.5f, {-0.25f, -1.0f}, -17, 1.0 / 32},
        {"compress below threshold", 0.6171875f, -0.5f, {0.0625f, 0.0625f}, -17, 1.0 / 32},
        {"compress 2:1 above full scale", 0.75f, -0.1f, {2.0f, 0.5f}, 0, 0.5},
        {"expand 6 units short", 0.0f, 0.5f, {0x1p-17f, 0x1p-17f}, -96, 32},
        {"expand 3 units short", 0.0f, 0.5f, {static_cast<float>(std::exp2(-16.5)), -0x1p-18f}, -96, 32},
        {"expand above threshold", 0.0f, 0.5f, {0.5f, 0.5f}, -96, 32},
        {"ratio 1", 0.6171875f, 0.0f, {1.0f, 1.0f}, -17, 1.0},
    };
    for (const SettledCase& c : cases) {
        const double peak = std::max(std::fabs(c.detector.left), std::fabs(c.detector.right));
        const double expected = settledGain(c.thresholdUnits, c.ratio, peak);
        // The gain depends on the detector only, whatever the signal level.
        for (const float level : {0.5f, 0.003f}) {
            CompressorRig rig(c.t, c.r, attack, release);
            rig.run({level, -level}, c.detector, 2000);
            const Frame out = rig.node->out[kBlockFrames - 1];
            EXPECT_NEAR(out.left / level, expected, 1e-4 * expected) << c.name << " at " << level;
            EXPECT_NEAR(out.right / -level, expected, 1e-4 * expected) << c.name << " at " << level;
        }
    }
}

TEST(Compressor, ExampleSettingsGiveTheirGains) {
    // Threshold -17 units, ratio 1/32, detector at full scale: about 0.149.
    CompressorRig compress(0.6171875f, -0.5f, 0.0078125f, 1.0f);
    compress.run({1.0f, 1.0f}, {1.0f, 1.0f}, 200);
    EXPECT_NEAR(compress.node->out[15].left, 0.149, 0.001);
    // Ratio 1: gain exactly 1 in every frame, even on silence.
    CompressorRig neutral(0.0f, 0.0f, 0.0078125f, 1.0f);
    neutral.run({0.7f, -0.7f}, {0.0f, 0.0f}, 3);
    for (const Frame& f : neutral.node->out) {
        EXPECT_EQ(f.left, 0.7f);
        EXPECT_EQ(f.right, -0.7f);
    }
}

TEST(Compressor, SilentDetector) {
    // Silence reads about -398.6 units: nothing to compress, but far below
    // an expander's threshold, so the gate closes.
    CompressorRig compress(0.6171875f, -0.5f, 0.0078125f, 0.0625f);
    compress.run({0.5f, 0.5f}, {0.0f, 0.0f}, 500);
    EXPECT_NEAR(compress.node->out[15].left, 0.5f, 1e-6);
    CompressorRig expand(0.0f, 0.5f, 0.0078125f, 0.0625f);
    expand.run({0.5f, 0.5f}, {0.0f, 0.0f}, 500);
    EXPECT_LT(std::fabs(expand.node->out[15].left), 1e-30);
}

struct TimingCase {
    const char* name;
    float t, r, a, l;
    float detector;
    double excess;  // the level excess the envelope heads for
    double ratio;
    double timeConstantFrames;
    int blocks;
};

TEST(Compressor, AttackAndReleaseTimeConstants) {
    // From a fresh node (envelope 0) the envelope after N frames is
    // x (1 - e^(-N / tau)); attack is 640 a frames, release l * 128 ms.
    const TimingCase cases[] = {
        {"attack", 0.6171875f, -0.5f, 0.25f, 1.0f, 1.0f, 17.0, 1.0 / 32, 160.0, 10},
        {"attack two constants", 0.6171875f, -0.5f, 0.25f, 1.0f, 1.0f, 17.0, 1.0 / 32, 160.0, 20},
        {"release", 0.0f, 0.5f, 0.0078125f, 1.0f, 0x1p-17f, -6.0, 32, 5644.8, 353},
        {"release half", 0.0f, 0.5f, 0.0078125f, 0.5f, 0x1p-17f, -6.0, 32, 2822.4, 176},
    };
    for (const TimingCase& c : cases) {
        CompressorRig rig(c.t, c.r, c.a, c.l);
        rig.run({1.0f, 1.0f}, {c.detector, c.detector}, c.blocks);
        const double frames = static_cast<double>(c.blocks) * kBlockFrames;
        const double envelope = c.excess * (1.0 - std::exp(-frames / c.timeConstantFrames));
        const double expected = std::exp2((c.ratio - 1.0) * envelope / 6.0);
        EXPECT_NEAR(rig.node->out[kBlockFrames - 1].left, expected, 1e-2 * expected) << c.name;
    }
}

TEST(Compressor, ParametersAreReadEverySixteenBlocks) {
    CompressorRig steady(0.6171875f, -0.5f, 0.0078125f, 0.0625f);
    CompressorRig changed(0.6171875f, -0.5f, 0.0078125f, 0.0625f);
    for (int block = 1; block <= 40; ++block) {
        if (block == 2) {
            for (Frame& f : changed.threshold->out) f = {0.7f, 0.7f};
            for (Frame& f : changed.ratio->out) f = {-0.2f, -0.2f};
        }
        steady.run({0.5f, 0.5f}, {0.8f, 0.8f}, 1);
        changed.run({0.5f, 0.5f}, {0.8f, 0.8f}, 1);
        bool same = true;
        for (int i = 0; i < kBlockFrames; ++i) {
            same = same && std::bit_cast<uint64_t>(steady.node->out[i]) == std::bit_cast<uint64_t>(changed.node->out[i]);
        }
        EXPECT_EQ(same, block < 17) << "block " << block;
    }
}

// The wide path takes the levels' logarithms and the gains' exponentials
// four frames at a time, and under downward rounding rounds the envelope by
// clearing bits while it stays a normal positive float (expanding, it is
// negative). Two nodes fed the same frames, one on each path,
// must agree to the bit in both rounding modes: detectors swinging over
// forty octaves frame by frame (every table entry of both routines), steady
// and silent blocks (where the plain path reuses its last value), and blocks
// holding infinities, subnormals and NaN (where the lanes step aside). The
// signal's left channel is 1, so the left output is the gain itself.
TEST(Compressor, WidePathGivesThePlainBits) {
    struct WideCase {
        const char* name;
        float t, r, a, l;
        int steadyBlocks = 0;  // blocks of a steady detector first
        int tailFrom = 1000;   // from this block on, the detector holds tail
        Frame tail{};
    };
    const WideCase cases[] = {
        {"compress 1:32, fast", 0.6171875f, -0.5f, 0.0078125f, 0.0625f},
        {"compress 2:1, slow", 0.75f, -0.1f, 0.25f, 1.0f},
        {"expand 32:1", 0.0f, 0.5f, 0.0078125f, 0.0625f},
        // The envelope rests just above 0, then falls below it within a block.
        {"expand 32:1 from rest", 0.0f, 0.5f, 0.0078125f, 0.0625f, 12},
        {"expand 1024:1, gains below the lanes' range", 0.5f, 1.0f, 0.001f, 0.01f},
        {"ratio 1", 0.6f, 0.0f, 0.01f, 0.01f},
        // Every level lies some 3.2e38 units above the threshold: the
        // envelope climbs to near the largest float.
        {"threshold far below every level", -2.5e36f, -0.5f, 0.0078125f, 0.0625f},
        // No frame works from block 12 on: the envelope releases for many
        // blocks (compressing), or climbs back to 0 from below at the
        // attack's pace (expanding under a loud detector).
        {"compress 1:32, then silence", 0.6171875f, -0.5f, 0.0078125f, 0.0625f, 0, 12, {0.0f, -0.0f}},
        {"expand 32:1, then loud", 0.0f, 0.5f, 0.0078125f, 0.0625f, 0, 12, {0.9f, -0.9f}},
    };
    constexpr int kBlocks = 40;
    uint32_t seed = 99u;
    auto nextUnit = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) * 0x1p-24;  // 0 .. 1
    };
    auto swinging = [&] {
        const float magnitude = static_cast<float>(std::exp2(-40.0 * nextUnit() + 1.0));
        return nextUnit() < 0.5 ? -magnitude : magnitude;
    };
    // Finite extremes now and then; an infinity and a NaN only in the last
    // block, as from them on the envelope is no longer a number.
    const float extremes[] = {0x1p-140f, -0.0f, 3.0e38f, -0x1p-126f};
    for (const WideCase& c : cases) {
        for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
            CompressorRig plain(c.t, c.r, c.a, c.l);
            CompressorRig wide(c.t, c.r, c.a, c.l);
            for (int block = 0; block < kBlocks; ++block) {
                for (int i = 0; i < kBlockFrames; ++i) {
                    Frame detect{swinging(), swinging()};
                    if (block < c.steadyBlocks) detect = {0.3f, -0.125f};
                    if (block % 8 == 5) detect = {0.0f, -0.0f};
                    if (block % 8 == 6) detect = {0.3f, -0.125f};
                    if (block % 8 == 7 && i % 4 == 0) detect.right = extremes[i / 4];
                    if (block == kBlocks - 1 && i == 9) detect.left = std::numeric_limits<float>::infinity();
                    if (block == kBlocks - 1 && i == 14) detect.left = std::numeric_limits<float>::quiet_NaN();
                    if (block >= c.tailFrom) detect = c.tail;
                    const Frame in{1.0f, swinging()};
                    for (CompressorRig* rig : {&plain, &wide}) {
                        rig->signal->out[i] = in;
                        rig->detector->out[i] = detect;
                    }
                }
                renderPlainAndWide(plain, wide, mode);
                ASSERT_EQ(std::memcmp(&plain.node->state, &wide.node->state, sizeof(StateWords)), 0)
                    << c.name << (mode == FE_DOWNWARD ? ", downward" : ", to nearest") << ", block " << block;
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_EQ(std::bit_cast<uint64_t>(plain.node->out[i]), std::bit_cast<uint64_t>(wide.node->out[i]))
                        << c.name << (mode == FE_DOWNWARD ? ", downward" : ", to nearest") << ", block " << block
                        << " frame " << i << ": plain gain " << plain.node->out[i].left << ", wide "
                        << wide.node->out[i].left;
                }
            }
        }
    }
}

// Blocks with no frame on the working side from envelopes at the edges of
// the range the wide paths take (zeros, a tiny negative value, where the
// frame loop steps at the attack's pace, a subnormal, the smallest normal
// float, the largest floats, not a number) and releases of 0, 1, above 1
// and not a number, in both rounding directions: the plain path's bits, block after
// block, output and every state word.
TEST(Compressor, NoExcessFromEdgeEnvelopesGivesThePlainBits) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float envelopes[] = {-3.0f,   -1e-25f, -0.0f,   0.0f,    1e-40f,     std::numeric_limits<float>::min(),
                               1e-20f,  12.0f,   3.4e38f, std::numeric_limits<float>::infinity(), kNaN};
    // Coefficients of about 0.995, 0, 1, 1.19 (a negative control) and NaN.
    const float releases[] = {0.0625f, 0.0f, 1e30f, -0.001f, kNaN};
    constexpr int kEnvelopeWord = 5;
    for (const float start : envelopes) {
        for (const float release : releases) {
            for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
                SCOPED_TRACE(testing::Message() << "envelope " << start << ", release " << release
                                                << (mode == FE_DOWNWARD ? ", downward" : ", to nearest"));
                CompressorRig plain(0.6171875f, -0.5f, 0.0078125f, release);
                CompressorRig wide(0.6171875f, -0.5f, 0.0078125f, release);
                for (CompressorRig* rig : {&plain, &wide}) {
                    for (Frame& f : rig->signal->out) f = {1.0f, -0.5f};
                    for (Frame& f : rig->detector->out) f = {0.0f, 0.0f};  // silent: no excess
                    rig->node->state.f[kEnvelopeWord] = start;
                }
                for (int block = 0; block < 3; ++block) {
                    renderPlainAndWide(plain, wide, mode);
                    ASSERT_EQ(std::memcmp(&plain.node->state, &wide.node->state, sizeof(StateWords)), 0)
                        << "block " << block;
                    for (int i = 0; i < kBlockFrames; ++i) {
                        ASSERT_EQ(std::bit_cast<uint64_t>(plain.node->out[i]), std::bit_cast<uint64_t>(wide.node->out[i]))
                            << "block " << block << " frame " << i;
                    }
                }
            }
        }
    }
}

// With no frame on the working side and the envelope at its resting value,
// a block repeats its first frame's envelope and gain (the gain kept from
// the block before where the ratio and rounding allow). A node whose
// detector sits just on the working side of the threshold but with no
// excess takes the frame-by-frame loop through the same arithmetic, so the
// two must agree to the bit: after a loud stretch, while the envelope
// settles and once it rests, across a ratio change (read at the next
// parameter update) and a stretch rounded to nearest. Threshold -6 units,
// so the threshold's amplitude is 0.5.
TEST(Compressor, RestingEnvelopeGivesTheFrameByFrameBits) {
    struct RestCase {
        const char* name;
        float r;
        float loud;     // the first blocks' detector, working
        float ignored;  // clearly on the side the mode ignores
        float edge;     // working, but with no excess
        float laterR;   // the ratio from block 40 on
    };
    // Compressing, the resting envelope's gain is just below 1 until the
    // ratio becomes 1.
    const RestCase cases[] = {
        {"compress", -0.5f, 1.0f, 0.0f, std::nextafter(0.5f, 0.0f), 0.0f},
        {"expand", 0.5f, 0.01f, 1.0f, std::nextafter(0.5f, 1.0f), 0.25f},
    };
    constexpr int kBlocks = 90;
    for (const RestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CompressorRig resting(0.703125f, c.r, 0.0078125f, 0.001f);
        CompressorRig edge(0.703125f, c.r, 0.0078125f, 0.001f);
        int restingBlocks = 0;
        const int saved = std::fegetround();
        for (int block = 0; block < kBlocks; ++block) {
            if (block == 40) {
                for (CompressorRig* rig : {&resting, &edge})
                    for (Frame& f : rig->ratio->out) f = {c.laterR, c.laterR};
            }
            for (int i = 0; i < kBlockFrames; ++i) {
                const Frame in{1.0f, 0.25f * static_cast<float>(i) - 1.5f};
                resting.signal->out[i] = edge.signal->out[i] = in;
                resting.detector->out[i] = block < 10 ? Frame{c.loud, -c.loud} : Frame{c.ignored, -c.ignored};
                edge.detector->out[i] = block < 10 ? Frame{c.loud, -c.loud} : Frame{-c.edge, c.edge};
            }
            std::fesetround(block >= 60 && block < 66 ? FE_TONEAREST : FE_DOWNWARD);
            for (CompressorRig* rig : {&resting, &edge}) {
                rig->node->process(*rig->node, rig->clock);
                rig->clock += kBlockFrames;
            }
            std::fesetround(saved);
            bool repeats = true;
            for (int i = 0; i < kBlockFrames; ++i) {
                ASSERT_EQ(std::bit_cast<uint64_t>(resting.node->out[i]), std::bit_cast<uint64_t>(edge.node->out[i]))
                    << "block " << block << " frame " << i << ": gain " << resting.node->out[i].left << " against "
                    << edge.node->out[i].left;
                repeats = repeats && resting.node->out[i].left == resting.node->out[0].left;
            }
            if (block >= 10 && repeats) ++restingBlocks;
        }
        EXPECT_GT(restingBlocks, 40) << "the envelope came to rest";
    }
}

}  // namespace
}  // namespace velmora
