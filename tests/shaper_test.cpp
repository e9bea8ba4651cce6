// The Shaper's three shaping kinds and the pass-through of undefined kinds,
// the output gain, the sample-and-hold pattern and the stereo cross-mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/module_type.h"
#include "modules/processors/shaper.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using test::NodeArena;

constexpr float kUnityGain = 0.75f;

struct ShaperRig {
    NodeArena arena;
    Node* source = arena.signal();
    Node* mix = arena.signal();
    Node* node;

    ShaperRig(uint32_t flags, float rate, float drive, float gain = kUnityGain)
        : node(arena.wire(ModuleType::Shaper, {{ShaperInSignal, source},
                                               {ShaperInFlags, arena.flags(flags)},
                                               {ShaperInRate, arena.constant(rate)},
                                               {ShaperInDrive, arena.constant(drive)},
                                               {ShaperInCrossMix, mix},
                                               {ShaperInGain, arena.constant(gain)}})) {}

    // One block of a constant input; returns frame 0 of the output.
    Frame shapeOnce(Frame input) {
        for (Frame& f : source->out) f = input;
        test::renderBlock(*node, kBlockFrames);
        return node->out[0];
    }
};

struct ShapeCase {
    uint32_t kind;
    float drive;
    float gain;  // output gain control
    float input;
    double expected;
    double tolerance;
};

TEST(Shaper, ShapingKinds) {
    // Soft clip at drive 1: P = 999, so S(x) = atan(999 x) / atan(999).
    const double softOne = std::atan(9.99) / std::atan(999.0);
    const ShapeCase cases[] = {
        {0, 0.0f, kUnityGain, 0.5f, 0.5, 1e-6},  // drive 0 leaves the signal as it is
        {0, 0.0f, kUnityGain, -0.25f, -0.25, 1e-6},
        {0, 1.0f, kUnityGain, 0.01f, softOne, 1e-5},
        {0, 1.0f, kUnityGain, 1.0f, 1.0, 1e-6},
        {0, 1.0f, kUnityGain, -1.0f, -1.0, 1e-6},
        // Quantiser with step 0.250001: nearest multiple, halves rounded up.
        {1, 0.5f, kUnityGain, 0.3f, 0.250001, 1e-6},
        {1, 0.5f, kUnityGain, 0.4f, 0.500002, 1e-6},
        {1, 0.5f, kUnityGain, -0.3f, -0.250001, 1e-6},
        {1, 0.5f, kUnityGain, 0.0f, 0.0, 0.0},
        // Hard clip at drive 0.5: amplified 4 times, clipped at +-1.
        {2, 0.5f, kUnityGain, 0.05f, 0.2, 1e-6},
        {2, 0.5f, kUnityGain, 0.2f, 0.8, 1e-6},
        {2, 0.5f, kUnityGain, 0.3f, 1.0, 0.0},
        {2, 0.5f, kUnityGain, -0.3f, -1.0, 0.0},
        {2, 0.0f, kUnityGain, 0.9f, 0.9, 1e-6},
        // Output gain: 0.65625 is a quarter, on every kind.
        {2, 0.5f, 0.65625f, 0.3f, 0.25, 1e-6},
        {0, 0.0f, 0.65625f, 0.5f, 0.125, 1e-6},
        // Kinds without a shape pass the signal, the gain still applies.
        {3, 0.7f, kUnityGain, 0.3f, 0.3, 1e-7},
        {15, 0.7f, 0.65625f, -2.0f, -0.5, 1e-6},
    };
    for (const ShapeCase& c : cases) {
        ShaperRig rig(c.kind, 1.0f, c.drive, c.gain);
        const Frame out = rig.shapeOnce({c.input, 0.0f});
        EXPECT_NEAR(out.left, c.expected, c.tolerance) << "kind " << c.kind << " d " << c.drive << " x " << c.input;
        EXPECT_EQ(out.right, out.left) << "kind " << c.kind;  // mono
    }
}

struct HoldCase {
    uint32_t flags;
    float rate;
    int period;  // frames 0, period - 1, 2 period - 1, ... are taken; 0: only frame 0
};

