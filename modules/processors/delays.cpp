// Delay lines: the tuned delay (integer line plus a first-order all-pass for
// the fraction, tuned loops are built around it in the graph) and the
// feedback echo (interpolated line with damping, stereo and ping-pong).
#include "modules/processors/delays.h"

#include <limits>

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

// Both modules see their private memory as two rings of 131,072 floats,
// left line first. Every position is reduced with the mask, so any delay
// length, however wrong (a NaN or an infinity floors to INT32_MIN, a negative
// or enormous length wraps), reads and writes inside the ring: a length is
// taken modulo the ring size, which leaves every valid length unchanged.
constexpr uint32_t kLineFrames = kDelayLineFrames;
constexpr uint32_t kLineMask = kLineFrames - 1;


// The tuned delay is usually closed into a loop through the graph, which
// costs one block; shortening the line by that block keeps the loop in tune.
constexpr double kLoopCompensationFrames = 16.0;

// The fraction is realised by an all-pass whose delay u stays in [0.5, 1.5),
// where its phase is smoothest, borrowing one frame from the integer line.
constexpr double kAllPassLowestDelay = 0.5;

enum : int {
    // TunedDelay words.
    TdWrite = 0,         // 0, 1: left, right write position
    TdDelay = 2,         // 2, 3: integer delay N
    TdCoefficient = 4,   // 4, 5: all-pass coefficient a
    TdPreviousIn = 6,    // 6, 7: all-pass q1
    TdPreviousOut = 8,   // 8, 9: all-pass y1
    // Echo words.
    EcWrite = 0,         // 0, 1: left, right write position
    EcDelay = 2,         // 2, 3: integer delay N
    EcFraction = 4,      // 4, 5: interpolation fraction r
    EcDamped = 6,        // 6, 7: damping filter state lp
    EcFeedback = 8,      // 8, 9: feedback gain
    EcDamping = 10,      // 10, 11: damping coefficient
    EcWet = 12,          // 12, 13: wet gain
    EcDry = 14,          // 14, 15: dry gain
    EcLineValue = 16,    // 16, 17: value written into the line this frame
};

// The base length in frames: the fixed length from the flags, or the period
// of the voice being rendered. Without a current voice the increment counts
// as 0, which gives an infinite length like any other zero increment.
double baseLength(uint32_t flags) {
    if ((flags & kDelayLengthKindMask) != kDelayNoteSynced) return static_cast<double>(flags >> kDelayLengthShift);
    const Voice* voice = gEngine.currentVoice;
    const double increment = voice != nullptr ? static_cast<double>(voice->increment) : 0.0;
    return 1.0 / increment;
}

float* lineOf(Node& node, int channel) {
    return static_cast<float*>(node.buffer) + static_cast<uint32_t>(channel) * kLineFrames;
}

// Per-block set-up of one tuned-delay line: integer part N and the all-pass
// coefficient for the fraction. The realised delay is N - 1 + u.
void tuneLine(Node& node, int channel, double length, double lengthModifier, bool shorten) {
    double target = length * (1.0 + lengthModifier);
    if (shorten) target = target - kLoopCompensationFrames;
    const int32_t whole = floorToInt(target);
    const double fraction = target - whole;
    double allPassDelay = 1.0 - fraction;
    if (allPassDelay < kAllPassLowestDelay) allPassDelay = allPassDelay + 1.0;
    node.state.i[TdDelay + channel] = whole;
    node.state.f[TdCoefficient + channel] =
        static_cast<float>((1.0 - allPassDelay) / (1.0 + allPassDelay));
}

