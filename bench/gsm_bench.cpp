// GSM 06.10 codec throughput: decoding happens once at start-up for the
// whole sample bank, encoding in the tools.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/gsm610.h"

namespace {

constexpr size_t kSeconds = 10;
constexpr size_t kRate = 8000;

// Ten seconds of a voiced tone with a gliding pitch: realistic lags and gains.
std::vector<int16_t> voicedSignal() {
    std::vector<int16_t> out(kSeconds * kRate);
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        phase += 2.0 * M_PI * (100.0 + 60.0 * static_cast<double>(i) / static_cast<double>(out.size())) / kRate;
        double value = 0.0;
        for (int h = 1; h <= 6; ++h) value += std::sin(h * phase) / h;
        out[i] = static_cast<int16_t>(std::lround(8000.0 * value));
    }
    return out;
}

void BM_Gsm610Encode(benchmark::State& state) {
    const std::vector<int16_t> samples = voicedSignal();
    for (auto _ : state) {
        std::vector<uint8_t> bytes = velmora::encodeGsm610(samples.data(), samples.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_Gsm610Encode)->Unit(benchmark::kMillisecond);

void BM_Gsm610Decode(benchmark::State& state) {
    const std::vector<int16_t> samples = voicedSignal();
    const std::vector<uint8_t> bytes = velmora::encodeGsm610(samples.data(), samples.size());
    for (auto _ : state) {
        std::vector<int16_t> decoded = velmora::decodeGsm610(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_Gsm610Decode)->Unit(benchmark::kMillisecond);

}  // namespace
