// The offline render: start-up, every block, then the WAV file.
#include "player/offline_render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/wav_file.h"
#include "player/render.h"

namespace velmora {

namespace {

// lastPercent starts at -1, which no real percentage equals, so the first call always draws the
// bar, even at 0%.
struct ProgressBar {
    int lastPercent = -1;
};

void drawProgress(void* context, uint32_t done, uint32_t needed) {
    auto& bar = *static_cast<ProgressBar*>(context);
    // Percentages are truncated: 3 of 8 frames gives 37.5, drawn as 37, and 37 * 40 / 100 fills 14
    // of the 40 cells.
    const int percent = static_cast<int>(100.0 * done / needed);
    if (percent == bar.lastPercent) return;
    const int filled = percent * 40 / 100;
    // The leading \r redraws the same line. %.*s takes the first filled '=' characters and %*s
    // pads with spaces to 40 columns.
    std::fprintf(stderr, "\rrendering [%.*s%*s] %3d%%", filled, "========================================", 40 - filled,
                 "", percent);
    bar.lastPercent = percent;
}

}  // namespace

bool renderPieceToWav(const PieceData& piece, const std::string& path, bool showProgress, std::string& error,
                      uint32_t frames) {
    auto player = std::make_unique<Player>();
    if (!startPlayer(*player, piece, error)) return false;
    std::unique_ptr<int16_t, decltype(&std::free)> buffer(
        static_cast<int16_t*>(std::malloc(std::max<size_t>(frames, 1) * 2 * sizeof(int16_t))), &std::free);
    if (!buffer) {
        error = "out of memory for the output buffer";
        return false;
    }
    ProgressBar bar;
    renderSpan(*player, 0, frames, buffer.get(), showProgress ? drawProgress : nullptr, &bar);
    // Ends the \r line so later messages start on a fresh one.
    if (showProgress) std::fprintf(stderr, "\n");
    return writeWavFile(path, buffer.get(), frames, 2, kSampleRate, error);
}

}  // namespace velmora
