// The Sampler source: plays one slot of the sample bank at a speed that follows
// the current voice's key, forward or backward once, or looped (forward or back
// and forth). No interpolation: each frame is the stored frame at the integer
// part of the play position.
#include "modules/sources/sampler.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

enum : int {
    Position = 0,   // play position in frames (float)
    Rate = 1,       // frames per output frame (float), recomputed when its key moves
    Direction = 2,  // +1.0 or -1.0 (float); 0.0 until playback starts
    LoopArmed = 3,  // frames at or past the loop start since it was first reached (integer)
    RateKeyLow = 4,   // the bits of the key the rate was last computed from (two words)
    RateKeyHigh = 5,
    RateKept = 6,     // 1 when the rate was computed under downward rounding, so kept; else 0
};

constexpr double kSemitonesPerUnit = 128.0;  // coarse pitch and keyValue are key / 128
constexpr double kUnityKey = 69.0;  // key + coarse + fine = 69 plays at the stored speed
constexpr double kPrefetchFrames = 16.0;  // one block on at the current speed
constexpr float kSampleScaleF = 0.000030517578125f;  // 1 / 32,768: full scale of a 16-bit frame

}  // namespace

SampleSlot* gSampleBank[kSampleSlots];

void processSampler(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);

    const uint32_t flags = inputFlags(node, SamplerInFlags);
    const SampleSlot* slot = gSampleBank[flags & kSamplerSlotMask];
    // No sample: the block keeps what it held and the position stays put. An
    // empty slot is treated the same way, so there is never a frame to index
    // outside of.
    if (slot == nullptr || slot->frameCount <= 0) return;
    const int32_t frameCount = slot->frameCount;
    const int16_t* frames = slot->frames;
    const bool loop = (flags & kSamplerLoop) != 0;
    const bool alternate = (flags & kSamplerAlternate) != 0;

    StateWords& s = node.state;
    const double key = kSemitonesPerUnit *
                           (static_cast<double>(inputValue(node, SamplerInCoarse)) + gEngine.currentVoice->keyValue) +
                       inputValue(node, SamplerInFine) - kUnityKey;
    // The rate is a function of the key's bits and the rounding direction
    // alone, and the key rarely moves within a note: under downward rounding
    // (every render) it is recomputed only when the key moves.
    const uint64_t keyBits = std::bit_cast<uint64_t>(key);
    const uint32_t kept = roundingIsDownward() ? 1u : 0u;  // other directions always recompute
    if (kept == 0 || s.u[RateKept] == 0 || s.u[RateKeyLow] != static_cast<uint32_t>(keyBits) ||
        s.u[RateKeyHigh] != static_cast<uint32_t>(keyBits >> 32)) {
        s.f[Rate] = static_cast<float>(mathExp2(key * kOneTwelfthBelow));
        s.u[RateKeyLow] = static_cast<uint32_t>(keyBits);
        s.u[RateKeyHigh] = static_cast<uint32_t>(keyBits >> 32);
        s.u[RateKept] = kept;
    }

    if (s.f[Direction] == 0.0f) {
        s.f[Direction] = 1.0f;
        if (!loop && alternate) {
            s.f[Position] = static_cast<float>(frameCount);
            s.f[Direction] = -1.0f;
        }
    }

    float position = s.f[Position];
    const float rate = s.f[Rate];
    float direction = s.f[Direction];
    uint32_t armed = s.u[LoopArmed];
    const Frame* loopStart = inputFrames(node, SamplerInLoopStart);
    const Frame* loopEnd = inputFrames(node, SamplerInLoopEnd);
    const Frame* amplitude = inputFrames(node, SamplerInAmplitude);
    const double length = frameCount;

    // The advance is a float plus a float (the rate times +-1, exact), done in
    // double and rounded to a float: exactly the float addition. The played
    // frame times 2^-15 times the amplitude is exact in double (16 + 24
    // significant bits), so its rounding to a float is one float product.
    const float step = rate * direction;

    // The block as a plain run: the direction kept, no loop jump, every frame
    // inside the slot. The positions then move one way (a rounded advance
    // never passes back over the float it started from), so the frames
    // played all lie between the first and the last one, and checking those
    // two shows whether the frame loop below would leave the run anywhere.
    float positions[kBlockFrames];
    float next = position;
    for (int i = 0; i < kBlockFrames; ++i) {
        positions[i] = next;
        next += step;
    }
    // Both ends in [0, frameCount) (the float count rounds down, if at all).
    const float count = static_cast<float>(frameCount);
    const float first = positions[0];
    const float last = positions[kBlockFrames - 1];
    bool plain = first >= 0.0f && last >= 0.0f && first < count && last < count;
    bool fixedLoop = false;
    int32_t fixedStart = 0;
    int32_t fixedEnd = 0;
    if (loop) {
        // A Constant's sixteen frames are all the same, so are its loop points.
        fixedLoop = node.inputs[SamplerInLoopStart]->process == processConstant &&
                    node.inputs[SamplerInLoopEnd]->process == processConstant;
        fixedStart = floorToInt(loopStart[0].left * length);
        fixedEnd = floorToInt(loopEnd[0].left * length);
        if (plain) {
            // Not yet at the loop start: nothing arms. Inside the loop: each
            // frame counts one more armed frame (without wrapping to 0) and
            // none reaches the end (forward loop) or leaves the loop (back and
            // forth).
            const int32_t low = std::min(floorToInt(first), floorToInt(last));
            const int32_t high = std::max(floorToInt(first), floorToInt(last));
            const bool beforeLoop = fixedLoop && armed == 0 && high < fixedStart;
            const bool insideLoop = fixedLoop && low >= fixedStart && armed <= UINT32_MAX - kBlockFrames &&
                                    (alternate ? high <= fixedEnd : high < fixedEnd);
            plain = beforeLoop || insideLoop;
            if (insideLoop) armed += kBlockFrames;
        }
    }
    // A one-shot sample played out (every position at or past its end, below
    // 2^31, where the floor is a whole number) or not yet reached backward
    // (every position below 0, where the floor, or the conversion's NaN value,
    // is negative) reads one clamped frame all block.
    const bool pastEnd = first >= length && last >= length && first < 2147483648.0 && last < 2147483648.0;
    const bool beforeStart = first < 0.0f && last < 0.0f;
    if (plain) {
        for (int i = 0; i < kBlockFrames; ++i) {
            // The position lies in [0, frameCount) here, where truncation is
            // the floor and needs no range check.
            const float x = static_cast<float>(frames[static_cast<int32_t>(positions[i])]) * kSampleScaleF *
                            amplitude[i].left;
            node.out[i] = {x, x};
        }
        position = next;
    } else if (!loop && (pastEnd || beforeStart)) {
        const float held = static_cast<float>(frames[pastEnd ? frameCount - 1 : 0]) * kSampleScaleF;
        for (int i = 0; i < kBlockFrames; ++i) {
            const float x = held * amplitude[i].left;
            node.out[i] = {x, x};
        }
        position = next;
    } else if (!loop) {
        for (int i = 0; i < kBlockFrames; ++i) {
            int32_t n = floorToInt(position);
            position += step;
            if (n < 0) n = 0;
            if (n >= frameCount) n = frameCount - 1;
            const float x = static_cast<float>(frames[n]) * kSampleScaleF * amplitude[i].left;
            node.out[i] = {x, x};
        }
    } else {
        for (int i = 0; i < kBlockFrames; ++i) {
            int32_t n = floorToInt(position);
            const int32_t start = fixedLoop ? fixedStart : floorToInt(loopStart[i].left * length);
            const int32_t end = fixedLoop ? fixedEnd : floorToInt(loopEnd[i].left * length);
            if (n >= start) ++armed;
            if (armed != 0) {
                if (!alternate) {
                    // Forward loop: the jump drops the fractional part of the position.
                    if (n >= end) {
                        n = start;
                        position = static_cast<float>(start);
                    }
                } else if (n > end || n < start) {
                    direction = -direction;
                }
            }
            // The frame played is the one at the position before this frame's advance.
            position += rate * direction;
            if (n < 0) n = 0;
            if (n >= frameCount) n = frameCount - 1;
            const float x = static_cast<float>(frames[n]) * kSampleScaleF * amplitude[i].left;
            node.out[i] = {x, x};
        }
    }

    // The sample data is read once, in order, and usually long gone from the
    // cache by the next block: ask for next block's frames now. (A hint only,
    // clamped to the slot; it changes no value.)
    int32_t ahead = floorToInt(position + kPrefetchFrames * rate * direction);
    if (ahead < 0) ahead = 0;
    if (ahead >= frameCount) ahead = frameCount - 1;
    __builtin_prefetch(frames + ahead);

    s.f[Position] = position;
    s.f[Direction] = direction;
    s.u[LoopArmed] = armed;
}

}  // namespace velmora
