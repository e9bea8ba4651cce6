// The stereo room reverb: per side eight low-passed feedback combs in
// parallel, then four all-passes in series, fed by one mono sum; the sides are
// cross-mixed by the width and each output channel is DC-blocked.
#include "modules/processors/reverb.h"

#include "engine/numerics.h"

namespace velmora {

namespace {

constexpr int kCombs = 8;
constexpr int kAllPasses = 4;
constexpr int kLinesPerSide = kCombs + kAllPasses;

// Line lengths in frames, in memory order: left combs, left all-passes, right
// combs, right all-passes. Every second line is 23 frames longer than its
// partner on the other side, which spreads the two sides' echoes.
constexpr uint16_t kLineFrames[2 * kLinesPerSide] = {
    1116, 1211, 1277, 1379, 1422, 1514, 1557, 1640, 556, 464, 341, 248,
    1139, 1188, 1300, 1356, 1445, 1491, 1580, 1617, 579, 441, 364, 225,
};

struct LineOffsets {
    uint32_t start[2 * kLinesPerSide];
};

// The lines lie end to end at the start of the private memory.
constexpr LineOffsets lineOffsets() {
    LineOffsets offsets{};
    uint32_t next = 0;
    for (int k = 0; k < 2 * kLinesPerSide; ++k) {
        offsets.start[k] = next;
        next += kLineFrames[k];
    }
    return offsets;
}
constexpr LineOffsets kLineOffsets = lineOffsets();
static_assert(kLineOffsets.start[2 * kLinesPerSide - 1] + kLineFrames[2 * kLinesPerSide - 1] == 25450);
static_assert(25450 * sizeof(float) <= kDelayMemoryBytes);

// Room size 0..1 maps the comb feedback onto 0.703125..0.984375.
constexpr double kRoomScale = 0.28125;
constexpr double kRoomOffset = 0.703125;
// The all-pass gain: 0.618 as the nearest 32-bit float.
constexpr double kAllPassGain = 0.6179999709129333;
// The output high-pass: the DcBlocker's pole.
constexpr double kDcFeedback = 1.0 - 0.00390625;

// State words: per side, a (position, filter store) pair for each comb, then
// one position per all-pass; then the two output high-passes.
constexpr int kSideWords = 20;  // 2 * kCombs + kAllPasses
enum : int {
    CombPosition = 0,     // + 2k: comb k position
    CombStore = 1,        // + 2k: comb k filter store
    AllPassPosition = 16,  // + j: all-pass j position
    RightSide = kSideWords,  // the right side's words start here
    DcLeftIn = 40,
    DcLeftOut = 41,
    DcRightIn = 42,
    DcRightOut = 43,
};

// One side's combs and all-passes, with its positions and stores copied out
// of the state words for the frame loop. Positions only ever count from 0 up
// to their line's length and wrap there; no input value reaches them, so the
// lines are never addressed outside the memory.
struct Side {
    float* lines[kLinesPerSide];
    uint32_t lengths[kLinesPerSide];
    uint32_t positions[kLinesPerSide];
    float stores[kCombs];

    Side(Node& node, int side) {
        float* memory = static_cast<float*>(node.buffer);
        const int base = side * kSideWords;
        for (int k = 0; k < kLinesPerSide; ++k) {
            lines[k] = memory + kLineOffsets.start[side * kLinesPerSide + k];
            lengths[k] = kLineFrames[side * kLinesPerSide + k];
        }
        for (int k = 0; k < kCombs; ++k) {
            positions[k] = node.state.u[base + CombPosition + 2 * k];
            stores[k] = node.state.f[base + CombStore + 2 * k];
        }
        for (int j = 0; j < kAllPasses; ++j) {
            positions[kCombs + j] = node.state.u[base + AllPassPosition + j];
        }
    }

    void save(Node& node, int side) const {
        const int base = side * kSideWords;
        for (int k = 0; k < kCombs; ++k) {
            node.state.u[base + CombPosition + 2 * k] = positions[k];
            node.state.f[base + CombStore + 2 * k] = stores[k];
        }
        for (int j = 0; j < kAllPasses; ++j) {
            node.state.u[base + AllPassPosition + j] = positions[kCombs + j];
        }
    }

    void advance(int k) {
        if (++positions[k] >= lengths[k]) positions[k] = 0;
    }

    // One frame of this side's wet signal from the mono feed.
    double run(float in, double feedback, double damping) {
        double acc = 0.0;
        for (int k = 0; k < kCombs; ++k) {
            float& cell = lines[k][positions[k]];
            const float o = cell;
            acc = acc + o;
            stores[k] = static_cast<float>(o + (stores[k] - static_cast<double>(o)) * damping);
            cell = static_cast<float>((in + stores[k] * feedback) + kDenormalGuard);
            advance(k);
        }
        double x = acc;
        for (int j = kCombs; j < kLinesPerSide; ++j) {
            float& cell = lines[j][positions[j]];
            const float o = cell;
            const float t = static_cast<float>((x + kAllPassGain * o) + kDenormalGuard);
            cell = t;
            x = o - kAllPassGain * t;
            advance(j);
        }
        return x;
    }
};

// The DcBlocker's one-pole high-pass on one output channel.
inline float blockDc(double z, float& previousIn, float& previousOut) {
    const float y = static_cast<float>(((z - previousIn) + kDenormalGuard) + kDcFeedback * previousOut);
    previousOut = y;
    previousIn = static_cast<float>(z);
    return y;
}

}  // namespace

void processReverb(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    const double gain = inputValue(node, 1);
    const double feedback = inputValue(node, 2) * kRoomScale + kRoomOffset;
    const double damping = inputValue(node, 3);
    const double dry = inputValue(node, 4);
    const double wet = inputValue(node, 5);
    const double width = inputValue(node, 6);
    // The width's bit pattern is the stereo switch: 0.0 runs the left side alone.
    const bool stereo = inputFlags(node, 6) != 0;
    const double wetSame = (1.0 + width) * 0.5 * wet;
    const double wetCross = (1.0 - width) * 0.5 * wet;

    Side left(node, 0);
    Side right(node, 1);
    float dcLeftIn = node.state.f[DcLeftIn];
    float dcLeftOut = node.state.f[DcLeftOut];
    float dcRightIn = node.state.f[DcRightIn];
    float dcRightOut = node.state.f[DcRightOut];
    const Frame* input = inputFrames(node, 0);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float in = static_cast<float>((static_cast<double>(input[i].left) + input[i].right) * gain * gain * gain);
        const double wl = left.run(in, feedback, damping);
        const double wr = stereo ? right.run(in, feedback, damping) : wl;
        const double zl = input[i].left * dry + (wl * wetSame + wr * wetCross);
        const double zr = input[i].right * dry + (wr * wetSame + wl * wetCross);
        node.out[i].left = blockDc(zl, dcLeftIn, dcLeftOut);
        node.out[i].right = blockDc(zr, dcRightIn, dcRightOut);
    }
    left.save(node, 0);
    if (stereo) right.save(node, 1);
    node.state.f[DcLeftIn] = dcLeftIn;
    node.state.f[DcLeftOut] = dcLeftOut;
    node.state.f[DcRightIn] = dcRightIn;
    node.state.f[DcRightOut] = dcRightOut;
}

}  // namespace velmora