TEST(Shaper, SampleAndHoldPattern) {
    const HoldCase cases[] = {
        {0x2, 1.0f, 1},    {0x2, 0.5f, 2},   {0x2, 0.25f, 4},  {0x2, 0.0f, 0},
        {0x2, 3.0f, 1},    // above 1 acts as 1
        {0x2, -0.5f, 0},   // below 0 acts as 0
        {0x42, 0.5f, 32},  // exponential: 2^(10 (0.5 - 1)) = 1/32
        {0x42, 1.0f, 1},
        {0x42, 1.7f, 1},
    };
    for (const HoldCase& c : cases) {
        ShaperRig rig(c.flags, c.rate, 0.0f);
        int lastTaken = 0;
        for (int block = 0; block < 8; ++block) {
            // A ramp: every frame carries its own number, scaled into the
            // clipper's linear range.
            for (int i = 0; i < kBlockFrames; ++i) {
                const float x = static_cast<float>(block * kBlockFrames + i) / 256.0f;
                rig.source->out[i] = {x, x};
            }
            test::renderBlock(*rig.node, (block + 1) * kBlockFrames);
            for (int i = 0; i < kBlockFrames; ++i) {
                const int frame = block * kBlockFrames + i;
                const bool taken = frame == 0 || (c.period > 0 && (frame + 1) % c.period == 0);
                if (taken) lastTaken = frame;
                ASSERT_EQ(rig.node->out[i].left, static_cast<float>(lastTaken) / 256.0f)
                    << "flags 0x" << std::hex << c.flags << std::dec << " rate " << c.rate << " frame " << frame;
            }
        }
    }
}

TEST(Shaper, StereoCrossMix) {
    struct Case {
        float m;
        float left;
        float right;
    };
    // Hard clip at drive 0 is unity inside +-1; channels 0.2 and -0.6.
    const Case cases[] = {{0.0f, 0.2f, -0.6f}, {0.5f, -0.2f, -0.2f}, {1.0f, -0.6f, 0.2f}, {0.25f, 0.0f, -0.4f}};
    for (const Case& c : cases) {
        ShaperRig rig(0x82, 1.0f, 0.0f);
        for (Frame& f : rig.mix->out) f = {c.m, 99.0f};
        const Frame out = rig.shapeOnce({0.2f, -0.6f});
        EXPECT_NEAR(out.left, c.left, 1e-6) << "m " << c.m;
        EXPECT_NEAR(out.right, c.right, 1e-6) << "m " << c.m;
    }
    // The cross-mix is read per frame.
    ShaperRig rig(0x82, 1.0f, 0.0f);
    for (int i = 0; i < kBlockFrames; ++i) rig.mix->out[i] = {i % 2 == 0 ? 0.0f : 1.0f, 0.0f};
    rig.shapeOnce({0.2f, -0.6f});
    for (int i = 0; i < kBlockFrames; ++i) {
        EXPECT_NEAR(rig.node->out[i].left, i % 2 == 0 ? 0.2f : -0.6f, 1e-6) << i;
    }
}

TEST(Shaper, MonoIgnoresRightChannelAndCrossMix) {
    ShaperRig rig(0x0, 1.0f, 0.0f);
    for (Frame& f : rig.mix->out) f = {1.0f, 1.0f};
    const Frame out = rig.shapeOnce({0.5f, -0.9f});
    EXPECT_NEAR(out.left, 0.5, 1e-6);
    EXPECT_EQ(out.right, out.left);
}

TEST(Shaper, WildRatesOnlyRepeatFramesItTook) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const uint32_t flags : {0x82u, 0xc2u, 0xffffffffu}) {
        for (const float rate : {nan, inf, -inf, 1e30f, -1e30f}) {
            ShaperRig rig(flags, rate, 0.0f);
            std::vector<float> taken;
            for (int block = 0; block < 4; ++block) {
                for (int i = 0; i < kBlockFrames; ++i) {
                    const float x = static_cast<float>(block * kBlockFrames + i + 1) / 256.0f;
                    rig.source->out[i] = {x, x};
                    taken.push_back(x);
                }
                test::renderBlock(*rig.node, (block + 1) * kBlockFrames);
                for (int i = 0; i < kBlockFrames; ++i) {
                    const float y = rig.node->out[i].left;
                    // Every output is an input frame seen so far.
                    const bool known = std::find(taken.begin(), taken.end(), y) != taken.end();
                    EXPECT_TRUE(known) << "flags 0x" << std::hex << flags << std::dec << " rate " << rate;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora
