// The wavetable build: sine and cosine tables, the three families, their
// shapes after scaling, the pitch map, and that the threaded build gives the
// same bits as a plain one-table-at-a-time summation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"

namespace velmora {
namespace {

constexpr int kBuiltTables = 104;  // distinct harmonic counts over the 128 keys

class WavetableBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite() { buildWavetables(); }
    static const float* table(int family, int t) { return bandTable(family, t); }
};

TEST_F(WavetableBuild, SineAndCosineTables) {
    const auto& w = gWavetables;
    EXPECT_EQ(w.sineTable[0], 0.0f);
    EXPECT_EQ(w.sineTable[1024], 1.0f);
    EXPECT_EQ(w.cosineTable[0], 1.0f);
    const long double step = 2.0L * 3.14159265358979323846264338327950288L / kTableSize;
    for (int i = 0; i < kTableSize; ++i) {
        // Rounded down to a float: at most one float step below the true value.
        ASSERT_NEAR(w.sineTable[i], static_cast<double>(sinl(step * i)), 0x1p-23) << i;
        ASSERT_NEAR(w.cosineTable[i], static_cast<double>(cosl(step * i)), 0x1p-23) << i;
    }
}

TEST_F(WavetableBuild, SineFamilyCopiesAndUnbuiltTablesStayZero) {
    EXPECT_EQ(gWavetables.builtTables, kBuiltTables);
    for (int t = 0; t < kBuiltTables; ++t) {
        ASSERT_EQ(std::memcmp(table(FamilySine, t), gWavetables.sineTable, sizeof(gWavetables.sineTable)), 0)
            << "table " << t;
    }
    for (int family = 0; family < kFamilies; ++family) {
        for (int t = kBuiltTables; t < kTablesPerFamily; ++t) {
            const float* p = table(family, t);
            ASSERT_TRUE(std::all_of(p, p + kTableSize, [](float v) { return v == 0.0f; }))
                << "family " << family << " table " << t;
        }
    }
}

TEST_F(WavetableBuild, SingleHarmonicTable) {
    const double step = 2.0 * 3.141592653589793 / kTableSize;
    for (int j = 0; j < kTableSize; ++j) {
        ASSERT_NEAR(table(FamilySawtooth, 103)[j], 0.6290545 * std::sin(step * j), 2e-7) << j;
        ASSERT_NEAR(table(FamilyParabola, 103)[j], -0.8109645 * std::cos(step * j), 2e-7) << j;
    }
}

TEST_F(WavetableBuild, ShapesAfterScaling) {
    struct ShapeCase {
        int table;  // keys 0..90 each own the table of their number
        double sawPeak, parabolaLow, parabolaHigh;
    };
    const ShapeCase cases[] = {
        {69, 0.9745, -0.6670, 1.2921},  // 440 Hz, 50 harmonics
        {33, 0.9972, -0.6670, 1.3282},  // 55 Hz, 400 harmonics
    };
    for (const ShapeCase& c : cases) {
        const float* saw = table(FamilySawtooth, c.table);
        const float* parabola = table(FamilyParabola, c.table);
        const auto [sawMin, sawMax] = std::minmax_element(saw, saw + kTableSize);
        EXPECT_NEAR(*sawMax, c.sawPeak, 5e-4) << c.table;
        EXPECT_NEAR(*sawMin, -c.sawPeak, 5e-4) << c.table;
        // A falling sawtooth: the peak just after phase 0, the trough just before 1.
        EXPECT_LT(sawMax - saw, kTableSize / 8) << c.table;
        EXPECT_GT(sawMin - saw, kTableSize * 7 / 8) << c.table;
        const auto [parMin, parMax] = std::minmax_element(parabola, parabola + kTableSize);
        EXPECT_EQ(parMin - parabola, 0) << c.table;
        EXPECT_EQ(parMax - parabola, kTableSize / 2) << c.table;
        EXPECT_NEAR(*parMin, c.parabolaLow, 5e-4) << c.table;
        EXPECT_NEAR(*parMax, c.parabolaHigh, 5e-4) << c.table;
    }
}

TEST_F(WavetableBuild, PitchMap) {
    struct MapCase {
        int index, table;
    };
    const MapCase cases[] = {
        {0, 0},       {16, 0},      {17, 1},       // table 0 serves 0..16
        {831, 69},    {880, 69},    {881, 70},     // 440 Hz with 50 harmonics
        {1759, 81},   {1760, 82},                  // key 81's 2f falls just short of 1,760
        {14917, 102}, {14918, 103}, {22350, 103},  // the last table from 14,918 on
        {22351, 103}, {32767, 103},
    };
    for (const MapCase& c : cases) EXPECT_EQ(gWavetables.pitchMap[c.index], c.table) << c.index;
    // The map never goes down and names only built tables.
    for (int m = 1; m < kPitchMapSize; ++m) {
        ASSERT_GE(gWavetables.pitchMap[m], gWavetables.pitchMap[m - 1]) << m;
        ASSERT_LT(gWavetables.pitchMap[m], kBuiltTables) << m;
    }
}

// The summation written the plain way: table by table, harmonic by harmonic,
// point by point with the index taken mod 4096 each time.
void plainBandTable(int harmonics, std::vector<float>& saw, std::vector<float>& parabola) {
    DownwardRounding downward;
    saw.assign(kTableSize, 0.0f);
    parabola.assign(kTableSize, 0.0f);
    for (int k = 1; k <= harmonics; ++k) {
        const double c = mathCos(3.141592653589793 * 0.5 * (k - 1) / harmonics);
        const double w = c * c / k;
        const double a = (k % 2 == 1 ? -1.0 : 1.0) * 4.0 * (w / k);
        for (int j = 0; j < kTableSize; ++j) {
            const int n = (k * j) % kTableSize;
            saw[j] = static_cast<float>(saw[j] + w * gWavetables.sineTable[n]);
            parabola[j] = static_cast<float>(parabola[j] + a * gWavetables.cosineTable[n]);
        }
    }
    for (int j = 0; j < kTableSize; ++j) {
        saw[j] = static_cast<float>(saw[j] * 0.6290544867515564);
        parabola[j] = static_cast<float>(parabola[j] * 0.2027411162853241);
    }
}

TEST_F(WavetableBuild, MatchesPlainSummationBitForBit) {
    struct KeyCase {
        int key;  // for keys 0..90 the table number is the key
        int table;
    };
    const KeyCase cases[] = {{0, 0}, {33, 33}, {69, 69}, {90, 90}, {125, 103}};
    std::vector<float> saw, parabola;
    for (const KeyCase& c : cases) {
        int harmonics;
        {
            DownwardRounding downward;
            harmonics = floorToInt(22050.0 / keyFrequency(c.key));
        }
        plainBandTable(harmonics, saw, parabola);
        EXPECT_EQ(std::memcmp(saw.data(), table(FamilySawtooth, c.table), sizeof(float) * kTableSize), 0)
            << "sawtooth table " << c.table << " (" << harmonics << " harmonics)";
        EXPECT_EQ(std::memcmp(parabola.data(), table(FamilyParabola, c.table), sizeof(float) * kTableSize), 0)
            << "parabola table " << c.table;
    }
}

TEST_F(WavetableBuild, SameBitsForAnyThreadCountAndVectorWidth) {
    auto snapshot = std::make_unique<velmora::Wavetables>();
    buildWavetablesWith(1, false);
    std::memcpy(snapshot.get(), &gWavetables, sizeof(gWavetables));
    struct BuildCase {
        int threads;
        bool wideVectors;
    };
    for (const BuildCase c : {BuildCase{2, true}, BuildCase{3, true}, BuildCase{2, false}}) {
        buildWavetablesWith(c.threads, c.wideVectors);
        EXPECT_EQ(std::memcmp(snapshot.get(), &gWavetables, sizeof(gWavetables)), 0)
            << c.threads << " threads, wide vectors " << c.wideVectors;
    }
}

TEST_F(WavetableBuild, LaterCallsKeepTheTables) {
    const float before = gWavetables.band[FamilySawtooth * kTablesPerFamily + 5][100];
    gWavetables.band[FamilySawtooth * kTablesPerFamily + 5][100] = 42.0f;
    buildWavetables();  // already built: returns at once
    EXPECT_EQ(gWavetables.band[FamilySawtooth * kTablesPerFamily + 5][100], 42.0f);
    gWavetables.band[FamilySawtooth * kTablesPerFamily + 5][100] = before;
}

// The interpolated read at any phase: the floor of 4096 x picks the pair (the
// index wraps into the table), its remainder the blend; negative, exact,
// and wrapped phases alike.
TEST(TableRead, InterpolatesAtTheFloorOfTheScaledPhase) {
    std::vector<float> table(kTableSize);
    for (int i = 0; i < kTableSize; ++i) table[i] = static_cast<float>(i % 97) - 40.0f;
    const double phases[] = {0.0, 0.5, 0.3, 0.99999, 1.0, 1.7, -0.25, -1e-9, -3.75, 300.3, -300.3, 0x1p-40};
    DownwardRounding rounding;
    for (const double x : phases) {
        const double scaled = kTableSize * x;
        const double n = std::floor(scaled);
        const int64_t i = static_cast<int64_t>(n);
        const double a = table[static_cast<size_t>(((i % kTableSize) + kTableSize) % kTableSize)];
        const double b = table[static_cast<size_t>((((i + 1) % kTableSize) + kTableSize) % kTableSize)];
        EXPECT_EQ(tableRead(table.data(), x), a + (scaled - n) * (b - a)) << x;
    }
}

}  // namespace
}  // namespace velmora
