// Band-limited single-cycle tables (sine, parabola, sawtooth) and the pitch
// map that picks, for a frequency, the table whose harmonics stay below
// 22,050 Hz. The map and the sine family's first table are built at
// start-up; any other table the first time an oscillator asks for it, since
// most patches read a few dozen of the 312 and the low parabola and sawtooth
// tables, with up to 2,696 harmonics, are the costly ones (the sine family's
// 104 copies of the sine table would cost a start 1.7 MB of fresh pages).
// Read by the oscillators and LFOs.
#include "engine/wavetables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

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

// Harmonic k's weight in a table of harmonicCount harmonics: a raised-cosine
// window over the harmonic number, divided by k for the sawtooth, and the
// parabola's alternating Fourier weight from that.
struct HarmonicWeights {
    double sawtooth, parabola;
};
inline HarmonicWeights harmonicWeights(int k, double harmonicCount) {
    const double kd = static_cast<double>(k);
    const double sign = (k & 1) ? -1.0 : 1.0;
    const double c = mathCos(kPi * 0.5 * (kd - 1.0) / harmonicCount);
    const double w = c * c / kd;
    return {w, sign * kParabolaWeight * (w / kd)};
}

// Which of the two summed families a build fills.
enum FamilySet : unsigned { BuildSawtooth = 1, BuildParabola = 2, BuildBoth = 3 };

// Whether each set of lane samples (below) is made, in the states of a band
// table.
std::atomic<uint8_t> gLaneSamplesState[2];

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
        for (int g = 0; g < count && plan.harmonics[first + g] >= k; ++g) {
            const HarmonicWeights weights = harmonicWeights(k, harmonicCount[g]);
            const double w = weights.sawtooth;
            const double a = weights.parabola;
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

// A table alone, as a first use builds it, has no other table to share a
// gathered row with, so its points read their samples inside the summation,
// four points to a load. Point j = p + 1024 l (p below 1024, l = 0..3) reads
// sample k j = k p + 1024 k l (mod 4096), which depends on k only through
// k p and k mod 4: row i of lane table m holds samples i + 1024 m l for
// l = 0..3, the four lanes' samples side by side. Two sets: the sine's for
// the sawtooth, the cosine's for the parabola. Made from the tables on the
// first build that needs them, again after forgetWavetables.
constexpr int kQuarter = kTableSize / 4;
struct LaneSamples {
    alignas(64) float row[4][kTableSize][4];
};
LaneSamples gLaneSamples[2];

const LaneSamples& laneSamples(bool sawtooth) {
    const int set = sawtooth ? 0 : 1;
    std::atomic<uint8_t>& state = gLaneSamplesState[set];
    uint8_t expected = BandTableUnbuilt;
    if (state.compare_exchange_strong(expected, BandTableBuilding, std::memory_order_acquire)) {
        const float* const source = sawtooth ? gWavetables.sineTable : gWavetables.cosineTable;
        for (int m = 0; m < 4; ++m)
            for (int i = 0; i < kTableSize; ++i)
                for (int l = 0; l < 4; ++l)
                    gLaneSamples[set].row[m][i][l] = source[(i + kQuarter * m * l) & kTableMask];
        state.store(BandTableBuilt, std::memory_order_release);
    } else {
        while (state.load(std::memory_order_acquire) != BandTableBuilt) {
        }
    }
    return gLaneSamples[set];
}

// One table of one family, the whole row: the sum of sumBandTableGroup,
// point by point in harmonic order with every addition stored as a float,
// so the same bits. A run of points keeps its sums in registers while the
// harmonics pass. Harmonics go in spans so that their weights sit in a small
// array; between spans the sums wait, as the floats they are, in lane order.
__attribute__((target("avx2"))) void buildBandTableAloneWide(const TablePlan& plan, unsigned families, int table) {
    constexpr int kSpan = 512;  // harmonics whose weights are worked out together
    constexpr int kChains = 8;  // values of p summed side by side, four points each
    static_assert(kQuarter % kChains == 0);
    const bool doSaw = families == BuildSawtooth;
    const LaneSamples& lanes = laneSamples(doSaw);
    alignas(64) float sums[kTableSize] = {};  // point p + 1024 l at 4 p + l
    const int harmonics = plan.harmonics[table];
    const double harmonicCount = static_cast<double>(harmonics);
    alignas(64) double weight[kSpan];
    for (int spanFirst = 1; spanFirst <= harmonics; spanFirst += kSpan) {
        const int spanCount = std::min(kSpan, harmonics - spanFirst + 1);
        for (int i = 0; i < spanCount; ++i) {
            const HarmonicWeights weights = harmonicWeights(spanFirst + i, harmonicCount);
            weight[i] = doSaw ? weights.sawtooth : weights.parabola;
        }
        for (int first = 0; first < kQuarter; first += kChains) {
            __m256d sum[kChains];
            for (int c = 0; c < kChains; ++c) sum[c] = _mm256_cvtps_pd(_mm_load_ps(sums + 4 * (first + c)));
            // Chain c reads at k (first + c) mod 4096; the products stay
            // below 2^24 and are masked per read.
            uint32_t k = static_cast<uint32_t>(spanFirst - 1);
            uint32_t base = k * static_cast<uint32_t>(first);
            for (int i = 0; i < spanCount; ++i) {
                ++k;
                base += static_cast<uint32_t>(first);
                const float* const samples = &lanes.row[k & 3][0][0];
                const __m256d w = _mm256_set1_pd(weight[i]);
                uint32_t index = base;
                for (int c = 0; c < kChains; ++c) {
                    const __m256d v = _mm256_cvtps_pd(_mm_load_ps(samples + 4 * (index & kTableMask)));
                    const __m256d total = _mm256_add_pd(sum[c], _mm256_mul_pd(w, v));
                    sum[c] = _mm256_cvtps_pd(_mm256_cvtpd_ps(total));
                    index += k;
                }
            }
            for (int c = 0; c < kChains; ++c) _mm_store_ps(sums + 4 * (first + c), _mm256_cvtpd_ps(sum[c]));
        }
    }
    float* const row = gWavetables.band[(doSaw ? FamilySawtooth : FamilyParabola) * kTablesPerFamily + table];
    const double scale = doSaw ? kSawtoothScale : kParabolaScale;
    for (int p = 0; p < kQuarter; ++p)
        for (int l = 0; l < 4; ++l)
            row[p + kQuarter * l] = static_cast<float>(static_cast<double>(sums[4 * p + l]) * scale);
    row[kTableSize] = row[0];
}

#else
void buildBandTableAloneWide(const TablePlan& plan, unsigned families, int table) {
    sumBandTableGroup(plan, families, table, 1, 0, kTableSize);
}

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

// A sine family table: the sine table and its guard point.
void copySineTable(int table) {
    float* const row = gWavetables.band[FamilySine * kTablesPerFamily + table];
    std::memcpy(row, gWavetables.sineTable, sizeof(gWavetables.sineTable));
    row[kTableSize] = row[0];
}

// Every table of the plan, the parabolas and sawtooths over workerThreads
// threads (the calling one included).
void buildEveryBandTable(int workerThreads, bool wideVectors) {
    for (int t = 0; t < gPlan.count; ++t) copySineTable(t);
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
    markBandTables(FamilySine, BandTableBuilt);
    markBandTables(FamilyParabola, BandTableBuilt);
    markBandTables(FamilySawtooth, BandTableBuilt);
}

}  // namespace

