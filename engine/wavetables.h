// Band-limited single-cycle tables and the pitch map. The sine and cosine
// tables, the pitch map and the sine family's first table are built at start;
// any other band table the first time an oscillator picks it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/rounding.h"

namespace velmora {

constexpr int kTableSize = 4096;
constexpr int kTableMask = kTableSize - 1;
constexpr int kTablesPerFamily = 128;
constexpr int kFamilies = 3;
// A band table's row: its points, then a copy of its first point, so the two
// points of any read lie side by side in memory, then padding that keeps the
// rows 64-byte multiples.
constexpr int kBandRowFloats = kTableSize + 16;
constexpr int kPitchMapSize = 32768;
constexpr int kPitchMapMask = kPitchMapSize - 1;

enum TableFamily : int { FamilySine = 0, FamilyParabola = 1, FamilySawtooth = 2 };

struct Wavetables {
    float sineTable[kTableSize];
    float cosineTable[kTableSize];
    // Family f's table t is band[f * 128 + t]; band[n][kTableSize] is
    // band[n][0] again once the table is built.
    float band[kFamilies * kTablesPerFamily][kBandRowFloats];
    int32_t pitchMap[kPitchMapSize];
    int32_t builtTables;  // tables per family (104 with our constants); 0 before the start
};

extern Wavetables gWavetables;

// Whether band table n (family * 128 + index) holds its values yet.
enum BandTableState : uint8_t { BandTableUnbuilt = 0, BandTableBuilding = 1, BandTableBuilt = 2 };
extern std::atomic<uint8_t> gBandTableState[kFamilies * kTablesPerFamily];

// What every process needs before its first block: the sine and cosine
// tables, the pitch map and the sine family's first table, which the Lfo
// reads (once per process; the tables are fixed, so later calls return at
// once). The other band tables wait for requireBandTable. Rounds downward
// while it builds.
void prepareWavetables();
// prepareWavetables, then every band table not built yet, on two threads:
// for code that reads the tables directly.
void buildWavetables();
// Builds every table unconditionally, spreading the band tables over
// workerThreads threads (the calling one included); the result is the same
// bits for any thread count. wideVectors lets the summation use AVX2 where
// the processor has it (same bits; tests compare the two).
void buildWavetablesWith(int workerThreads, bool wideVectors = true);
// Benchmarks and tests: back to the state before the start, so the next
// prepareWavetables builds again and every other band table waits for its
// first use. The values stay in memory until overwritten.
void forgetWavetables();

void buildBandTableOnFirstUse(int32_t number);
// Makes band table number (family * 128 + index) hold its values, building it
// on this thread if no one has: the bits are those of the full build, in any
// rounding mode, from any thread. Numbers past the families (the silent one)
// and tables past builtTables are left alone. Needs prepareWavetables first.
inline void requireBandTable(int32_t number) {
    if (number < 0 || number >= kFamilies * kTablesPerFamily) return;
    if (gBandTableState[number].load(std::memory_order_acquire) == BandTableBuilt) return;
    buildBandTableOnFirstUse(number);
}

inline const float* bandTable(int family, int table) {
    return gWavetables.band[family * kTablesPerFamily + table];
}

// The fractional part of a phase in cycles, x - floor(x). A phase plus its
// step nearly always lies in (0, 2), where the floor is 0 or 1 and the same
// subtraction follows without the general floor; zeros and everything else
// take the general path, so the result is the same bits for every x.
inline double phaseFraction(double x) {
    if (x > 0.0 && x < 2.0) return x - (x >= 1.0 ? 1.0 : 0.0);
    return x - std::floor(x);
}

// Linearly interpolated read of a one-period table at phase x (cycles).
// Unsigned index arithmetic wraps every phase, however large, into the table.
inline double tableRead(const float* table, double x) {
    const double scaled = static_cast<double>(kTableSize) * x;
    // Phases are nearly always non-negative, where the floor is the
    // truncation and one conversion back serves the fraction too.
    int32_t n;
    double f;
    if (scaled >= 0.0 && scaled < 2147483648.0) {
        n = static_cast<int32_t>(scaled);
        f = scaled - static_cast<double>(n);
    } else {
        n = floorToInt(scaled);
        f = scaled - n;
    }
    const uint32_t index = static_cast<uint32_t>(n);
    const double a = table[index & kTableMask];
    const double b = table[(index + 1u) & kTableMask];
    return a + f * (b - a);
}

// Naive skewed triangle: -1 at p = 0, +1 at p = w, -1 at p = 1. Neither the
// phase nor w is limited here: w of 0 or 1 divides by zero (NaN or infinity
// out, nothing worse).
inline double skewedTriangle(double p, double w) {
    if (p <= w) return 2.0 * p / w - 1.0;
    return 2.0 * (1.0 - p) / (1.0 - w) - 1.0;
}

}  // namespace velmora
