// Arithmetic and routing modules: the glue of every instrument and of the
// output stage.
#include "modules/processors/routing.h"

#include <cmath>

#include "engine/numerics.h"
#include "sequencer/sequencer.h"

namespace velmora {

namespace {

constexpr double kDcFeedback = 1.0 - 0.00390625;
constexpr int kMixerChannels = 16;

// Input k of the mixer is a signal, input k + 16 its gain.
inline double mixProduct(const Node& node, int k, int i, bool right) {
    const Frame& x = node.inputs[k]->out[i];
    const Frame& g = node.inputs[k + kMixerChannels]->out[i];
    return right ? static_cast<double>(x.right) * g.right : static_cast<double>(x.left) * g.left;
}

// The upper test comes first, which fixes the result for a negative limit;
// a sample that is not a number gives the limit.
inline float clip(float x, float limit) {
    if (!(x < limit)) return limit;
    if (x > -limit) return x;
    return -limit;
}

}  // namespace

void processConstant(Node&, int32_t) {}

void processMul(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, 0, clock);
    pull(node, 1, clock);
    const Frame* a = inputFrames(node, 0);
    const Frame* b = inputFrames(node, 1);
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(static_cast<double>(a[i].left) * b[i].left);
        node.out[i].right = static_cast<float>(static_cast<double>(a[i].right) * b[i].right);
    }
}

void processAdd(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, 0, clock);
    pull(node, 1, clock);
    const Frame* a = inputFrames(node, 0);
    const Frame* b = inputFrames(node, 1);
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(static_cast<double>(a[i].left) + b[i].left);
        node.out[i].right = static_cast<float>(static_cast<double>(a[i].right) + b[i].right);
    }
}

void processCrossfade(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    const Frame* a = inputFrames(node, 0);
    const Frame* b = inputFrames(node, 1);
    const Frame* t = inputFrames(node, 2);
    for (int i = 0; i < kBlockFrames; ++i) {
        const double al = a[i].left, ar = a[i].right;
        node.out[i].left = static_cast<float>(al + (b[i].left - al) * t[i].left);
        node.out[i].right = static_cast<float>(ar + (b[i].right - ar) * t[i].right);
    }
}

void processClip(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, 0, clock);
    pull(node, 1, clock);
    const Frame* x = inputFrames(node, 0);
    const Frame* limit = inputFrames(node, 1);
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = clip(x[i].left, limit[i].left);
        node.out[i].right = clip(x[i].right, limit[i].right);
    }
}

void processMixer(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    for (int i = 0; i < kBlockFrames; ++i) {
        double left = 0.0, right = 0.0;
        for (int k = 0; k < kMixerChannels; ++k) {
            left += mixProduct(node, k, i, false);
            right += mixProduct(node, k, i, true);
        }
        node.out[i].left = static_cast<float>(left);
        node.out[i].right = static_cast<float>(right);
    }
}

void processPan(Node& node, int32_t clock) {
    enum : int { GainLeft = 0, GainRight = 1 };
    if (!beginBlock(node, clock)) return;
    pull(node, 0, clock);
    pull(node, 1, clock);
    const double p = inputValue(node, 1);
    node.state.f[GainLeft] = static_cast<float>(std::sqrt(1.0 - p));
    node.state.f[GainRight] = static_cast<float>(std::sqrt(p));
    const double gainLeft = node.state.f[GainLeft], gainRight = node.state.f[GainRight];
    const Frame* x = inputFrames(node, 0);
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = static_cast<float>(x[i].left * gainLeft);
        node.out[i].right = static_cast<float>(x[i].right * gainRight);
    }
}

void processDcBlocker(Node& node, int32_t clock) {
    enum : int { InLeft = 0, OutLeft = 1, InRight = 2, OutRight = 3 };
    if (!beginBlock(node, clock)) return;
    pull(node, 0, clock);
    const Frame* x = inputFrames(node, 0);
    float* s = node.state.f;
    for (int i = 0; i < kBlockFrames; ++i) {
        const float yl = static_cast<float>(((static_cast<double>(x[i].left) - s[InLeft]) + kDenormalGuard) +
                                            kDcFeedback * s[OutLeft]);
        s[OutLeft] = yl;
        node.out[i].left = yl;
        s[InLeft] = x[i].left;
        const float yr = static_cast<float>(((static_cast<double>(x[i].right) - s[InRight]) + kDenormalGuard) +
                                            kDcFeedback * s[OutRight]);
        s[OutRight] = yr;
        node.out[i].right = yr;
        s[InRight] = x[i].right;
    }
}

void processController(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    // Reads its constants as they stand, without pulling them.
    const uint32_t index = inputFlags(node, 0);
    const double value = index < static_cast<uint32_t>(kControllerTableSize) ? gControllerTable[index] : 0.0;
    const float left = static_cast<float>(value * inputValue(node, 1));
    const float right = static_cast<float>(value * inputRightValue(node, 1));
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
