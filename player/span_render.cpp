// The span render: the plain render loop, block by block, with silenced
// gates swapped in before it starts and the span's blocks handed out.
#include "player/span_render.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sequencer/sequencer.h"
#include "voices/voice_modules.h"

namespace velmora {

namespace {

constexpr uint32_t kRenderedFrames = kRenderBlockCount * kBlockFrames;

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

    int16_t output[2 * kBlockFrames];
    SpanBlock block;
    block.output = output;
    const uint32_t blocks = blocksForFrames(plan.end);
    const Node* root = rootNode();
    for (uint32_t b = 0; b < blocks; ++b) {
        dispatchBlock(player.sequencer);
        renderFrames(output, kBlockFrames);
        const uint32_t start = b * kBlockFrames;
        if (start + kBlockFrames > plan.begin) {
            const uint32_t first = std::max(start, plan.begin);
            block.first = first;
            block.count = std::min(start + kBlockFrames, plan.end) - first;
            const uint32_t offset = first - start;
            block.master = root->out + offset;
            block.output = output + 2 * offset;
            for (int ch = 0; ch < kChannels; ++ch)
                block.gates[ch] = (plan.tapped >> ch & 1) != 0 ? gEngine.nodes[gateWord(ch)]->out + offset : nullptr;
            if (!sink(block)) return false;
        }
        if (progress && !progress(b + 1, blocks)) return false;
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
