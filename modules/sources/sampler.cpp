// The Sampler source: plays one slot of the sample bank at a speed that follows
// the current voice's key, forward or backward once, or looped (forward or back
// and forth). No interpolation: each frame is the stored frame at the integer
// part of the play position.
#include "modules/sources/sampler.h"

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "player/sample_bank.h"

namespace velmora {

namespace {

enum : int {
    Position = 0,   // play position in frames (float)
    Rate = 1,       // frames per output frame (float), recomputed every block
    Direction = 2,  // +1.0 or -1.0 (float); 0.0 until playback starts
    LoopArmed = 3,  // frames at or past the loop start since it was first reached (integer)
};

enum : int { Flags = 0, Coarse = 1, Fine = 2, LoopStart = 3, LoopEnd = 4, Amplitude = 5 };

constexpr uint32_t kSlotMask = 0x3f;
constexpr uint32_t kAlternateBit = 0x40;  // backward, or back and forth with the loop bit
constexpr uint32_t kLoopBit = 0x80;
constexpr double kSemitonesPerUnit = 128.0;  // coarse pitch and keyValue are key / 128
constexpr double kUnityKey = 69.0;  // key + coarse + fine = 69 plays at the stored speed
constexpr double kSampleScale = 0.000030517578125;  // 1 / 32,768: full scale of a 16-bit frame

}  // namespace

void processSampler(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pullAll(node, clock);

    const uint32_t flags = inputFlags(node, Flags);
    const SampleSlot* slot = gSampleBank[flags & kSlotMask];
    // No sample: the block keeps what it held and the position stays put. An
    // empty slot is treated the same way, so there is never a frame to index
    // outside of.
    if (slot == nullptr || slot->frameCount <= 0) return;
    const int32_t frameCount = slot->frameCount;
    const int16_t* frames = slot->frames;
    const bool loop = (flags & kLoopBit) != 0;
    const bool alternate = (flags & kAlternateBit) != 0;

    StateWords& s = node.state;
    const double key = kSemitonesPerUnit *
                           (static_cast<double>(inputValue(node, Coarse)) + gEngine.currentVoice->keyValue) +
                       inputValue(node, Fine) - kUnityKey;
    s.f[Rate] = static_cast<float>(mathExp2(key * kOneTwelfthBelow));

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
    const Frame* loopStart = inputFrames(node, LoopStart);
    const Frame* loopEnd = inputFrames(node, LoopEnd);
    const Frame* amplitude = inputFrames(node, Amplitude);
    const double length = frameCount;

    for (int i = 0; i < kBlockFrames; ++i) {
        int32_t n = floorToInt(position);
        if (loop) {
            const int32_t start = floorToInt(loopStart[i].left * length);
            const int32_t end = floorToInt(loopEnd[i].left * length);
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
        }
        // The frame played is the one at the position before this frame's advance.
        position = static_cast<float>(position + static_cast<double>(rate) * direction);
        if (n < 0) n = 0;
        if (n >= frameCount) n = frameCount - 1;
        const float x = static_cast<float>(frames[n] * kSampleScale * amplitude[i].left);
        node.out[i] = {x, x};
    }

    s.f[Position] = position;
    s.f[Direction] = direction;
    s.u[LoopArmed] = armed;
}

}  // namespace velmora
