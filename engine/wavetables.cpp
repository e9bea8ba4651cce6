// Band-limited single-cycle tables (sine, parabola, sawtooth) and the pitch
// map that picks, for a frequency, the table whose harmonics stay below
// 22,050 Hz. Built once at start-up, read by the oscillators and LFOs.
#include "engine/wavetables.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

Wavetables gWavetables;

namespace {

constexpr int kKeys = 128;
constexpr double kPi = 3.141592653589793;            // the double nearest pi
constexpr double kNyquistHz = 22050.0;              // highest harmonic frequency kept
constexpr double kConcertAHz = 440.0;               // key 69
constexpr double kConcertAKey = 69.0;
constexpr double kSawtoothScale = 0.6290544867515564;  // brings the sawtooth's peaks to about +-1
constexpr double kParabolaScale = 0.2027411162853241;  // parabola from about -2/3 to +4/3
constexpr double kParabolaWeight = 4.0;             // Fourier weight of (x^2 - pi^2/3)

struct TablePlan {
    int harmonics[kTablesPerFamily];
    int count;
};

// Sums harmonics 1..N into one parabola and one sawtooth table, in harmonic
// order, each addition stored as a float, then applies the family scales.
// Runs on any thread; the caller holds downward rounding.
void buildBandTable(int table, int harmonics) {
    float* const saw = gWavetables.band[FamilySawtooth * kTablesPerFamily + table];
    float* const parabola = gWavetables.band[FamilyParabola * kTablesPerFamily + table];
    const float* const sine = gWavetables.sineTable;
    const float* const cosine = gWavetables.cosineTable;
    std::fill(saw, saw + kTableSize, 0.0f);
    std::fill(parabola, parabola + kTableSize, 0.0f);
    // The harmonic's samples gathered once per harmonic so the update loops
    // below run over contiguous memory.
    alignas(64) float sineRow[kTableSize];
    alignas(64) float cosineRow[kTableSize];
    const double n = static_cast<double>(harmonics);
    for (int k = 1; k <= harmonics; ++k) {
        const double kd = static_cast<double>(k);
        // Raised-cosine window over the harmonic number, divided by k.
        const double c = mathCos(kPi * 0.5 * (kd - 1.0) / n);
        const double w = c * c / kd;
        const double sign = (k & 1) ? -1.0 : 1.0;
        const double a = sign * kParabolaWeight * (w / kd);
        int index = 0;
        for (int j = 0; j < kTableSize; ++j) {
            sineRow[j] = sine[index];
            cosineRow[j] = cosine[index];
            index = (index + k) & kTableMask;
        }
        for (int j = 0; j < kTableSize; ++j) {
            saw[j] = static_cast<float>(static_cast<double>(saw[j]) + w * static_cast<double>(sineRow[j]));
        }
        for (int j = 0; j < kTableSize; ++j) {
            parabola[j] = static_cast<float>(static_cast<double>(parabola[j]) +
                                             a * static_cast<double>(cosineRow[j]));
        }
    }
    for (int j = 0; j < kTableSize; ++j) {
        saw[j] = static_cast<float>(static_cast<double>(saw[j]) * kSawtoothScale);
        parabola[j] = static_cast<float>(static_cast<double>(parabola[j]) * kParabolaScale);
    }
}

// Steps 1-4: the sine and cosine tables, which key gets a table of its own
// and with how many harmonics, and the pitch map.
TablePlan planTables() {
    constexpr double kAngleStep = 2.0 * kPi / kTableSize;
    for (int i = 0; i < kTableSize; ++i) {
        const double angle = kAngleStep * static_cast<double>(i);
        gWavetables.sineTable[i] = static_cast<float>(mathSin(angle));
        gWavetables.cosineTable[i] = static_cast<float>(mathCos(angle));
    }
    TablePlan plan{};
    int nextMapIndex = 0;
    int lastHarmonics = -1;
    for (int key = 0; key < kKeys; ++key) {
        const double f =
            kConcertAHz * mathExp2((static_cast<double>(key) - kConcertAKey) * kOneTwelfthBelow);
        const int mapEnd = floorToInt(2.0 * f);
        const int harmonics = floorToInt(kNyquistHz / f);
        if (harmonics == lastHarmonics) continue;  // its table would equal the previous one
        lastHarmonics = harmonics;
        const int table = plan.count++;
        plan.harmonics[table] = harmonics;
        for (int m = nextMapIndex; m <= mapEnd && m < kPitchMapSize; ++m) gWavetables.pitchMap[m] = table;
        nextMapIndex = std::max(nextMapIndex, mapEnd + 1);
    }
    for (int m = nextMapIndex; m < kPitchMapSize; ++m) gWavetables.pitchMap[m] = plan.count - 1;
    return plan;
}

}  // namespace

void buildWavetablesWith(int workerThreads) {
    DownwardRounding downward;
    const TablePlan plan = planTables();
    for (int t = 0; t < plan.count; ++t) {
        std::memcpy(gWavetables.band[FamilySine * kTablesPerFamily + t], gWavetables.sineTable,
                    sizeof(gWavetables.sineTable));
    }
    // Tables are independent, so any split between threads gives the same
    // bits. Table 0 has the most harmonics and the counts fall from there, so
    // handing out tables in order balances the threads.
    std::atomic<int> nextTable{0};
    auto worker = [&plan, &nextTable] {
        DownwardRounding workerRounding;  // the mode belongs to the thread
        for (int t = nextTable.fetch_add(1); t < plan.count; t = nextTable.fetch_add(1)) {
            buildBandTable(t, plan.harmonics[t]);
        }
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < workerThreads; ++i) helpers.emplace_back(worker);
    worker();
    for (std::thread& helper : helpers) helper.join();
    gWavetables.builtTables = plan.count;
}

void buildWavetables() {
    if (gWavetables.builtTables != 0) return;  // the tables never change
    constexpr int kBuildThreads = 2;
    buildWavetablesWith(kBuildThreads);
}

}  // namespace velmora
