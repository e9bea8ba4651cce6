// The GraphicEq measured on tones: its gain with every control at unity, the
// band and input gain controls, the 16-block update and channel separation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/module_type.h"
#include "modules/processors/graphic_eq.h"
#include "support/test_support.h"
#include "support/tone_probe.h"

namespace velmora {
namespace {

using test::NodeArena;
using test::ToneProbe;

constexpr float kUnity = 0.75f;  // a gain control of 0.75 is a gain of 1

struct EqRig {
    NodeArena arena;
    Node* source = arena.signal();
    std::vector<Node*> controls;  // bands 0..9, then the input gain
    Node* node;

    explicit EqRig(float band = kUnity, float inputGain = kUnity) {
        std::vector<std::pair<int, Node*>> inputs{{GraphicEqInSignal, source}};
        for (int k = 0; k < kGraphicEqBands; ++k) {
            controls.push_back(arena.constant(band));
            inputs.push_back({GraphicEqInFirstBand + k, controls.back()});
        }
        controls.push_back(arena.constant(inputGain));
        inputs.push_back({GraphicEqInGain, controls.back()});
        node = arena.wire(ModuleType::GraphicEq, inputs);
    }

    void setControl(int k, float value) {
        for (Frame& f : controls[k]->out) f = {value, value};
    }
};

TEST(GraphicEq, UnityControlsGiveAbout357AtOneKilohertz) {
    // The first pass sums the overlapping bands to about 1.455 at 1 kHz; the
    // second pass adds its input, so the whole is about 1.455 * 2.455.
    EqRig rig;
    ToneProbe probe(*rig.node, *rig.source);
    const test::ToneLevels levels = probe.measure(1000, 0.1, 0.05);
    EXPECT_NEAR(levels.left / 0.1, 3.57, 0.01);
    EXPECT_NEAR(levels.right / 0.05, 3.57, 0.01);
}

TEST(GraphicEq, GainControlsScaleTheOutput) {
    struct Case {
        float band;
        float inputGain;
        double hz;
        double ratioToUnity;  // expected output relative to all controls at 0.75
    };
    const Case cases[] = {
        {kUnity, 0.65625f, 1000, 0.25},  // input gain 2^-2: the equaliser is linear
        {kUnity, 0.796875f, 250, 2.0},   // input gain 2^+1
        {0.0f, kUnity, 1000, 0.0},       // every band at 2^-16: practically silent
        {0.0f, kUnity, 60, 0.0},
    };
    for (const Case& c : cases) {
        EqRig unity;
        ToneProbe unityProbe(*unity.node, *unity.source);
        const double reference = unityProbe.measure(c.hz, 0.1, 0.1).left;
        EqRig rig(c.band, c.inputGain);
        ToneProbe probe(*rig.node, *rig.source);
        const test::ToneLevels levels = probe.measure(c.hz, 0.1, 0.1);
        EXPECT_NEAR(levels.left / reference, c.ratioToUnity, 1e-4) << c.band << " " << c.inputGain << " " << c.hz;
        EXPECT_NEAR(levels.right / reference, c.ratioToUnity, 1e-4) << c.band << " " << c.inputGain << " " << c.hz;
    }
}

TEST(GraphicEq, CuttingOneBandRemovesItsCentre) {
    // Band 9 (16 kHz) off: a 16 kHz tone loses most of its level, a 62 Hz
    // tone far from it keeps its level.
    EqRig unity;
    EqRig cut;
    cut.setControl(9, 0.0f);
    ToneProbe unityProbe(*unity.node, *unity.source);
    ToneProbe cutProbe(*cut.node, *cut.source);
    const double unityHigh = unityProbe.measure(16000, 0.1, 0.0).left;
    const double cutHigh = cutProbe.measure(16000, 0.1, 0.0).left;
    EXPECT_LT(cutHigh, 0.5 * unityHigh);
    const double unityLow = unityProbe.measure(62, 0.1, 0.0).left;
    const double cutLow = cutProbe.measure(62, 0.1, 0.0).left;
    EXPECT_NEAR(cutLow / unityLow, 1.0, 0.01);
}

TEST(GraphicEq, ControlsAreReadEverySixteenBlocks) {
    // Two nodes on the same tone; one has its input gain changed after its
    // first block. Their outputs agree until block 17, the next update.
    EqRig steady;
    EqRig changed;
    for (int block = 1; block <= 40; ++block) {
        for (int i = 0; i < kBlockFrames; ++i) {
            const float x = static_cast<float>(0.3 * std::sin(0.07 * ((block - 1) * kBlockFrames + i)));
            steady.source->out[i] = {x, -x};
            changed.source->out[i] = {x, -x};
        }
        if (block == 2) changed.setControl(10, 0.65625f);
        test::renderBlock(*steady.node, block * kBlockFrames);
        test::renderBlock(*changed.node, block * kBlockFrames);
        bool same = true;
        for (int i = 0; i < kBlockFrames; ++i) {
            same = same && std::bit_cast<uint64_t>(steady.node->out[i]) == std::bit_cast<uint64_t>(changed.node->out[i]);
        }
        EXPECT_EQ(same, block < 17) << "block " << block;
    }
}

TEST(GraphicEq, ChannelsNeverMix) {
    // An impulse on the left of one node only: the right channels of the two
    // nodes stay identical to the bit while the left one rings.
    EqRig impulse;
    EqRig quiet;
    double leftEnergy = 0.0;
    for (int block = 1; block <= 200; ++block) {
        for (int i = 0; i < kBlockFrames; ++i) {
            const float right = static_cast<float>(0.2 * std::sin(0.3 * ((block - 1) * kBlockFrames + i)));
            impulse.source->out[i] = {block == 1 && i == 0 ? 1.0f : 0.0f, right};
            quiet.source->out[i] = {0.0f, right};
        }
        test::renderBlock(*impulse.node, block * kBlockFrames);
        test::renderBlock(*quiet.node, block * kBlockFrames);
        for (int i = 0; i < kBlockFrames; ++i) {
            leftEnergy += static_cast<double>(impulse.node->out[i].left) * impulse.node->out[i].left;
            ASSERT_EQ(std::bit_cast<uint32_t>(impulse.node->out[i].right), std::bit_cast<uint32_t>(quiet.node->out[i].right))
                << "block " << block;
        }
    }
    EXPECT_GT(leftEnergy, 0.1);  // the impulse rings on the left
}

TEST(GraphicEq, WildInputsAndSlotWordsStayInsideTheMemory) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float control : {nan, inf, -inf, 1e30f}) {
        EqRig rig(control, control);
        for (Frame& f : rig.source->out) f = {nan, -inf};
        for (int block = 1; block <= 20; ++block) test::renderBlock(*rig.node, block * kBlockFrames);
        for (int k = 1; k <= 3; ++k) {
            EXPECT_GE(rig.node->state.i[k], 0);
            EXPECT_LE(rig.node->state.i[k], 2);
        }
    }
    // History slot words that this module never writes are folded back into
    // the three slots rather than used as offsets.
    EqRig rig;
    rig.node->state.i[1] = 2000000000;
    rig.node->state.i[2] = -7;
    rig.node->state.i[3] = INT32_MIN;
    for (Frame& f : rig.source->out) f = {0.5f, 0.5f};
    for (int block = 1; block <= 3; ++block) test::renderBlock(*rig.node, block * kBlockFrames);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_GE(rig.node->state.i[k], 0);
        EXPECT_LE(rig.node->state.i[k], 2);
    }
}

}  // namespace
}  // namespace velmora