// One tuned-delay line over the block; channel 0 reads the input's left
// samples, channel 1 its right samples, and the results go to ys.
void runTunedLine(Node& node, int channel, const Frame* input, float* ys) {
    float* line = lineOf(node, channel);
    uint32_t write = node.state.u[TdWrite + channel] & kLineMask;
    // The read sits N - 1 frames behind the write: the all-pass adds the rest.
    const uint32_t readOffset = static_cast<uint32_t>(node.state.i[TdDelay + channel]) - 1u;
    const double a = node.state.f[TdCoefficient + channel];
    float q1 = node.state.f[TdPreviousIn + channel];
    float y1 = node.state.f[TdPreviousOut + channel];
    for (int i = 0; i < kBlockFrames; ++i) {
        const float q = line[(write - readOffset) & kLineMask];
        const float y = static_cast<float>((a * q - a * y1) + q1);
        q1 = q;
        y1 = y;
        line[write] = channel == 0 ? input[i].left : input[i].right;
        write = (write + 1) & kLineMask;
        ys[i] = y;
    }
    node.state.u[TdWrite + channel] = write;
    node.state.f[TdPreviousIn + channel] = q1;
    node.state.f[TdPreviousOut + channel] = y1;
}

// Per-block set-up of one echo channel from the left (0) or right (1)
// values of its controls.
void setUpEchoChannel(Node& node, int channel, double length) {
    auto control = [&](int k) {
        return channel == 0 ? inputValue(node, k) : inputRightValue(node, k);
    };
    const double target = length * (1.0 + static_cast<double>(control(DelayInModulation)));
    const int32_t whole = floorToInt(target);
    node.state.i[EcDelay + channel] = whole;
    node.state.f[EcFraction + channel] = static_cast<float>(target - whole);
    node.state.f[EcFeedback + channel] = control(EchoInFeedback);
    node.state.f[EcWet + channel] = control(EchoInWet);
    node.state.f[EcDry + channel] = control(EchoInDry);
    const double damping = static_cast<double>(control(EchoInDamping)) * control(EchoInDamping);
    node.state.f[EcDamping + channel] = static_cast<float>(damping > 1.0 ? 1.0 : damping);
}

// The loop-invariant words of one echo channel, copied out for the frame loop.
struct EchoChannel {
    const float* line;
    uint32_t delay;
    double fraction;
    double feedback;
    double damping;
    double wet;
    double dry;
    float damped;
    bool highPass;

    EchoChannel(Node& node, int channel, bool highPassFeedback)
        : line(lineOf(node, channel)),
          delay(static_cast<uint32_t>(node.state.i[EcDelay + channel])),
          fraction(node.state.f[EcFraction + channel]),
          feedback(node.state.f[EcFeedback + channel]),
          damping(node.state.f[EcDamping + channel]),
          wet(node.state.f[EcWet + channel]),
          dry(node.state.f[EcDry + channel]),
          damped(node.state.f[EcDamped + channel]),
          highPass(highPassFeedback) {}

    // One frame at write position w: returns the output and leaves the value
    // for the line in lineValue. The wet path takes the unfiltered line output.
    float step(uint32_t write, float x, float& lineValue) {
        const uint32_t newer = (write - delay) & kLineMask;  // written N frames ago
        const uint32_t older = (newer - 1u) & kLineMask;     // written N + 1 frames ago
        const double v = line[newer] + fraction * (static_cast<double>(line[older]) - line[newer]);
        damped = static_cast<float>(damped + (v - damped) * damping);
        const double fed = highPass ? v - damped : static_cast<double>(damped);
        lineValue = static_cast<float>((fed * feedback + x) + kDenormalGuard);
        return static_cast<float>(v * wet + x * dry);
    }
};

