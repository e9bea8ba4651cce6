// Start-up cost of the player: from nothing to the render thread's first
// finished block (event list, engine with its wavetables, sample bank, thread
// start, one block). The head start begins only when this is done.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/wavetables.h"
#include "player/render.h"
#include "player/startup.h"

namespace velmora {
namespace {

void BM_StartToFirstRenderedBlock(benchmark::State& state) {
    std::vector<int16_t> buffer(2 * kBlockFrames);
    for (auto _ : state) {
        // As at program start: the wavetables are built once per process, so
        // every iteration must build them again.
        forgetWavetables();
        const PieceData piece = builtinPiece();
        auto player = std::make_unique<Player>();
        std::string error;
        if (!startPlayer(*player, piece, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        RenderProgress progress;
        std::thread renderer([&] { renderBlocks(*player, buffer.data(), 1, &progress); });
        while (progress.framesDone.load(std::memory_order_acquire) < kBlockFrames) std::this_thread::yield();
        renderer.join();
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_StartToFirstRenderedBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
