// The render thread's loop and the conversion of the root's output to 16-bit
// samples.
#include "player/render.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/engine.h"
#include "engine/rounding.h"
#include "sequencer/sequencer.h"

namespace velmora {

int16_t toOutputSample(float value) {
    double v = value;
    if (!(v < 1.0)) v = 1.0;  // also NaN
    else if (v <= -1.0) v = -1.0;
    // A float times 32767 is exact in double, so the floor is of the exact product.
    return static_cast<int16_t>(floorToInt(v * 32767.0));
}

void renderFrames(int16_t* out, int n) {
    DownwardRounding rounding;
    Engine& e = gEngine;
    Node* root = rootNode();
    for (int i = 0; i < n; ++i) {
        root->process(*root, e.blockClock);
        const Frame& f = root->out[e.frameInBlock];
        *out++ = toOutputSample(f.left);
        *out++ = toOutputSample(f.right);
        if (++e.frameInBlock == kBlockFrames) {
            e.frameInBlock = 0;
            e.blockClock += kBlockFrames;
        }
    }
}

void renderBlocks(Player& player, int16_t* out, uint32_t blockCount, RenderProgress* progress) {
    for (uint32_t block = 0; block < blockCount; ++block) {
        dispatchBlock(player.sequencer);
        renderFrames(out, kBlockFrames);
        out += 2 * kBlockFrames;
        if (progress != nullptr) {
            if (progress->slowdownMicrosPerBlock != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(progress->slowdownMicrosPerBlock));
            progress->framesDone.store((block + 1) * kBlockFrames, std::memory_order_release);
        }
    }
}

uint32_t blocksForFrames(uint32_t end) {
    const uint32_t blocks = end / kBlockFrames + (end % kBlockFrames != 0 ? 1 : 0);
    return std::min(blocks, kRenderBlockCount);
}

void renderSpan(Player& player, uint32_t first, uint32_t end, int16_t* out, SpanProgress afterBlock, void* context) {
    if (end <= first) return;
    const uint32_t blocks = blocksForFrames(end);
    int16_t scratch[2 * kBlockFrames];
    for (uint32_t block = 0; block < blocks; ++block) {
        dispatchBlock(player.sequencer);
        renderFrames(scratch, kBlockFrames);
        const uint32_t start = block * kBlockFrames;
        const uint32_t from = std::max(start, first);
        const uint32_t to = std::min(start + kBlockFrames, end);
        if (from < to)
            std::memcpy(out + 2 * static_cast<size_t>(from - first), scratch + 2 * (from - start),
                        2 * sizeof(int16_t) * (to - from));
        if (afterBlock != nullptr) afterBlock(context, block + 1, blocks);
    }
    const uint32_t silentFrom = std::max(blocks * kBlockFrames, first);
    if (silentFrom < end)
        std::memset(out + 2 * static_cast<size_t>(silentFrom - first), 0, 2 * sizeof(int16_t) * (end - silentFrom));
}

int renderThreadMain(Player& player, int16_t* outputBuffer, RenderProgress* progress) {
    renderBlocks(player, outputBuffer, kRenderBlockCount, progress);
    if (progress != nullptr) progress->framesDone.store(kOutputFrames, std::memory_order_release);
    return 0;
}

}  // namespace velmora