// Asks the cache for the cells a block starting at write position nextWrite
// will read and write with the given delay: a long echo reads cells written
// thousands of frames ago, long gone from the nearer caches. A prefetch
// changes no value. Inlined always: a call left out of line is dropped by
// the compiler as having no effect.
[[gnu::always_inline]] inline void prefetchBlock(const float* line, uint32_t nextWrite, uint32_t delay) {
#ifdef __SSE2__
    // The block reads the 17 cells from firstRead on and writes the 16 from
    // nextWrite on: each run lies on at most two 64-byte cache lines, those
    // of its first and its last cell.
    const uint32_t firstRead = nextWrite - delay - 1u;
    _mm_prefetch(reinterpret_cast<const char*>(line + (firstRead & kLineMask)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(line + ((firstRead + kBlockFrames) & kLineMask)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(line + (nextWrite & kLineMask)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(line + ((nextWrite + kBlockFrames - 1u) & kLineMask)), _MM_HINT_T0);
#else
    (void)line;
    (void)nextWrite;
    (void)delay;
#endif
}

#ifdef __SSE2__
// Downward rounding of both lanes to a float's precision by their bits (see
// roundDownToFloat), and a mask of the lanes where that is the float store
// rounded down: |v| from the smallest normal float to the largest float.
// NaN fails both comparisons.
inline FramePair roundDownToFloats(FramePair v, __m128d& inRange) {
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), reinterpret_cast<__m128d>(v));
    inRange = _mm_and_pd(inRange, _mm_and_pd(_mm_cmpge_pd(magnitude, _mm_set1_pd(std::numeric_limits<float>::min())),
                                             _mm_cmple_pd(magnitude, _mm_set1_pd(std::numeric_limits<float>::max()))));
    return reinterpret_cast<FramePair>(roundDownToFloat(reinterpret_cast<__m128d>(v)));
}
#endif

// Whether a block may be rendered twice from the same memory: every cell it
// reads was written before the frame that reads it (in this block or an
// earlier one), so the first try's writes into the line are written again,
// the same way, before a second try reads them. A delay of N reads the cells
// N and N + 1 frames back, which must not wrap round the ring into the
// block's own later cells.
inline bool readsOnlyEarlierCells(uint32_t delay) {
    return delay >= 1u && delay <= kLineFrames - kBlockFrames - 1u;
}

// Both echo channels over the block as the two lanes of a pair: each lane
// reads, rounds and writes exactly as EchoChannel::step does for its channel,
// and within each frame both lines are read before either is written, as in
// the one-channel-at-a-time order.
//
// RoundByBits (downward rounding only) rounds the damping filter's state by
// its bits, which takes less time than the conversion there and back on the
// state's chain, where every frame waits. It is exact while the state stays
// within the normal floats; false, with the memory words as they were, when
// a frame left that range (the out block and the line's cells are written
// all the same, and the caller renders the block again the plain way).
template <bool kPingPong, bool kHighPass, bool RoundByBits = false>
bool runEchoPair(Node& node, const EchoChannel& left, const EchoChannel& right) {
    float* leftLine = lineOf(node, 0);
    float* rightLine = lineOf(node, 1);
    const Frame* input = inputFrames(node, DelayInSignal);
    const uint32_t leftDelay = left.delay;
    const uint32_t rightDelay = right.delay;
    const FramePair fraction{left.fraction, right.fraction};
    const FramePair feedback{left.feedback, right.feedback};
    const FramePair damping{left.damping, right.damping};
    const FramePair wet{left.wet, right.wet};
    const FramePair dry{left.dry, right.dry};
    FramePair damped{left.damped, right.damped};
    FramePair lineValue{node.state.f[EcLineValue], node.state.f[EcLineValue + 1]};
    uint32_t leftWrite = node.state.u[EcWrite] & kLineMask;
    uint32_t rightWrite = node.state.u[EcWrite + 1] & kLineMask;
#ifdef __SSE2__
    __m128d inRange = _mm_castsi128_pd(_mm_set1_epi32(-1));
#endif
    for (int i = 0; i < kBlockFrames; ++i) {
        const uint32_t leftNewer = (leftWrite - leftDelay) & kLineMask;
        const uint32_t rightNewer = (rightWrite - rightDelay) & kLineMask;
        const FramePair newer = loadCells(leftLine + leftNewer, rightLine + rightNewer);
        const FramePair older =
            loadCells(leftLine + ((leftNewer - 1u) & kLineMask), rightLine + ((rightNewer - 1u) & kLineMask));
        const FramePair v = newer + fraction * (older - newer);
#ifdef __SSE2__
        if constexpr (RoundByBits) {
            damped = roundDownToFloats(damped + (v - damped) * damping, inRange);
        } else
#endif
        {
            damped = roundToFloats(damped + (v - damped) * damping);
        }
        const FramePair fed = kHighPass ? v - damped : damped;
        const FramePair x = loadFrame(input[i]);
        // Ping-pong crosses the lines, so every echo changes sides; each
        // line is written at its own position.
        float* const leftValueCell = kPingPong ? rightLine + rightWrite : leftLine + leftWrite;
        float* const rightValueCell = kPingPong ? leftLine + leftWrite : rightLine + rightWrite;
        lineValue = storeCells(leftValueCell, rightValueCell, (fed * feedback + x) + kDenormalGuard);
        storeFrame(node.out[i], v * wet + x * dry);
        leftWrite = (leftWrite + 1) & kLineMask;
        rightWrite = (rightWrite + 1) & kLineMask;
    }
#ifdef __SSE2__
    if (RoundByBits && _mm_movemask_pd(inRange) != 3) return false;
#endif
    node.state.u[EcWrite] = leftWrite;
    node.state.u[EcWrite + 1] = rightWrite;
    node.state.f[EcDamped] = static_cast<float>(damped[0]);
    node.state.f[EcDamped + 1] = static_cast<float>(damped[1]);
    node.state.f[EcLineValue] = static_cast<float>(lineValue[0]);
    node.state.f[EcLineValue + 1] = static_cast<float>(lineValue[1]);
    return true;
}

bool gEchoRoundByBits = true;

#ifdef __SSE2__
// One channel's block as EchoChannel::step renders it, with the damping
// filter's state rounded by its bits as in runEchoPair<..., true>: false,
// with the memory words as they were, when a frame left the normal floats.
bool runEchoByBits(Node& node, const EchoChannel& channel) {
    const Frame* input = inputFrames(node, DelayInSignal);
    float* line = lineOf(node, 0);
    const uint32_t delay = channel.delay;
    const double fraction = channel.fraction;
    const double feedback = channel.feedback;
    const double damping = channel.damping;
    const double wet = channel.wet;
    const double dry = channel.dry;
    double damped = channel.damped;
    float lineValue = node.state.f[EcLineValue];
    uint32_t write = node.state.u[EcWrite] & kLineMask;
    __m128d inRange = _mm_castsi128_pd(_mm_set1_epi32(-1));
    for (int i = 0; i < kBlockFrames; ++i) {
        const uint32_t newer = (write - delay) & kLineMask;
        const uint32_t older = (newer - 1u) & kLineMask;
        const double v = line[newer] + fraction * (static_cast<double>(line[older]) - line[newer]);
        const FramePair rounded = roundDownToFloats(FramePair{damped + (v - damped) * damping, 0.0}, inRange);
        damped = rounded[0];
        const double fed = channel.highPass ? v - damped : damped;
        const double x = input[i].left;
        lineValue = static_cast<float>((fed * feedback + x) + kDenormalGuard);
        line[write] = lineValue;
        const float y = static_cast<float>(v * wet + x * dry);
        node.out[i] = {y, y};
        write = (write + 1) & kLineMask;
    }
    if ((_mm_movemask_pd(inRange) & 1) == 0) return false;
    node.state.u[EcWrite] = write;
    node.state.f[EcDamped] = static_cast<float>(damped);
    node.state.f[EcLineValue] = lineValue;
    return true;
}
#endif

// The pair with the damping filter's state rounded by its bits where that
// can hold (downward rounding, and a block that can be rendered again),
// else, or when a frame left the bits' range, the plain way.
template <bool kPingPong, bool kHighPass>
void renderEchoPair(Node& node, const EchoChannel& left, const EchoChannel& right) {
#ifdef __SSE2__
    if (gEchoRoundByBits && readsOnlyEarlierCells(left.delay & kLineMask) &&
        readsOnlyEarlierCells(right.delay & kLineMask) && roundingIsDownward() &&
        runEchoPair<kPingPong, kHighPass, true>(node, left, right))
        return;
#endif
    runEchoPair<kPingPong, kHighPass>(node, left, right);
}

}  // namespace

