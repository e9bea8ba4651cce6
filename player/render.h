// The render loop: the whole piece, block by block, into one 16-bit stereo
// buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/rounding.h"
#include "player/startup.h"

namespace velmora {

constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kOutputFrames = 13891500;  // exactly 315 s
constexpr uint32_t kRenderBlockCount = 868218;  // the last 12 frames stay silent

// Renders and stores n frames of the root's output at the engine's
// frameInBlock, rounding downward for the whole call.
void renderFrames(int16_t* out, int n);
// The same for a caller that already rounds downward.
void renderFramesRoundingDown(int16_t* out, int n);

// A run of blocks from the sequencer's clock into out (2 * kBlockFrames
// samples a block): the first block's events are dispatched in the thread's
// own rounding, then that block and the ones after it render under one
// downward guard, until limit blocks are done or the next block has events.
// afterBlock(r) runs inside the guard after the run's block r. Returns the
// blocks rendered.
template <class AfterBlock>
uint32_t renderRun(Sequencer& sequencer, int16_t* out, uint32_t limit, AfterBlock&& afterBlock) {
    dispatchBlock(sequencer);
    DownwardRounding rounding;
    uint32_t r = 0;
    while (true) {
        renderFramesRoundingDown(out + 2 * kBlockFrames * r, kBlockFrames);
        afterBlock(r);
        if (++r == limit || blockHasEvents(sequencer)) return r;
        dispatchBlock(sequencer);  // nothing to hand out: no arithmetic
    }
}

// One output sample: clamp to [-1, 1] (NaN counts as 1), scale by 32767, floor.
int16_t toOutputSample(float value);
// toOutputSample of count floats (a block's frames read as left, right, ...),
// several to an instruction where the processor allows; the same bits in
// every rounding direction.
void toOutputSamples(const float* values, int16_t* out, int count);

// Progress shared with a reader on another thread (the audio device): the
// number of frames from the buffer's start that are complete, published with
// release order after each block. Null when nobody reads it.
struct RenderProgress {
    std::atomic<uint32_t> framesDone{0};
    // Test-only: sleep this many microseconds after every block, to make the
    // renderer slower than real time.
    uint32_t slowdownMicrosPerBlock = 0;
};

// Renders blockCount whole blocks into out (stereo interleaved), dispatching
// each block's events first; out holds blockCount * 16 frames.
// renderThreadMain is this with kRenderBlockCount into the whole piece's
// buffer.
void renderBlocks(Player& player, int16_t* out, uint32_t blockCount, RenderProgress* progress);
int renderThreadMain(Player& player, int16_t* outputBuffer, RenderProgress* progress);
static_assert(uint64_t{kRenderBlockCount} * kBlockFrames <= kOutputFrames, "the render thread's blocks must fit the piece's buffer");

// Frames [first, end) of the piece, from a player fresh from startPlayer,
// into out, which holds exactly end - first frames (player/span_render's
// routine with every channel heard). The piece only advances
// in whole blocks, so every block goes through a block-sized scratch buffer
// and only its frames inside the span are copied out: a span that starts or
// ends inside a block writes nothing outside out. The blocks run from the
// piece's start up to the one holding frame end - 1 (never past
// kRenderBlockCount); frames after the last rendered block are silence.
// afterBlock, when set, is called after every block with the blocks done and
// the blocks the span needs.
using SpanProgress = void (*)(void* context, uint32_t blocksDone, uint32_t blocksNeeded);
void renderSpan(Player& player, uint32_t first, uint32_t end, int16_t* out, SpanProgress afterBlock = nullptr,
                void* context = nullptr);
// The blocks renderSpan runs for a span ending at frame end.
uint32_t blocksForFrames(uint32_t end);

}  // namespace velmora
