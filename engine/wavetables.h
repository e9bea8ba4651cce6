// Band-limited single-cycle tables and the pitch map, built once at start.
#pragma once

#include <cstdint>

#include "engine/rounding.h"

namespace velmora {

constexpr int kTableSize = 4096;
constexpr int kTableMask = kTableSize - 1;
constexpr int kTablesPerFamily = 128;
constexpr int kFamilies = 3;
constexpr int kPitchMapSize = 32768;
constexpr int kPitchMapMask = kPitchMapSize - 1;

enum TableFamily : int { FamilySine = 0, FamilyParabola = 1, FamilySawtooth = 2 };

struct Wavetables {
    float sineTable[kTableSize];
    float cosineTable[kTableSize];
    // Family f's table t is band[f * 128 + t].
    float band[kFamilies * kTablesPerFamily][kTableSize];
    int32_t pitchMap[kPitchMapSize];
    int32_t builtTables;  // tables built per family (104 with our constants)
};

extern Wavetables gWavetables;

// Fills gWavetables (once per process; the tables are fixed, so later calls
// return at once). Rounds downward while it builds.
void buildWavetables();
// Builds the tables unconditionally, spreading the band tables over
// workerThreads threads (the calling one included); the result is the same
// bits for any thread count. wideVectors lets the summation use AVX2 where
// the processor has it (same bits; tests compare the two).
void buildWavetablesWith(int workerThreads, bool wideVectors = true);

inline const float* bandTable(int family, int table) {
    return gWavetables.band[family * kTablesPerFamily + table];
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
