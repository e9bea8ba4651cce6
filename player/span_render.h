// Rendering a span of a piece with channels silenced and gate outputs tapped:
// the routine behind ranges, solo and mute, and stems (and the plain span
// render of player/render.h). The render always runs
// from frame 0, so the state at the span's start is exactly that of the full
// render; only the span's frames reach the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/node.h"
#include "player/render.h"
#include "player/startup.h"

namespace velmora {

constexpr uint16_t kAllChannels = 0xFFFF;

struct SpanPlan {
    uint32_t begin = 0;            // first frame passed to the sink
    uint32_t end = kOutputFrames;  // one past the last, at most kOutputFrames
    // Channels whose gate output is heard (bit n for channel n). The others
    // have their gate's block zeroed after the gate renders.
    uint16_t audible = kAllChannels;
    // Channels whose gate outputs the sink receives.
    uint16_t tapped = 0;
};

// One block's share of the span: `count` frames from output frame `first`.
// master is the root's output, output the 16-bit samples the player would
// write (interleaved), gates[n] channel n's gate output for tapped channels
// (null for the others). Past the last rendered block (the piece's final 12
// frames) every value is zero.
struct SpanBlock {
    uint32_t first = 0;
    uint32_t count = 0;
    const Frame* master = nullptr;
    const int16_t* output = nullptr;
    const Frame* gates[kChannels] = {};
};

// Returns false to stop the render (renderSpan then returns false, leaving
// the message to the sink).
using SpanSink = std::function<bool(const SpanBlock&)>;
// Told after every block the blocks rendered so far and the blocks the span
// needs; false stops the render.
using SpanBlockProgress = std::function<bool(uint32_t blocksDone, uint32_t blocksNeeded)>;

// Renders the piece on a started player (startPlayer) from its first block.
// False when the plan is not a range inside the piece (with a message) or
// when the sink or the progress callback stops it.
bool renderSpan(Player& player, const SpanPlan& plan, const SpanSink& sink, std::string& error,
                const SpanBlockProgress& progress = {});
// The same from the piece's data: starts a player of its own.
bool renderSpan(const PieceData& piece, const SpanPlan& plan, const SpanSink& sink, std::string& error,
                const SpanBlockProgress& progress = {});

}  // namespace velmora
