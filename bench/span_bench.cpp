// The span render against the plain render loop on the built-in piece: with
// nothing silenced (the gates run their usual routine, so this should cost
// nothing), with one channel muted, and the whole piece with stems written
// as it goes against the same pass writing only the mix.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "player/span_render.h"
#include "tools/render_files.h"

namespace velmora {
namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::string loadLabel() {
    std::ifstream loadavg("/proc/loadavg");
    std::string oneMinute;
    loadavg >> oneMinute;
    return "load " + oneMinute;
}

// The first 60 seconds: most channels have entered by then.
constexpr uint32_t kSpanBlocks = 60 * kSampleRate / kBlockFrames;

enum Mode { Plain = 0, SpanAllHeard = 1, SpanKickMuted = 2 };

// Each iteration starts a player and renders the span; only the render is
// timed. Compare the three modes' times per iteration.
void BM_SpanAgainstPlain(benchmark::State& state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    const PieceData piece = builtinPiece();
    auto player = std::make_unique<Player>();
    std::vector<int16_t> out(2 * static_cast<size_t>(kSpanBlocks) * kBlockFrames);
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        if (!startPlayer(*player, piece, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.ResumeTiming();
        if (mode == Plain) {
            renderBlocks(*player, out.data(), kSpanBlocks, nullptr);
        } else {
            SpanPlan plan;
            plan.end = kSpanBlocks * kBlockFrames;
            plan.audible = mode == SpanAllHeard ? kAllChannels : static_cast<uint16_t>(~1u);
            int16_t* at = out.data();
            renderSpan(*player, plan, [&](const SpanBlock& b) {
                at = std::copy(b.output, b.output + 2 * b.count, at);
                return true;
            }, error);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_SpanAgainstPlain)->ArgName("mode")->Arg(Plain)->Arg(SpanAllHeard)->Arg(SpanKickMuted)
    ->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole piece to files in one pass: the 16-bit mix alone, or the mix
// and every stem. Wall and process CPU time (writing is the kernel's work).
void BM_PieceToFiles(benchmark::State& state) {
    const bool stems = state.range(0) != 0;
    tool::PieceInput piece;
    std::string error;
    if (!tool::pieceFromData(builtinPiece(), piece, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-bench-stems-" + std::to_string(getpid()));
    double cpu = 0.0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const tool::RenderFiles files{(dir / "mix.wav").string(), stems ? (dir / "stems").string() : "", false};
        std::filesystem::create_directories(dir);
        if (!tool::renderToFiles(piece, SpanPlan{}, files, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        cpu += processCpuSeconds() - cpu0;
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_PieceToFiles)->ArgName("stems")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace velmora
