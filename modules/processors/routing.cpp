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
    multiplyFrames(node.out, a, b);
}

void processAdd(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, OperandInA, clock);
    pull(node, OperandInB, clock);
    const Frame* a = inputFrames(node, OperandInA);
    const Frame* b = inputFrames(node, OperandInB);
    sumFrames(node.out, a, b);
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
// True when every channel of the block is +0 (all bits clear). A block
// that is not silent mostly shows it in its first frame already.
__attribute__((target("avx2"))) bool allPositiveZeros(const float* x) {
    static_assert(kBlockFrames * 2 == 32);
    if (std::bit_cast<uint64_t>(*reinterpret_cast<const Frame*>(x)) != 0) return false;
    const __m256i bits = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8))),
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 24))));
    return _mm256_testz_si256(bits, bits) != 0;
}

constexpr int kWidePairs = kBlockFrames / 2;

// Send k's products added onto the sums, two frames to a register (left,
// right, left, right).
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void addSendWide(__m256d* sum, const Node& node, int k) {
    const float* x = &inputFrames(node, MixerInFirstSignal + k)->left;
    const Node& gain = *node.inputs[MixerInFirstGain + k];
    if (gain.process == processConstant) {
        const __m256d g = _mm256_cvtps_pd(_mm_loadu_ps(&gain.out[0].left));  // frames 0 and 1: the same
        for (int i = 0; i < kWidePairs; ++i) {
            sum[i] = _mm256_add_pd(sum[i], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)), g));
        }
    } else {
        const float* g = &gain.out[0].left;
        for (int i = 0; i < kWidePairs; ++i) {
            sum[i] = _mm256_add_pd(sum[i], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)),
                                                         _mm256_cvtps_pd(_mm_loadu_ps(g + 4 * i))));
        }
    }
}

// The plain loop's sums, two frames to a register. The product of two floats
// is exact in double, and each lane adds its products in the plain loop's
// order, so the bits are the plain loop's.
//
// A bus mostly carries silent channels: a send whose signal is +0 throughout
// and whose gain is a Constant of +0 or a positive finite value adds +0 to
// every sum, and s + (+0) is s for every sum s that can occur, so such a send
// is passed by. (A sum starts at +0; only downward rounding ever makes one
// -0, by cancellation or from a -0 product, and there -0 + (+0) is -0. In the
// other directions -0 + (+0) would be +0, but +0 + (-0) and x + (-x) are +0
// there too, so no sum is -0.) A negative, infinite or NaN gain would make
// the product -0 or NaN, and such a send is summed as usual. Only the sends
// in quietSends are looked at: a look costs about what a playing send saves.
__attribute__((target("avx2"))) void mixBlockWide(Node& node, uint32_t quietSends) {
    constexpr uint32_t kInfinityBits = 0x7F800000u;  // the bits of +inf: below it, +0 and the positive finite floats
    constexpr uint32_t kEverySend = (1u << kMixerSends) - 1;
    // The looks and the loop over the sends left pay only where most sends
    // are sleeping gates; otherwise every send is summed.
    constexpr int kFewestQuietSends = 12;
    if (std::popcount(quietSends & kEverySend) < kFewestQuietSends) quietSends = 0;
    uint32_t summed = kEverySend;  // bit k: send k is summed
    for (uint32_t m = quietSends & kEverySend; m != 0; m &= m - 1) {
        const int k = std::countr_zero(m);
        const Node& gain = *node.inputs[MixerInFirstGain + k];
        if (allPositiveZeros(&inputFrames(node, MixerInFirstSignal + k)->left) && gain.process == processConstant &&
            std::bit_cast<uint32_t>(gain.out[0].left) < kInfinityBits &&
            std::bit_cast<uint32_t>(gain.out[0].right) < kInfinityBits) {
            summed &= ~(1u << k);
        }
    }
    if (summed == 0) {
        for (Frame& f : node.out) f = {0.0f, 0.0f};  // the sums of +0 alone
        return;
    }
    __m256d sum[kWidePairs];
    // Unrolled, so that the sums stay in registers instead of being cleared
    // in memory as a block.
#pragma GCC unroll 8
    for (__m256d& frames : sum) frames = _mm256_setzero_pd();
    if (summed == kEverySend) {
        for (int k = 0; k < kMixerSends; ++k) addSendWide(sum, node, k);
    } else {
        do {
            addSendWide(sum, node, std::countr_zero(summed));
            summed &= summed - 1;
        } while (summed != 0);
    }
    for (int i = 0; i < kWidePairs; ++i) _mm_storeu_ps(&node.out[2 * i].left, _mm256_cvtpd_ps(sum[i]));
}
#else
void mixBlockWide(Node& node, uint32_t) { mixBlockPlain(node); }
#endif

// The gates of the mixers being rendered: a mixer pulled while another one
// pulls its inputs takes the next batch, and one nested deeper still renders
// its gates whole.
GateBatch gGateBatches[2];
int gGateBatchesInUse = 0;

}  // namespace

void processMixer(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    // The inputs that are sleeping gates: their blocks are the likeliest to be
    // silent, and only their sends are looked at for silence.
    uint32_t quietInputs = 0;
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
            } else if (input.state.u[GateAwake] == 0) {
                quietInputs |= 1u << k;  // asleep: it returns at once, holding its last block
            } else if (clock > input.lastBlock) {
                renderGateLater(input, clock, gates);  // (a gate rendered would return at once)
            }
        }
        followGates(gates);
        --gGateBatchesInUse;
    }
    if (gWideVectors) {
        mixBlockWide(node, quietInputs >> MixerInFirstSignal);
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
    scaleChannels(node.out, inputFrames(node, PanInSignal), {node.state.f[GainLeft], node.state.f[GainRight]});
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