void prepareWavetables() {
    if (gWavetables.builtTables != 0) return;  // the tables never change
    DownwardRounding downward;
    gPlan = planTables();
    // The Lfo reads the sine family's first table without asking for it.
    copySineTable(0);
    gBandTableState[FamilySine * kTablesPerFamily].store(BandTableBuilt, std::memory_order_release);
    gWavetables.builtTables = gPlan.count;
}

void buildWavetablesWith(int workerThreads, bool wideVectors) {
    forgetWavetables();
    prepareWavetables();
    buildEveryBandTable(workerThreads, wideVectors);
}

void buildWavetables() {
    prepareWavetables();
    for (int n = 0; n < kFamilies * kTablesPerFamily; ++n) {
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
    for (std::atomic<uint8_t>& state : gLaneSamplesState) state.store(BandTableUnbuilt, std::memory_order_release);
    for (int f = 0; f < kFamilies; ++f) markBandTables(f, BandTableUnbuilt);
}

void buildBandTableOnFirstUse(int32_t number) {
    const int family = number / kTablesPerFamily;
    const int table = number % kTablesPerFamily;
    if (table >= gWavetables.builtTables) return;
    std::atomic<uint8_t>& state = gBandTableState[number];
    uint8_t expected = BandTableUnbuilt;
    if (state.compare_exchange_strong(expected, BandTableBuilding, std::memory_order_acquire)) {
        if (family == FamilySine) {
            copySineTable(table);
            state.store(BandTableBuilt, std::memory_order_release);
            return;
        }
        DownwardRounding downward;
        const unsigned families = family == FamilySawtooth ? BuildSawtooth : BuildParabola;
        if (gWideVectors) buildBandTableAloneWide(gPlan, families, table);
        else buildBandTableGroupPlain(gPlan, families, table, 1, 0, kTableSize);
        state.store(BandTableBuilt, std::memory_order_release);
        return;
    }
    // Another thread is building it; it takes a millisecond or so.
    while (state.load(std::memory_order_acquire) != BandTableBuilt) {
    }
}

}  // namespace velmora
