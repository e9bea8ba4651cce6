// The render thread's loop and the conversion of the root's output to 16-bit
// samples.
#include "player/render.h"

#include <algorithm>
#include <chrono>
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
    renderFramesRoundingDown(out, n);
}

void renderFramesRoundingDown(int16_t* out, int n) {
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
    // Events are dispatched in the thread's own rounding; the run of blocks
    // after each dispatch that holds no event renders under one downward
    // guard, instead of switching the rounding there and back every block.
    uint32_t block = 0;
    while (block < blockCount) {
        dispatchBlock(player.sequencer);
        DownwardRounding rounding;
        while (true) {
            renderFramesRoundingDown(out, kBlockFrames);
            out += 2 * kBlockFrames;
            ++block;
            if (progress != nullptr) {
                if (progress->slowdownMicrosPerBlock != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(progress->slowdownMicrosPerBlock));
                progress->framesDone.store(block * kBlockFrames, std::memory_order_release);
            }
            if (block == blockCount || blockHasEvents(player.sequencer)) break;
            dispatchBlock(player.sequencer);  // nothing to hand out: no arithmetic
        }
    }
}

uint32_t blocksForFrames(uint32_t end) {
    const uint32_t blocks = end / kBlockFrames + (end % kBlockFrames != 0 ? 1 : 0);
    return std::min(blocks, kRenderBlockCount);
}

int renderThreadMain(Player& player, int16_t* outputBuffer, RenderProgress* progress) {
    renderBlocks(player, outputBuffer, kRenderBlockCount, progress);
    if (progress != nullptr) progress->framesDone.store(kOutputFrames, std::memory_order_release);
    return 0;
}

}  // namespace velmora
