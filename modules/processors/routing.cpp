// Arithmetic and routing modules: the glue of every instrument and of the
// output stage.
#include "modules/processors/routing.h"

#include <bit>
#include <cmath>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "sequencer/sequencer.h"
#include "voices/voice_modules.h"

namespace velmora {

namespace {

// The upper test comes first, which fixes the result for a negative limit;
// a sample that is not a number gives the limit.
inline float clip(float x, float limit) {
    if (!(x < limit)) return limit;
    if (x > -limit) return x;
    return -limit;
}

}  // namespace

void processConstant(Node&, int32_t) {}

// A float times or plus a float, rounded from the exact double result to a
// float, is the float operation itself in every rounding mode (a double
// holds more than twice a float's precision), so these loops work on floats,
// several frames to an instruction.

void processMul(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, OperandInA, clock);
    pull(node, OperandInB, clock);
    const Frame* a = inputFrames(node, OperandInA);
    const Frame* b = inputFrames(node, OperandInB);
    for (int i = 0; i < kBlockFrames; ++i) node.out[i] = {a[i].left * b[i].left, a[i].right * b[i].right};
}

void processAdd(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, OperandInA, clock);
    pull(node, OperandInB, clock);
    const Frame* a = inputFrames(node, OperandInA);
    const Frame* b = inputFrames(node, OperandInB);
    for (int i = 0; i < kBlockFrames; ++i) node.out[i] = {a[i].left + b[i].left, a[i].right + b[i].right};
}

void processCrossfade(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);
    const Frame* a = inputFrames(node, CrossfadeInA);
    const Frame* b = inputFrames(node, CrossfadeInB);
    const Frame* t = inputFrames(node, CrossfadeInMix);
    for (int i = 0; i < kBlockFrames; ++i) {
        const FramePair from = loadFrame(a[i]);
        storeFrame(node.out[i], from + (loadFrame(b[i]) - from) * loadFrame(t[i]));
    }
}

void processClip(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, ClipInSignal, clock);
    pull(node, ClipInLimit, clock);
    const Frame* x = inputFrames(node, ClipInSignal);
    const Frame* limit = inputFrames(node, ClipInLimit);
    for (int i = 0; i < kBlockFrames; ++i) {
        node.out[i].left = clip(x[i].left, limit[i].left);
        node.out[i].right = clip(x[i].right, limit[i].right);
    }
}

// Every frame sums the sixteen products of a signal and its gain in input
// order, starting from 0.0.
namespace {

void mixBlockPlain(Node& node) {
    FramePair sum[kBlockFrames];
    for (FramePair& frame : sum) frame = FramePair{0.0, 0.0};
    for (int k = 0; k < kMixerSends; ++k) {
        const Frame* x = inputFrames(node, MixerInFirstSignal + k);
        const Node& gain = *node.inputs[MixerInFirstGain + k];
        if (gain.process == processConstant) {
            // A Constant's sixteen frames are all the same.
            const FramePair g = loadFrame(gain.out[0]);
            for (int i = 0; i < kBlockFrames; ++i) sum[i] = sum[i] + loadFrame(x[i]) * g;
        } else {
            for (int i = 0; i < kBlockFrames; ++i) sum[i] = sum[i] + loadFrame(x[i]) * loadFrame(gain.out[i]);
        }
    }
    for (int i = 0; i < kBlockFrames; ++i) storeFrame(node.out[i], sum[i]);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same sums two frames to a register (left, right, left, right). The
// product of two floats is exact in double, and each lane adds its products
// in the plain loop's order, so the bits are the plain loop's.
__attribute__((target("avx2"))) void mixBlockWide(Node& node) {
    constexpr int kPairs = kBlockFrames / 2;
    __m256d sum[kPairs];
    for (__m256d& frames : sum) frames = _mm256_setzero_pd();
    for (int k = 0; k < kMixerSends; ++k) {
        const float* x = &inputFrames(node, MixerInFirstSignal + k)->left;
        const Node& gain = *node.inputs[MixerInFirstGain + k];
        if (gain.process == processConstant) {
            const __m256d g = _mm256_cvtps_pd(_mm_loadu_ps(&gain.out[0].left));  // frames 0 and 1: the same
            for (int i = 0; i < kPairs; ++i) {
                sum[i] = _mm256_add_pd(sum[i], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)), g));
            }
        } else {
            const float* g = &gain.out[0].left;
            for (int i = 0; i < kPairs; ++i) {
                sum[i] = _mm256_add_pd(sum[i], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)),
                                                             _mm256_cvtps_pd(_mm_loadu_ps(g + 4 * i))));
            }
        }
    }
    for (int i = 0; i < kPairs; ++i) _mm_storeu_ps(&node.out[2 * i].left, _mm256_cvtpd_ps(sum[i]));
}
#else
void mixBlockWide(Node& node) { mixBlockPlain(node); }
#endif

// The gates of the mixers being rendered: a mixer pulled while another one
// pulls its inputs takes the next batch, and one nested deeper still renders
// its gates whole.
GateBatch gGateBatches[2];
int gGateBatchesInUse = 0;

}  // namespace

