// Band-limited single-cycle tables (sine, parabola, sawtooth) and the pitch
// map that picks, for a frequency, the table whose harmonics stay below
// 22,050 Hz. The map and the sine family are built at start-up; a parabola or
// sawtooth table the first time an oscillator asks for it, since most patches
// read a few dozen of the 208 and the low tables, with up to 2,696 harmonics,
// are the costly ones. Read by the oscillators and LFOs.
#include "engine/wavetables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"

namespace velmora {

Wavetables gWavetables;
std::atomic<uint8_t> gBandTableState[kFamilies * kTablesPerFamily];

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

// Tables built together share each harmonic's gathered samples; the eight
// tables' sums over one thread's points stay in the second-level cache while
// their harmonics pass.
constexpr int kGroupTables = 8;

// Which of the two summed families a build fills.
enum FamilySet : unsigned { BuildSawtooth = 1, BuildParabola = 2, BuildBoth = 3 };

// Sums harmonics 1..N into points begin..end-1 of the parabola and/or
// sawtooth tables first..first+count-1 (harmonic counts falling with the
// table number), each point in harmonic order with every addition stored as
// a float, then applies the family scales. Points, tables and families are
// independent of each other, so any split of the points between threads and
// any choice of tables gives the same bits. The share with point 0 copies it
// to the row's guard point. Runs on any thread; the caller holds downward
// rounding.
// Always inlined so that each caller below compiles it for its own vector width.
[[gnu::always_inline]] inline void sumBandTableGroup(const TablePlan& plan, unsigned families, int first, int count,
                                                     int begin, int end) {
    const bool doSaw = (families & BuildSawtooth) != 0;
    const bool doParabola = (families & BuildParabola) != 0;
    float* saw[kGroupTables];
    float* parabola[kGroupTables];
    double harmonicCount[kGroupTables];
    for (int g = 0; g < count; ++g) {
        saw[g] = gWavetables.band[FamilySawtooth * kTablesPerFamily + first + g];
        parabola[g] = gWavetables.band[FamilyParabola * kTablesPerFamily + first + g];
        if (doSaw) std::fill(saw[g] + begin, saw[g] + end, 0.0f);
        if (doParabola) std::fill(parabola[g] + begin, parabola[g] + end, 0.0f);
        harmonicCount[g] = static_cast<double>(plan.harmonics[first + g]);
    }
    const float* const sine = gWavetables.sineTable;
    const float* const cosine = gWavetables.cosineTable;
    // The harmonic's samples, gathered once per harmonic for the whole group
    // so the update loops run over contiguous memory.
    alignas(64) float sineRow[kTableSize];
    alignas(64) float cosineRow[kTableSize];
    const int mostHarmonics = plan.harmonics[first];
    for (int k = 1; k <= mostHarmonics; ++k) {
        // Point j reads the harmonic's sample k j (mod the table size); each
        // index is computed on its own, so the loads do not wait on a chain.
        if (doSaw && doParabola) {
            for (int j = begin; j < end; ++j) {
                const int index = (k * j) & kTableMask;
                sineRow[j] = sine[index];
                cosineRow[j] = cosine[index];
            }
        } else {
            const float* const source = doSaw ? sine : cosine;
            float* const row = doSaw ? sineRow : cosineRow;
            for (int j = begin; j < end; ++j) row[j] = source[(k * j) & kTableMask];
        }
        const double kd = static_cast<double>(k);
        const double sign = (k & 1) ? -1.0 : 1.0;
        for (int g = 0; g < count && plan.harmonics[first + g] >= k; ++g) {
            // Raised-cosine window over the harmonic number, divided by k.
            const double c = mathCos(kPi * 0.5 * (kd - 1.0) / harmonicCount[g]);
            const double w = c * c / kd;
            const double a = sign * kParabolaWeight * (w / kd);
            float* const s = saw[g];
            float* const p = parabola[g];
            if (doSaw) {
                for (int j = begin; j < end; ++j) {
                    s[j] = static_cast<float>(static_cast<double>(s[j]) + w * static_cast<double>(sineRow[j]));
                }
            }
            if (doParabola) {
                for (int j = begin; j < end; ++j) {
                    p[j] = static_cast<float>(static_cast<double>(p[j]) + a * static_cast<double>(cosineRow[j]));
                }
            }
        }
    }
    for (int g = 0; g < count; ++g) {
        if (doSaw) {
            for (int j = begin; j < end; ++j)
                saw[g][j] = static_cast<float>(static_cast<double>(saw[g][j]) * kSawtoothScale);
            if (begin == 0) saw[g][kTableSize] = saw[g][0];
        }
        if (doParabola) {
            for (int j = begin; j < end; ++j)
                parabola[g][j] = static_cast<float>(static_cast<double>(parabola[g][j]) * kParabolaScale);
            if (begin == 0) parabola[g][kTableSize] = parabola[g][0];
        }
    }
}

void buildBandTableGroupPlain(const TablePlan& plan, unsigned families, int first, int count, int begin, int end) {
    sumBandTableGroup(plan, families, first, count, begin, end);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same code compiled for wider vectors where the processor has them:
// the operations are the same IEEE ones, so the bits are too.
__attribute__((target("avx2"))) void buildBandTableGroupWide(const TablePlan& plan, unsigned families, int first,
                                                             int count, int begin, int end) {
    sumBandTableGroup(plan, families, first, count, begin, end);
}

#else
void buildBandTableGroupWide(const TablePlan& plan, unsigned families, int first, int count, int begin, int end) {
    sumBandTableGroup(plan, families, first, count, begin, end);
}
#endif

// The plan of the last start, kept for the tables built on first use.
TablePlan gPlan{};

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

void markBandTables(int family, uint8_t state) {
    for (int t = 0; t < kTablesPerFamily; ++t)
        gBandTableState[family * kTablesPerFamily + t].store(state, std::memory_order_release);
}

// Every parabola and sawtooth table of the plan, over workerThreads threads
// (the calling one included).
void buildEveryBandTable(int workerThreads, bool wideVectors) {
    // Each thread takes an equal share of the points of every table, which
    // balances the threads exactly and keeps each one's share in its cache.
    const int threads = std::clamp(workerThreads, 1, kTableSize / 4);
    const auto build = wideVectors && processorHasWideVectors() ? buildBandTableGroupWide : buildBandTableGroupPlain;
    auto worker = [threads, build](int part) {
        DownwardRounding workerRounding;  // the mode belongs to the thread
        const int begin = part * kTableSize / threads / 4 * 4;
        const int end = (part + 1) * kTableSize / threads / 4 * 4;
        for (int first = 0; first < gPlan.count; first += kGroupTables) {
            build(gPlan, BuildBoth, first, std::min(kGroupTables, gPlan.count - first), begin, end);
        }
    };
    std::vector<std::thread> helpers;
    for (int part = 1; part < threads; ++part) helpers.emplace_back(worker, part);
    worker(0);
    for (std::thread& helper : helpers) helper.join();
    markBandTables(FamilyParabola, BandTableBuilt);
    markBandTables(FamilySawtooth, BandTableBuilt);
}

}  // namespace

void prepareWavetables() {
    if (gWavetables.builtTables != 0) return;  // the tables never change
    DownwardRounding downward;
    gPlan = planTables();
    for (int t = 0; t < gPlan.count; ++t) {
        float* const row = gWavetables.band[FamilySine * kTablesPerFamily + t];
        std::memcpy(row, gWavetables.sineTable, sizeof(gWavetables.sineTable));
        row[kTableSize] = row[0];
    }
    markBandTables(FamilySine, BandTableBuilt);
    gWavetables.builtTables = gPlan.count;
}

void buildWavetablesWith(int workerThreads, bool wideVectors) {
    forgetWavetables();
    prepareWavetables();
    buildEveryBandTable(workerThreads, wideVectors);
}

void buildWavetables() {
    prepareWavetables();
    for (int n = kTablesPerFamily; n < kFamilies * kTablesPerFamily; ++n) {
        if (n % kTablesPerFamily < gWavetables.builtTables &&
            gBandTableState[n].load(std::memory_order_acquire) != BandTableBuilt) {
            constexpr int kBuildThreads = 2;
            buildEveryBandTable(kBuildThreads, true);
            return;
        }
    }
}

void forgetWavetables() {
    gWavetables.builtTables = 0;
    for (int f = 0; f < kFamilies; ++f) markBandTables(f, BandTableUnbuilt);
}

void buildBandTableOnFirstUse(int32_t number) {
    const int family = number / kTablesPerFamily;
    const int table = number % kTablesPerFamily;
    if (family == FamilySine || table >= gWavetables.builtTables) return;
    std::atomic<uint8_t>& state = gBandTableState[number];
    uint8_t expected = BandTableUnbuilt;
    if (state.compare_exchange_strong(expected, BandTableBuilding, std::memory_order_acquire)) {
        DownwardRounding downward;
        const auto build = gWideVectors ? buildBandTableGroupWide : buildBandTableGroupPlain;
        build(gPlan, family == FamilySawtooth ? BuildSawtooth : BuildParabola, table, 1, 0, kTableSize);
        state.store(BandTableBuilt, std::memory_order_release);
        return;
    }
    // Another thread is building it; it takes a millisecond or so.
    while (state.load(std::memory_order_acquire) != BandTableBuilt) {
    }
}

}  // namespace velmora