void allowEchoRoundingByBits(bool allowed) { gEchoRoundByBits = allowed; }

void processTunedDelay(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    countLineFrames(node.state);
    pullAll(node, clock);
    const uint32_t flags = inputFlags(node, DelayInFlags);
    const bool stereo = (flags & kDelayStereo) != 0;
    const bool shorten = (flags & kDelayMode) != 0;
    const double length = baseLength(flags);

    tuneLine(node, 0, length, inputValue(node, DelayInModulation), shorten);
    if (stereo) tuneLine(node, 1, length, inputRightValue(node, DelayInModulation), shorten);

    const Frame* input = inputFrames(node, DelayInSignal);
    float left[kBlockFrames];
    float right[kBlockFrames];
    runTunedLine(node, 0, input, left);
    if (stereo) runTunedLine(node, 1, input, right);
    const float* rightOut = stereo ? right : left;
    for (int i = 0; i < kBlockFrames; ++i) node.out[i] = {left[i], rightOut[i]};
}

void processEcho(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    countLineFrames(node.state);
    // The cells this block will use if the delays stay as they were, asked
    // for while the inputs render.
    prefetchBlock(lineOf(node, 0), node.state.u[EcWrite], static_cast<uint32_t>(node.state.i[EcDelay]));
    prefetchBlock(lineOf(node, 1), node.state.u[EcWrite + 1], static_cast<uint32_t>(node.state.i[EcDelay + 1]));
    pullAll(node, clock);
    const uint32_t flags = inputFlags(node, DelayInFlags);
    const bool stereo = (flags & kDelayStereo) != 0;
    const bool pingPong = (flags & kDelayMode) != 0;
    const bool highPass = (flags & kDelayHighPass) != 0;
    const double length = baseLength(flags);

    setUpEchoChannel(node, 0, length);
    if (stereo) setUpEchoChannel(node, 1, length);

    EchoChannel left(node, 0, highPass);
    // And the cells of the next block, further ahead.
    prefetchBlock(lineOf(node, 0), (node.state.u[EcWrite] & kLineMask) + kBlockFrames, left.delay);
    if (stereo) {
        const EchoChannel right(node, 1, highPass);
        prefetchBlock(lineOf(node, 1), (node.state.u[EcWrite + 1] & kLineMask) + kBlockFrames, right.delay);
        if (pingPong) {
            if (highPass) renderEchoPair<true, true>(node, left, right);
            else renderEchoPair<true, false>(node, left, right);
        } else {
            if (highPass) renderEchoPair<false, true>(node, left, right);
            else renderEchoPair<false, false>(node, left, right);
        }
        return;
    }

#ifdef __SSE2__
    if (gEchoRoundByBits && readsOnlyEarlierCells(left.delay & kLineMask) && roundingIsDownward() &&
        runEchoByBits(node, left))
        return;
#endif
    const Frame* input = inputFrames(node, DelayInSignal);
    float* leftLine = lineOf(node, 0);
    uint32_t leftWrite = node.state.u[EcWrite] & kLineMask;
    float leftValue = node.state.f[EcLineValue];
    for (int i = 0; i < kBlockFrames; ++i) {
        const float y = left.step(leftWrite, input[i].left, leftValue);
        leftLine[leftWrite] = leftValue;
        leftWrite = (leftWrite + 1) & kLineMask;
        node.out[i] = {y, y};
    }
    node.state.u[EcWrite] = leftWrite;
    node.state.f[EcDamped] = left.damped;
    node.state.f[EcLineValue] = leftValue;
}

}  // namespace velmora
