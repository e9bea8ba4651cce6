// The render thread's loop and the conversion of the root's output to 16-bit
// samples.
#include "player/render.h"

#include <algorithm>
#include <chrono>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

void toOutputSamples(const float* values, int16_t* out, int count) {
    int i = 0;
#ifdef __SSE2__
    // Four samples at a time, each as toOutputSample takes it: the minimum
    // gives its second operand when the first is NaN, so NaN clamps to 1; the
    // product of a float and 32767 is exact in double, and the truncation is
    // exact for every clamped product, so neither depends on the rounding
    // direction; one is taken off where truncation went above the product.
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d minusOne = _mm_set1_pd(-1.0);
    const __m128d scale = _mm_set1_pd(32767.0);
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(values + i);
        const __m128d low = _mm_mul_pd(_mm_max_pd(_mm_min_pd(_mm_cvtps_pd(v), one), minusOne), scale);
        const __m128d high = _mm_mul_pd(_mm_max_pd(_mm_min_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), one), minusOne), scale);
        const __m128i lowTruncated = _mm_cvttpd_epi32(low);
        const __m128i highTruncated = _mm_cvttpd_epi32(high);
        const __m128d lowAbove = _mm_cmpgt_pd(_mm_cvtepi32_pd(lowTruncated), low);
        const __m128d highAbove = _mm_cmpgt_pd(_mm_cvtepi32_pd(highTruncated), high);
        // The comparisons' 64-bit masks as four 32-bit ones (-1 where above).
        const __m128i above = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castpd_ps(lowAbove), _mm_castpd_ps(highAbove), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i floors = _mm_add_epi32(_mm_unpacklo_epi64(lowTruncated, highTruncated), above);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(floors, floors));
    }
#endif
    for (; i < count; ++i) out[i] = toOutputSample(values[i]);
}

void renderFrames(int16_t* out, int n) {
    DownwardRounding rounding;
    renderFramesRoundingDown(out, n);
}

void renderFramesRoundingDown(int16_t* out, int n) {
    // The root renders its block when first asked for it; the frames of the
    // block asked for go out together.
    Engine& e = gEngine;
    Node* root = rootNode();
    while (n > 0) {
        root->process(*root, e.blockClock);
        const int frames = std::min(n, kBlockFrames - e.frameInBlock);
        toOutputSamples(&root->out[e.frameInBlock].left, out, 2 * frames);
        out += 2 * frames;
        n -= frames;
        e.frameInBlock += frames;
        if (e.frameInBlock == kBlockFrames) {
            e.frameInBlock = 0;
            e.blockClock += kBlockFrames;
        }
    }
}

void renderBlocks(Player& player, int16_t* out, uint32_t blockCount, RenderProgress* progress) {
    // Runs of blocks without events render under one downward guard, instead
    // of switching the rounding there and back every block.
    uint32_t block = 0;
    while (block < blockCount) {
        block += renderRun(player.sequencer, out + 2 * kBlockFrames * block, blockCount - block, [&](uint32_t r) {
            if (progress == nullptr) return;
            if (progress->slowdownMicrosPerBlock != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(progress->slowdownMicrosPerBlock));
            progress->framesDone.store((block + r + 1) * kBlockFrames, std::memory_order_release);
        });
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