void processMixer(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    if (gGateBatchesInUse == 2) {
        pullAll(node, clock);
    } else {
        // The gates render in input order as pullAll would render them; their
        // followers run together once every input is pulled.
        GateBatch& gates = gGateBatches[gGateBatchesInUse++];
        for (uint32_t k = 0; k < node.inputCount; ++k) {
            Node& input = *node.inputs[k];
            if (input.process != processChannelGate) {
                pull(node, static_cast<int>(k), clock);
            } else if (clock > input.lastBlock && input.state.u[GateAwake] != 0) {
                renderGateLater(input, clock, gates);  // (a gate rendered or asleep would return at once)
            }
        }
        followGates(gates);
        --gGateBatchesInUse;
    }
    if (gWideVectors) {
        mixBlockWide(node);
    } else {
        mixBlockPlain(node);
    }
}

void processPan(Node& node, int32_t clock) {
    // The gains, then what they were computed from: the position's bits and
    // the rounding mode with a mark that a zeroed word never has.
    enum : int { GainLeft = 0, GainRight = 1, GainPosition = 2, GainMode = 3 };
    constexpr uint32_t kGainsValid = 0x80000000u;
    if (!beginBlock(node, clock)) return;
    pull(node, PanInSignal, clock);
    pull(node, PanInPosition, clock);
    // The gains are a function of the position and the rounding mode alone,
    // and most pans hold still: the two square roots run when either moves.
    const uint32_t positionBits = std::bit_cast<uint32_t>(inputValue(node, PanInPosition));
    const uint32_t mode = kGainsValid | roundingModeKey();
    if (node.state.u[GainPosition] != positionBits || node.state.u[GainMode] != mode) {
        const double p = inputValue(node, PanInPosition);
        node.state.f[GainLeft] = static_cast<float>(std::sqrt(1.0 - p));
        node.state.f[GainRight] = static_cast<float>(std::sqrt(p));
        node.state.u[GainPosition] = positionBits;
        node.state.u[GainMode] = mode;
    }
    const float left = node.state.f[GainLeft];
    const float right = node.state.f[GainRight];
    const Frame* x = inputFrames(node, PanInSignal);
    for (int i = 0; i < kBlockFrames; ++i) node.out[i] = {x[i].left * left, x[i].right * right};
}

void processDcBlocker(Node& node, int32_t clock) {
    enum : int { InLeft = 0, OutLeft = 1, InRight = 2, OutRight = 3 };
    if (!beginBlock(node, clock)) return;
    pull(node, DcBlockerInSignal, clock);
    const Frame* x = inputFrames(node, DcBlockerInSignal);
    float* s = node.state.f;
    for (int i = 0; i < kBlockFrames; ++i) {
        const float yl = static_cast<float>(((static_cast<double>(x[i].left) - s[InLeft]) + kDenormalGuard) +
                                            kDcBlockerFeedback * s[OutLeft]);
        s[OutLeft] = yl;
        node.out[i].left = yl;
        s[InLeft] = x[i].left;
        const float yr = static_cast<float>(((static_cast<double>(x[i].right) - s[InRight]) + kDenormalGuard) +
                                            kDcBlockerFeedback * s[OutRight]);
        s[OutRight] = yr;
        node.out[i].right = yr;
        s[InRight] = x[i].right;
    }
}

void processController(Node& node, int32_t clock) {
    enum : int { Value = 0, ScaleLeft = 1, ScaleRight = 2, Kept = 3 };
    if (!beginBlock(node, clock)) return;
    // Reads its constants as they stand, without pulling them.
    const uint32_t index = inputFlags(node, ControllerInIndex);
    const float tableValue = index < static_cast<uint32_t>(kControllerTableSize) ? gControllerTable[index] : 0.0f;
    // The block is a function of the value's and the scale's bits and the
    // rounding direction alone, and controllers seldom move: under downward
    // rounding (every render) the block rendered last stays while none of
    // them moves.
    const uint32_t valueBits = std::bit_cast<uint32_t>(tableValue);
    const uint32_t scaleLeft = std::bit_cast<uint32_t>(inputValue(node, ControllerInScale));
    const uint32_t scaleRight = std::bit_cast<uint32_t>(inputRightValue(node, ControllerInScale));
    const uint32_t kept = roundingIsDownward() ? 1u : 0u;  // other directions always render
    StateWords& s = node.state;
    if (kept != 0 && s.u[Kept] != 0 && s.u[Value] == valueBits && s.u[ScaleLeft] == scaleLeft &&
        s.u[ScaleRight] == scaleRight) {
        return;
    }
    s.u[Value] = valueBits;
    s.u[ScaleLeft] = scaleLeft;
    s.u[ScaleRight] = scaleRight;
    s.u[Kept] = kept;
    const double value = tableValue;
    const float left = static_cast<float>(value * inputValue(node, ControllerInScale));
    const float right = static_cast<float>(value * inputRightValue(node, ControllerInScale));
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
