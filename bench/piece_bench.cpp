// The whole built-in piece: start-up (event list, engine with wavetables,
// sample bank), the full render on one core with its slowest second, and the
// peak resident memory of a run that renders into the full output buffer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/wavetables.h"
#include "engine/wide_vectors.h"
#include "player/render.h"
#include "player/startup.h"

namespace velmora {
namespace {

// The render is timed in slices of about a tenth of a second; ten
// consecutive slices make the sliding one-second window.
constexpr uint32_t kSliceBlocks = 276;
constexpr int kSlicesPerWindow = 10;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Every thread of the process: the wavetable build runs on two.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The high-water mark of resident memory, in megabytes (2^20 bytes).
double peakResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

// Resets the high-water mark to the current resident size, so the figure
// belongs to the piece and not to benchmarks run before it in this process.
void resetPeakResident() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
}

// What the machine was doing meanwhile: the 1-minute load average.
std::string loadLabel() {
    std::ifstream loadavg("/proc/loadavg");
    std::string oneMinute;
    loadavg >> oneMinute;
    return "load " + oneMinute;
}

void BM_PieceStartup(benchmark::State& state) {
    auto player = std::make_unique<Player>();
    double cpu = 0.0;
    for (auto _ : state) {
        forgetWavetables();  // a real start builds them
        const double cpu0 = processCpuSeconds();
        const PieceData piece = builtinPiece();
        std::string error;
        if (!startPlayer(*player, piece, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(player->events.data());
        cpu += processCpuSeconds() - cpu0;
    }
    state.counters["cpu_all_threads_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
    state.SetLabel(loadLabel());
}
// Wall time: the wavetable build runs on both cores.
BENCHMARK(BM_PieceStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PieceRender(benchmark::State& state) {
    resetPeakResident();
    auto player = std::make_unique<Player>();
    std::string error;
    if (!startPlayer(*player, builtinPiece(), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The player's output buffer, zero-filled and of the full length.
    std::unique_ptr<int16_t, decltype(&std::free)> buffer(
        static_cast<int16_t*>(std::calloc(static_cast<size_t>(kOutputFrames) * 2, sizeof(int16_t))), &std::free);
    const uint32_t slices = (kRenderBlockCount + kSliceBlocks - 1) / kSliceBlocks;
    std::vector<double> sliceCpu(slices), sliceWall(slices);
    std::vector<uint32_t> sliceBlocks(slices);
    double totalCpu = 0.0, totalWall = 0.0;

    for (auto _ : state) {
        int16_t* out = buffer.get();
        for (uint32_t s = 0; s < slices; ++s) {
            const uint32_t blocks = std::min(kSliceBlocks, kRenderBlockCount - s * kSliceBlocks);
            const double cpu0 = threadCpuSeconds();
            const double wall0 = wallSeconds();
            renderBlocks(*player, out, blocks, nullptr);
            sliceWall[s] = wallSeconds() - wall0;
            sliceCpu[s] = threadCpuSeconds() - cpu0;
            sliceBlocks[s] = blocks;
            out += static_cast<size_t>(blocks) * 2 * kBlockFrames;
        }
        benchmark::DoNotOptimize(buffer.get());
    }
    for (uint32_t s = 0; s < slices; ++s) totalCpu += sliceCpu[s], totalWall += sliceWall[s];

    // The slowest sliding window of ten slices, as music seconds per second.
    double slowestCpu = 1e300, slowestWall = 1e300, slowestAt = 0.0;
    for (uint32_t s = 0; s + kSlicesPerWindow <= slices; ++s) {
        double cpu = 0.0, wall = 0.0, frames = 0.0;
        for (int k = 0; k < kSlicesPerWindow; ++k) {
            cpu += sliceCpu[s + k];
            wall += sliceWall[s + k];
            frames += static_cast<double>(sliceBlocks[s + k]) * kBlockFrames;
        }
        const double music = frames / kSampleRate;
        if (music / cpu < slowestCpu) {
            slowestCpu = music / cpu;
            slowestAt = static_cast<double>(s) * kSliceBlocks * kBlockFrames / kSampleRate;
        }
        slowestWall = std::min(slowestWall, music / wall);
    }
    const double musicSeconds = static_cast<double>(kRenderBlockCount) * kBlockFrames / kSampleRate;
    state.counters["x_realtime_cpu"] = musicSeconds / totalCpu;
    state.counters["x_realtime_wall"] = musicSeconds / totalWall;
    state.counters["slowest_1s_x_cpu"] = slowestCpu;
    state.counters["slowest_1s_x_wall"] = slowestWall;
    state.counters["slowest_1s_at_s"] = slowestAt;
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
    state.SetLabel(loadLabel());
}
// One full render is the measurement.
BENCHMARK(BM_PieceRender)->Unit(benchmark::kSecond)->Iterations(1);

// The same render with the wide (AVX2) paths off (0) or as the processor has
// them (1): run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true to take the two in turn.
void BM_PieceRenderVectors(benchmark::State& state) {
    allowWideVectors(state.range(0) != 0);
    BM_PieceRender(state);
    allowWideVectors(true);
}
BENCHMARK(BM_PieceRenderVectors)->ArgName("wide")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace velmora
