// The general-purpose second-order filter: six cookbook responses, up to four
// identical stages in cascade, on the left channel or on both.
#include "modules/processors/biquad.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/frame_pair.h"
#include "engine/memo.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"

namespace velmora {

namespace {

// Coefficients and working values of the block; word 0 is unused.
enum : int {
    SinW = 1,
    CosW = 2,
    Alpha = 3,
    A2 = 4,  // 1 - alpha
    A1 = 5,  // -2 cos w
    RawB2 = 6,
    RawB1 = 7,
    RawB0 = 8,
    NormB0 = 9,
    NormB1 = 10,
    NormB2 = 11,
    NormA1 = 12,
    NormA2 = 13,
    StageMemory = 14,  // stage s: left y1 y2 x1 x2 at 14 + 8s, right at 18 + 8s
};

enum : int { MemY1 = 0, MemY2 = 1, MemX1 = 2, MemX2 = 3 };
constexpr int kStageWords = 8;
constexpr int kRightMemoryOffset = 4;


constexpr double kPi = 3.141592653589793;
// Ten octaves of control range on the exponential scale.
constexpr double kOctavesPerUnit = 10.0;
// Lowest linear frequency: 1/1024 of half the sample rate (about 21.5 Hz).
constexpr double kMinLinearFrequency = 0.0009765625;
// Highest frequency, as a fraction of half the sample rate (about 21,998 Hz).
constexpr double kMaxFrequency = 0.99765f;

// The block's coefficients at working precision.
struct Coefficients {
    double b0, b1, b2, a1, a2;
};

// One stage's memory (y1 y2 x1 x2) for the block, in doubles that hold the
// stored floats exactly: a scalar for one channel, a pair for two.
template <class Value>
struct StageHistory {
    Value y1, y2, x1, x2;
};

inline double roundToFloat(double v) { return static_cast<float>(v); }
inline FramePair roundToFloat(FramePair v) { return roundToFloats(v); }

// One direct-form-I stage; returns y + 1e-20 at working precision, which the
// next stage takes as its input.
template <class Value>
inline Value runStage(Value x, StageHistory<Value>& m, const Coefficients& c) {
    const Value y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
    m.x2 = m.x1;
    m.x1 = roundToFloat(x + kDenormalGuard);
    m.y2 = m.y1;
    m.y1 = roundToFloat(y + kDenormalGuard);
    return y + kDenormalGuard;
}

// The 16-frame loop for a fixed cascade length, with every stage's memory in
// locals. In stereo both channels run as the two lanes of a pair.
template <int Stages, bool Stereo>
void renderStages(const Frame* in, Frame* out, float* memoryWords, const Coefficients& c) {
    if constexpr (Stereo) {
        StageHistory<FramePair> history[Stages];
        for (int stage = 0; stage < Stages; ++stage) {
            const float* l = memoryWords + kStageWords * stage;
            const float* r = l + kRightMemoryOffset;
            history[stage] = {FramePair{l[MemY1], r[MemY1]}, FramePair{l[MemY2], r[MemY2]},
                              FramePair{l[MemX1], r[MemX1]}, FramePair{l[MemX2], r[MemX2]}};
        }
        for (int i = 0; i < kBlockFrames; ++i) {
            FramePair x = loadFrame(in[i]);
            for (int stage = 0; stage < Stages; ++stage) x = runStage(x, history[stage], c);
            storeFrame(out[i], x);
        }
        for (int stage = 0; stage < Stages; ++stage) {
            float* l = memoryWords + kStageWords * stage;
            float* r = l + kRightMemoryOffset;
            const StageHistory<FramePair>& h = history[stage];
            l[MemY1] = static_cast<float>(h.y1[0]), r[MemY1] = static_cast<float>(h.y1[1]);
            l[MemY2] = static_cast<float>(h.y2[0]), r[MemY2] = static_cast<float>(h.y2[1]);
            l[MemX1] = static_cast<float>(h.x1[0]), r[MemX1] = static_cast<float>(h.x1[1]);
            l[MemX2] = static_cast<float>(h.x2[0]), r[MemX2] = static_cast<float>(h.x2[1]);
        }
    } else {
        StageHistory<double> history[Stages];
        for (int stage = 0; stage < Stages; ++stage) {
            const float* w = memoryWords + kStageWords * stage;
            history[stage] = {w[MemY1], w[MemY2], w[MemX1], w[MemX2]};
        }
        for (int i = 0; i < kBlockFrames; ++i) {
            double x = in[i].left;
            for (int stage = 0; stage < Stages; ++stage) x = runStage(x, history[stage], c);
            out[i].left = static_cast<float>(x);
            out[i].right = out[i].left;
        }
        for (int stage = 0; stage < Stages; ++stage) {
            float* w = memoryWords + kStageWords * stage;
            const StageHistory<double>& h = history[stage];
            w[MemY1] = static_cast<float>(h.y1), w[MemY2] = static_cast<float>(h.y2);
            w[MemX1] = static_cast<float>(h.x1), w[MemX2] = static_cast<float>(h.x2);
        }
    }
}

template <int Stages>
void renderStages(bool stereo, const Frame* in, Frame* out, float* memoryWords, const Coefficients& c) {
    if (stereo) {
        renderStages<Stages, true>(in, out, memoryWords, c);
    } else {
        renderStages<Stages, false>(in, out, memoryWords, c);
    }
}

FunctionMemo<4> gResonanceMemo;

// Coefficients of the block; each step reads back the words the previous
// steps stored, and kinds without a response keep the stored b0, b1, b2.
void updateCoefficients(StateWords& s, uint32_t kind, bool exponential, double f, double q) {
    double frequency;
    if (exponential) {
        frequency = 1.0 / mathExp2(kOctavesPerUnit * (1.0 - f));
    } else {
        frequency = f;
        if (frequency < kMinLinearFrequency) frequency = kMinLinearFrequency;
    }
    if (frequency > kMaxFrequency) frequency = kMaxFrequency;

    double sine, cosine;
    mathSinCos(kPi * frequency, sine, cosine);
    s.f[SinW] = static_cast<float>(sine);
    s.f[CosW] = static_cast<float>(cosine);
    const double sinW = s.f[SinW];
    const double cosW = s.f[CosW];

    // The resonance moves far less often than the cutoff.
    const double resonance = gResonanceMemo(kOctavesPerUnit * q, mathExp2);
    s.f[Alpha] = static_cast<float>(sinW / (2.0 * resonance));
    const double alpha = s.f[Alpha];
    const double a0 = 1.0 + alpha;
    s.f[A2] = static_cast<float>(1.0 - alpha);
    s.f[A1] = static_cast<float>(-2.0 * cosW);

    switch (kind) {
        case LowPass:
            s.f[RawB0] = static_cast<float>((1.0 - cosW) * 0.5);
            s.f[RawB1] = static_cast<float>(1.0 - cosW);
            s.f[RawB2] = static_cast<float>((1.0 - cosW) * 0.5);
            break;
        case HighPass:
            s.f[RawB0] = static_cast<float>((1.0 + cosW) * 0.5);
            s.f[RawB1] = static_cast<float>(-(1.0 + cosW));
            s.f[RawB2] = static_cast<float>((1.0 + cosW) * 0.5);
            break;
        case BandPassPeakQ:
            s.f[RawB0] = static_cast<float>(sinW * 0.5);
            s.f[RawB1] = 0.0f;
            s.f[RawB2] = static_cast<float>(-sinW * 0.5);
            break;
        case BandPassUnity:
            s.f[RawB0] = static_cast<float>(alpha);
            s.f[RawB1] = 0.0f;
            s.f[RawB2] = static_cast<float>(-alpha);
            break;
        case Notch:
            s.f[RawB0] = 1.0f;
            s.f[RawB1] = static_cast<float>(-2.0 * cosW);
            s.f[RawB2] = 1.0f;
            break;
        case AllPass:
            s.f[RawB0] = static_cast<float>(1.0 - alpha);
            s.f[RawB1] = static_cast<float>(-2.0 * cosW);
            s.f[RawB2] = static_cast<float>(1.0 + alpha);
            break;
        default:
            break;  // no response: the previous b coefficients stay
    }

    const double g = 1.0 / a0;
    s.f[NormB0] = static_cast<float>(s.f[RawB0] * g);
    s.f[NormB1] = static_cast<float>(s.f[RawB1] * g);
    s.f[NormB2] = static_cast<float>(s.f[RawB2] * g);
    s.f[NormA1] = static_cast<float>(s.f[A1] * g);
    s.f[NormA2] = static_cast<float>(s.f[A2] * g);
}

// Coefficient sets of recent blocks. Most filters hold their controls still
// and a channel's voices share their settings, so most blocks find their set
// here instead of computing two exponentials, a sine and a cosine. For a kind
// with a response the words are a function of the kind, the scale, the two
// control values and the rounding mode alone, so a set found here is exactly
// the bits the computation would give. Kinds without a response depend on the
// node's previous words and are always computed.
constexpr int kCoefficientWords = NormA2 - SinW + 1;
constexpr int kMemoBits = 9;
constexpr uint32_t kMemoFilled = 0x80000000u;

struct MemoEntry {
    uint32_t mode;  // kind, scale and rounding mode; kMemoFilled once written
    uint32_t frequencyBits;
    uint32_t resonanceBits;
    float words[kCoefficientWords];
};

MemoEntry gCoefficientMemo[1 << kMemoBits];

void findCoefficients(StateWords& s, uint32_t kind, bool exponential, float f, float q) {
    if (kind > AllPass) {
        updateCoefficients(s, kind, exponential, f, q);
        return;
    }
    const uint32_t mode = kMemoFilled | kind | (exponential ? kBiquadExponentialScale : 0u) |
                          (roundingModeKey() << kBiquadCascadeShift);
    const uint32_t frequencyBits = std::bit_cast<uint32_t>(f);
    const uint32_t resonanceBits = std::bit_cast<uint32_t>(q);
    const uint32_t hash = frequencyBits * 0x9E3779B1u ^ resonanceBits * 0x85EBCA77u ^ mode * 0xC2B2AE3Du;
    MemoEntry& entry = gCoefficientMemo[hash >> (32 - kMemoBits)];
    if (entry.mode == mode && entry.frequencyBits == frequencyBits && entry.resonanceBits == resonanceBits) {
        std::memcpy(&s.f[SinW], entry.words, sizeof entry.words);
        return;
    }
    updateCoefficients(s, kind, exponential, f, q);
    entry.mode = mode;
    entry.frequencyBits = frequencyBits;
    entry.resonanceBits = resonanceBits;
    std::memcpy(entry.words, &s.f[SinW], sizeof entry.words);
}

// What a node's block needs once its inputs are rendered: the cascade
// length, the stereo flag and the block's coefficients.
struct BlockSetup {
    int stages;
    bool stereo;
    Coefficients c;
};

BlockSetup setUpBlock(Node& node) {
    const uint32_t flags = inputFlags(node, BiquadInFlags);
    const uint32_t kind = flags & kBiquadKindMask;
    const bool exponential = (flags & kBiquadExponentialScale) != 0;
    const bool stereo = (flags & kBiquadStereo) != 0;
    const int stages = 1 + static_cast<int>(std::min((flags >> kBiquadCascadeShift) & kBiquadCascadeMask, kBiquadMaxExtraStages));

    StateWords& s = node.state;
    findCoefficients(s, kind, exponential, inputValue(node, BiquadInFrequency), inputValue(node, BiquadInQ));
    return {stages, stereo, Coefficients{s.f[NormB0], s.f[NormB1], s.f[NormB2], s.f[NormA1], s.f[NormA2]}};
}

void renderNode(Node& node, const BlockSetup& setup) {
    const Frame* in = inputFrames(node, BiquadInSignal);
    // Only the memories of the stages in use are touched.
    float* memory = &node.state.f[StageMemory];
    switch (setup.stages) {
        case 1: renderStages<1>(setup.stereo, in, node.out, memory, setup.c); break;
        case 2: renderStages<2>(setup.stereo, in, node.out, memory, setup.c); break;
        case 3: renderStages<3>(setup.stereo, in, node.out, memory, setup.c); break;
        default: renderStages<4>(setup.stereo, in, node.out, memory, setup.c); break;
    }
}

// Several filters at once, one channel of one node in each of four lanes:
// each lane does the operations of runStage in its order and rounds as it
// does, so every lane's bits are those of its node rendered alone.
typedef double Lanes __attribute__((vector_size(32)));
typedef float LaneFloats __attribute__((vector_size(16)));
constexpr int kLanes = 4;
constexpr int kMaxStages = 1 + kBiquadMaxExtraStages;

struct LaneBlock {
    alignas(16) float in[kBlockFrames][kLanes];
    alignas(16) float out[kBlockFrames][kLanes];
    Lanes b0, b1, b2, a1, a2;
    Lanes y1[kMaxStages], y2[kMaxStages], x1[kMaxStages], x2[kMaxStages];
};

template <int Stages>
__attribute__((always_inline)) inline void filterLanes(LaneBlock& b) {
    Lanes y1[Stages], y2[Stages], x1[Stages], x2[Stages];
    for (int stage = 0; stage < Stages; ++stage) {
        y1[stage] = b.y1[stage], y2[stage] = b.y2[stage], x1[stage] = b.x1[stage], x2[stage] = b.x2[stage];
    }
    for (int i = 0; i < kBlockFrames; ++i) {
        LaneFloats input;
        std::memcpy(&input, b.in[i], sizeof input);
        Lanes x = __builtin_convertvector(input, Lanes);
        for (int stage = 0; stage < Stages; ++stage) {
            const Lanes y = b.b0 * x + b.b1 * x1[stage] + b.b2 * x2[stage] - b.a1 * y1[stage] - b.a2 * y2[stage];
            x2[stage] = x1[stage];
            // Rounded to floats and back, as the memories are stored.
            x1[stage] = __builtin_convertvector(__builtin_convertvector(x + kDenormalGuard, LaneFloats), Lanes);
            y2[stage] = y1[stage];
            y1[stage] = __builtin_convertvector(__builtin_convertvector(y + kDenormalGuard, LaneFloats), Lanes);
            x = y + kDenormalGuard;
        }
        const LaneFloats output = __builtin_convertvector(x, LaneFloats);
        std::memcpy(b.out[i], &output, sizeof output);
    }
    for (int stage = 0; stage < Stages; ++stage) {
        b.y1[stage] = y1[stage], b.y2[stage] = y2[stage], b.x1[stage] = x1[stage], b.x2[stage] = x2[stage];
    }
}

// The same loop built for AVX2 (one instruction per four lanes) and for the
// baseline (two instructions of two lanes).
template <int Stages>
__attribute__((target("avx2"))) void filterLanesWide(LaneBlock& b) {
    filterLanes<Stages>(b);
}

template <int Stages>
void filterLanesPlain(LaneBlock& b) {
    filterLanes<Stages>(b);
}

void filterLanes(int stages, LaneBlock& b) {
    using Filter = void (*)(LaneBlock&);
    static constexpr Filter kWide[kMaxStages] = {filterLanesWide<1>, filterLanesWide<2>, filterLanesWide<3>,
                                                 filterLanesWide<4>};
    static constexpr Filter kPlain[kMaxStages] = {filterLanesPlain<1>, filterLanesPlain<2>, filterLanesPlain<3>,
                                                  filterLanesPlain<4>};
    (gWideVectors ? kWide : kPlain)[stages - 1](b);
}

// Lane l of a block holds channel `channel` of a node: its input, its
// coefficients and its stages' memories go in, and come back out after.
void loadLane(LaneBlock& b, int lane, const Node& node, int channel, int stages, const Coefficients& c) {
    const Frame* in = inputFrames(node, BiquadInSignal);
    for (int i = 0; i < kBlockFrames; ++i) b.in[i][lane] = channel == 0 ? in[i].left : in[i].right;
    b.b0[lane] = c.b0, b.b1[lane] = c.b1, b.b2[lane] = c.b2, b.a1[lane] = c.a1, b.a2[lane] = c.a2;
    for (int stage = 0; stage < stages; ++stage) {
        const float* w = &node.state.f[StageMemory + kStageWords * stage + kRightMemoryOffset * channel];
        b.y1[stage][lane] = w[MemY1], b.y2[stage][lane] = w[MemY2];
        b.x1[stage][lane] = w[MemX1], b.x2[stage][lane] = w[MemX2];
    }
}

void storeLane(const LaneBlock& b, int lane, Node& node, int channel, int stages, bool stereo) {
    for (int i = 0; i < kBlockFrames; ++i) {
        if (channel == 0) {
            node.out[i].left = b.out[i][lane];
            if (!stereo) node.out[i].right = b.out[i][lane];
        } else {
            node.out[i].right = b.out[i][lane];
        }
    }
    for (int stage = 0; stage < stages; ++stage) {
        float* w = &node.state.f[StageMemory + kStageWords * stage + kRightMemoryOffset * channel];
        w[MemY1] = static_cast<float>(b.y1[stage][lane]), w[MemY2] = static_cast<float>(b.y2[stage][lane]);
        w[MemX1] = static_cast<float>(b.x1[stage][lane]), w[MemX2] = static_cast<float>(b.x2[stage][lane]);
    }
}

// Renders nodes that share a cascade length and the stereo flag, four
// channels at a time. A lone channel left over costs less on its own.
void renderLaneGroup(Node* const* nodes, const BlockSetup* setups, int count) {
    const int stages = setups[0].stages;
    const bool stereo = setups[0].stereo;
    const int channels = stereo ? 2 : 1;
    const int perBlock = kLanes / channels;
    for (int first = 0; first < count; first += perBlock) {
        const int n = std::min(perBlock, count - first);
        if (n == 1 && !stereo) {
            renderNode(*nodes[first], setups[first]);
            continue;
        }
        LaneBlock b{};
        for (int k = 0; k < n; ++k)
            for (int ch = 0; ch < channels; ++ch)
                loadLane(b, k * channels + ch, *nodes[first + k], ch, stages, setups[first + k].c);
        filterLanes(stages, b);
        for (int k = 0; k < n; ++k)
            for (int ch = 0; ch < channels; ++ch) storeLane(b, k * channels + ch, *nodes[first + k], ch, stages, stereo);
    }
}

}  // namespace

void processBiquad(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < BiquadInputCount; ++k) pull(node, k, clock);
    renderNode(node, setUpBlock(node));
}

void processBiquadGroup(Node* const* nodes, int count, int32_t clock) {
    constexpr int kKeys = 2 * kMaxStages;  // by cascade length and the stereo flag
    Node* grouped[kKeys][kMaxBiquadGroup];
    BlockSetup setups[kKeys][kMaxBiquadGroup];
    int sizes[kKeys] = {};
    for (int k = 0; k < count; ++k) {
        Node& node = *nodes[k];
        if (!beginBlock(node, clock)) continue;
        const BlockSetup setup = setUpBlock(node);
        const int key = 2 * (setup.stages - 1) + (setup.stereo ? 1 : 0);
        grouped[key][sizes[key]] = &node;
        setups[key][sizes[key]++] = setup;
    }
    for (int key = 0; key < kKeys; ++key)
        if (sizes[key] > 0) renderLaneGroup(grouped[key], setups[key], sizes[key]);
}

}  // namespace velmora
