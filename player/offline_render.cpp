// The offline render: start-up, every block, then the WAV file.
#include "player/offline_render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/wav_file.h"
#include "player/render.h"

namespace velmora {

bool renderPieceToWav(const PieceData& piece, const std::string& path, bool showProgress, std::string& error,
                      uint32_t blocks, uint32_t frames) {
    if (blocks == 0) blocks = kRenderBlockCount;
    if (frames == 0) frames = kOutputFrames;
    auto player = std::make_unique<Player>();
    if (!startPlayer(*player, piece, error)) return false;
    // Zero-filled, so frames never rendered (the last 12) are silence. The
    // last block may reach past a length that is not whole blocks.
    const size_t capacity = std::max<size_t>(frames, static_cast<size_t>(blocks) * kBlockFrames);
    std::unique_ptr<int16_t, decltype(&std::free)> buffer(
        static_cast<int16_t*>(std::calloc(capacity * 2, sizeof(int16_t))), &std::free);
    if (!buffer) {
        error = "out of memory for the output buffer";
        return false;
    }
    constexpr uint32_t kChunkBlocks = 2756;  // about one second
    int lastPercent = -1;
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t n = blocks - done < kChunkBlocks ? blocks - done : kChunkBlocks;
        renderBlocks(*player, buffer.get() + static_cast<size_t>(done) * 2 * 16, n, nullptr);
        done += n;
        if (showProgress) {
            const int percent = static_cast<int>(100.0 * done / blocks);
            if (percent != lastPercent) {
                const int filled = percent * 40 / 100;
                std::fprintf(stderr, "\rrendering [%.*s%*s] %3d%%", filled, "========================================",
                             40 - filled, "", percent);
                lastPercent = percent;
            }
        }
    }
    if (showProgress) std::fprintf(stderr, "\n");
    return writeWavFile(path, buffer.get(), frames, 2, kSampleRate, error);
}

}  // namespace velmora
