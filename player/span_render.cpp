// The span render: the plain render loop, in runs of blocks, with silenced
// gates swapped in before it starts and the span's blocks handed out after
// each run.
#include "player/span_render.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "sequencer/sequencer.h"
#include "voices/voice_modules.h"

namespace velmora {

namespace {

constexpr uint32_t kRenderedFrames = kRenderBlockCount * kBlockFrames;
// Blocks rendered under one downward guard before they are handed out.
constexpr uint32_t kRunBlocks = 32;

// A run of rendered blocks, kept for the sink: the root's frames, the 16-bit
// samples and the tapped gates' frames of each.
struct RunBuffer {
    explicit RunBuffer(uint16_t tapped) : tapped(tapped), gates(kRunBlocks * std::popcount(tapped) * kBlockFrames) {}
    // Block r's copy of the tapped channel whose bit is the n-th set bit.
    Frame* gate(uint32_t r, int n) { return gates.data() + (r * std::popcount(tapped) + n) * kBlockFrames; }

    uint16_t tapped;
    Frame master[kRunBlocks][kBlockFrames];
    int16_t output[kRunBlocks][2 * kBlockFrames];
    std::vector<Frame> gates;
};

// Renders a run of up to count blocks (see renderRun). With keep each
// block's root and tapped gates are copied; blocks wholly before the span
// are rendered and not copied. Returns the blocks rendered.
uint32_t renderRunFor(Player& player, uint32_t count, bool keep, RunBuffer& run) {
    const Node* root = rootNode();
    return renderRun(player.sequencer, run.output[0], std::min(count, kRunBlocks), [&](uint32_t r) {
        if (!keep) return;
        std::memcpy(run.master[r], root->out, sizeof root->out);
        int n = 0;
        for (int ch = 0; ch < kChannels; ++ch)
            if ((run.tapped >> ch & 1) != 0)
                std::memcpy(run.gate(r, n++), gEngine.nodes[gateWord(ch)]->out, sizeof root->out);
    });
}

}  // namespace

bool renderSpan(Player& player, const SpanPlan& plan, const SpanSink& sink, std::string& error,
                const SpanBlockProgress& progress) {
    if (plan.begin >= plan.end || plan.end > kOutputFrames) {
        error = "the span " + std::to_string(plan.begin) + ".." + std::to_string(plan.end) + " is not a range inside the piece's " +
                std::to_string(kOutputFrames) + " frames";
        return false;
    }
    for (int ch = 0; ch < kChannels; ++ch)
        if ((plan.audible >> ch & 1) == 0) gEngine.nodes[gateWord(ch)]->process = processSilencedChannelGate;

    // Runs of blocks render under one downward guard; the sink and the
    // progress callback, which may do arithmetic of their own, see each run's
    // blocks after it, in the thread's own rounding.
    auto run = std::make_unique<RunBuffer>(plan.tapped);
    SpanBlock block;
    const uint32_t blocks = blocksForFrames(plan.end);
    for (uint32_t b = 0; b < blocks;) {
        // Blocks wholly before the span only need rendering.
        const bool keep = (b + kRunBlocks) * kBlockFrames > plan.begin;
        const uint32_t rendered = renderRunFor(player, blocks - b, keep, *run);
        for (uint32_t r = 0; r < rendered; ++r, ++b) {
            const uint32_t start = b * kBlockFrames;
            if (start + kBlockFrames > plan.begin) {
                const uint32_t first = std::max(start, plan.begin);
                block.first = first;
                block.count = std::min(start + kBlockFrames, plan.end) - first;
                const uint32_t offset = first - start;
                block.master = run->master[r] + offset;
                block.output = run->output[r] + 2 * offset;
                int n = 0;
                for (int ch = 0; ch < kChannels; ++ch)
                    block.gates[ch] = (plan.tapped >> ch & 1) != 0 ? run->gate(r, n++) + offset : nullptr;
                if (!sink(block)) return false;
            }
            if (progress && !progress(b + 1, blocks)) return false;
        }
    }
    // The frames after the last block are never rendered: silence.
    if (plan.end > kRenderedFrames) {
        static const Frame silence[kBlockFrames] = {};
        static const int16_t silentOutput[2 * kBlockFrames] = {};
        block.first = std::max(plan.begin, kRenderedFrames);
        block.count = plan.end - block.first;
        block.master = silence;
        block.output = silentOutput;
        for (int ch = 0; ch < kChannels; ++ch) block.gates[ch] = (plan.tapped >> ch & 1) != 0 ? silence : nullptr;
        if (!sink(block)) return false;
    }
    return true;
}

bool renderSpan(const PieceData& piece, const SpanPlan& plan, const SpanSink& sink, std::string& error,
                const SpanBlockProgress& progress) {
    auto player = std::make_unique<Player>();
    if (!startPlayer(*player, piece, error)) return false;
    return renderSpan(*player, plan, sink, error, progress);
}

void renderSpan(Player& player, uint32_t first, uint32_t end, int16_t* out, SpanProgress afterBlock, void* context) {
    if (end <= first) return;
    SpanPlan plan;
    plan.begin = first;
    plan.end = end;
    std::string error;
    renderSpan(
        player, plan,
        [&](const SpanBlock& b) {
            std::memcpy(out + 2 * static_cast<size_t>(b.first - first), b.output, 2 * sizeof(int16_t) * b.count);
            return true;
        },
        error,
        [&](uint32_t done, uint32_t needed) {
            if (afterBlock != nullptr) afterBlock(context, done, needed);
            return true;
        });
}

}  // namespace velmora
