// `render`'s output: a span of a piece, with channels soloed or muted, to a
// 16-bit WAV of the mix and/or a folder of stems, all in one pass.
#pragma once

#include <string>

#include "player/span_render.h"
#include "tools/piece_inputs.h"

namespace velmora::tool {

struct RenderFiles {
    std::string output;    // 16-bit stereo WAV of the mix; empty for none
    std::string stemsDir;  // folder of the stems; empty for none
    bool showProgress = false;  // a progress line on stderr
};

// The stem of a channel: "ch04-bass.wav", or "ch04.wav" when it has no name.
std::string stemFileName(int channel, const ChannelNames& names);
constexpr const char* kMasterStem = "master.wav";

// Renders plan's span (its audible channels; its taps are chosen here) into
// the files. Stems are 32-bit float stereo WAVs written as the render goes:
// one per audible channel that plays notes, taken at the channel's gate, and
// the master (the root's output before it becomes 16-bit). Every file is
// written under a temporary name and renamed once complete, so a failure
// leaves nothing under the requested names. The stems folder is created when
// missing.
bool renderToFiles(const PieceInput& piece, const SpanPlan& plan, const RenderFiles& files, std::string& error);

}  // namespace velmora::tool
