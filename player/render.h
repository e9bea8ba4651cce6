// The render loop: the whole piece, block by block, into one 16-bit stereo
// buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "player/startup.h"

namespace velmora {

constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kOutputFrames = 13891500;  // exactly 315 s
constexpr uint32_t kRenderBlockCount = 868218;  // the last 12 frames stay silent

// Renders and stores n frames of the root's output at the engine's
// frameInBlock, rounding downward for the whole call.
void renderFrames(int16_t* out, int n);

// One output sample: clamp to [-1, 1] (NaN counts as 1), scale by 32767, floor.
int16_t toOutputSample(float value);

// Progress shared with a reader on another thread (the audio device): the
// number of frames from the buffer's start that are complete, published with
// release order after each block. Null when nobody reads it.
struct RenderProgress {
    std::atomic<uint32_t> framesDone{0};
    // Test-only: sleep this many microseconds after every block, to make the
    // renderer slower than real time.
    uint32_t slowdownMicrosPerBlock = 0;
};

// Renders blockCount blocks into out (stereo interleaved), dispatching each
// block's events first. renderThreadMain is this with kRenderBlockCount.
void renderBlocks(Player& player, int16_t* out, uint32_t blockCount, RenderProgress* progress);
int renderThreadMain(Player& player, int16_t* outputBuffer, RenderProgress* progress);

}  // namespace velmora
