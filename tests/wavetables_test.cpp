// The wavetable build: sine and cosine tables, the three families, their
// shapes after scaling, the pitch map, that the threaded build gives the
// same bits as a plain one-table-at-a-time summation, and that a table built
// on first use (by any thread, in any rounding mode, from a render) is the
// full build's table and the only one built.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "engine/wavetables.h"
#include "engine/wide_vectors.h"
#include "modules/sources/oscillator.h"
#include "support/test_support.h"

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
        ASSERT_EQ(table(FamilySine, t)[kTableSize], gWavetables.sineTable[0]) << "guard point of table " << t;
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
        // The rows go on with the guard point, a copy of point 0.
        saw.push_back(saw[0]);
        parabola.push_back(parabola[0]);
        EXPECT_EQ(std::memcmp(saw.data(), table(FamilySawtooth, c.table), sizeof(float) * (kTableSize + 1)), 0)
            << "sawtooth table " << c.table << " (" << harmonics << " harmonics)";
        EXPECT_EQ(std::memcmp(parabola.data(), table(FamilyParabola, c.table), sizeof(float) * (kTableSize + 1)), 0)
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

// A process's start: prepareWavetables alone, with every band table but the
// one it builds (the sine family's first, which the Lfo reads) filled with
// NaNs, so a read of a table nobody built shows and so does a build of a
// table nobody asked for.
class BandTablesOnFirstUse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        full = std::make_unique<Wavetables>();
        buildWavetablesWith(1, false);
        std::memcpy(full.get(), &gWavetables, sizeof(Wavetables));
    }
    static void TearDownTestSuite() { full.reset(); }
    void SetUp() override { startAfresh(); }
    void TearDown() override {
        allowWideVectors(true);
        std::memcpy(&gWavetables, full.get(), sizeof(Wavetables));
        buildWavetables();
    }
    static void startAfresh() {
        forgetWavetables();
        prepareWavetables();
        std::memset(gWavetables.band[1], 0xFF, sizeof(gWavetables.band[0]) * (kFamilies * kTablesPerFamily - 1));
    }
    // The points and the guard point after them.
    static bool asBuiltInFull(int number) {
        return std::memcmp(gWavetables.band[number], full->band[number], sizeof(float) * (kTableSize + 1)) == 0;
    }
    static bool poisoned(int number) {
        const float* t = gWavetables.band[number];
        return std::all_of(t, t + kTableSize + 1, [](float v) { return std::bit_cast<uint32_t>(v) == 0xFFFFFFFFu; });
    }
    // The band tables still holding NaNs.
    static std::vector<int> poisonedTables() {
        std::vector<int> numbers;
        for (int n = 1; n < kFamilies * kTablesPerFamily; ++n)
            if (poisoned(n)) numbers.push_back(n);
        return numbers;
    }
    static inline std::unique_ptr<Wavetables> full;
};

TEST_F(BandTablesOnFirstUse, BuildsTheFullBuildsTableAndNoOther) {
    constexpr int kSine = FamilySine * kTablesPerFamily;
    constexpr int kSaw = FamilySawtooth * kTablesPerFamily;
    constexpr int kParabola = FamilyParabola * kTablesPerFamily;
    struct Case {
        int number;
        bool builds;  // false: nothing to build (built at the start, past the plan, silent family)
    };
    // The table with the most harmonics, either side of a group of eight,
    // the last one, all three families; then numbers that must build nothing.
    const Case cases[] = {{kSaw + 0, true},       {kSaw + 7, true},        {kSaw + 8, true},
                          {kSaw + 51, true},      {kSaw + 103, true},      {kParabola + 0, true},
                          {kParabola + 51, true},  {kParabola + 103, true}, {kSine + 30, true},
                          {kSine + 103, true},    {kSine + 0, false},      {kSine + 104, false},
                          {kSaw + 104, false},    {kParabola + 127, false}, {kFamilies * kTablesPerFamily, false}};
    for (const Case& c : cases) {
        for (const int mode : {FE_TONEAREST, FE_DOWNWARD}) {
            for (const bool wide : {false, true}) {
                SCOPED_TRACE(testing::Message() << "table " << c.number << " mode " << mode << " wide " << wide);
                startAfresh();
                allowWideVectors(wide);
                const std::vector<int> before = poisonedTables();
                const int saved = std::fegetround();
                std::fesetround(mode);
                requireBandTable(c.number);
                std::fesetround(saved);
                EXPECT_EQ(std::fegetround(), saved);
                std::vector<int> expected = before;
                if (c.builds) {
                    EXPECT_TRUE(asBuiltInFull(c.number));
                    std::erase(expected, c.number);
                } else if (c.number < kFamilies * kTablesPerFamily) {
                    EXPECT_EQ(poisoned(c.number), c.number != kSine);
                }
                EXPECT_EQ(poisonedTables(), expected) << "a build touched a table not asked for";
                if (!c.builds) continue;
                // Built once: the next call finds it built and leaves it alone.
                gWavetables.band[c.number][5] = 42.0f;
                requireBandTable(c.number);
                EXPECT_EQ(gWavetables.band[c.number][5], 42.0f);
            }
        }
    }
}

TEST_F(BandTablesOnFirstUse, ThreadsAskingTogetherGetTheFullBuildsTables) {
    // One thread rounds downward as a render does, the other to nearest; they
    // walk the tables in opposite orders, so they meet on every table.
    auto askAll = [](int mode, bool forward) {
        std::fesetround(mode);
        for (int i = 0; i < kFamilies * kTablesPerFamily; ++i)
            requireBandTable(forward ? i : kFamilies * kTablesPerFamily - 1 - i);
    };
    std::thread other(askAll, FE_TONEAREST, false);
    askAll(FE_DOWNWARD, true);
    other.join();
    std::fesetround(FE_TONEAREST);
    for (int n = 0; n < kFamilies * kTablesPerFamily; ++n) {
        if (n % kTablesPerFamily < kBuiltTables) {
            ASSERT_TRUE(asBuiltInFull(n)) << n;
        } else {
            ASSERT_TRUE(poisoned(n)) << n;
        }
    }
}

// An Oscillator's block with its tables built on first use against the same
// block with every table built; the tables it reads are built, no others.
TEST_F(BandTablesOnFirstUse, OscillatorRendersTheFullBuildsBits) {
    constexpr uint32_t kParabolaBits = 1, kSawBits = 2;
    // Fixed-frequency fields: hertz = 128 * coarse field + fine field.
    auto field = [](int value) { return static_cast<float>(value - 64) / 128.0f; };
    struct Case {
        uint32_t flags;
        int coarseLeft, fineLeft, coarseRight, fineRight;  // 0 Hz reads table 0, the most harmonics
        std::vector<int> built;
    };
    const Case cases[] = {
        {0, 3, 56, 3, 56, {69}},                                                // a 440 Hz sine
        {kSawBits, 3, 56, 3, 56, {256 + 69}},                                   // 440 Hz
        {kParabolaBits, 0, 0, 0, 0, {128 + 0}},                                 // 0 Hz
        {kSawBits | OscStereo, 0, 55, 27, 64, {256 + 33, 256 + 99}},  // 55 and 3,520 Hz
        {kSawBits | OscSum, 3, 56, 3, 56, {256 + 69}},
        {kParabolaBits | OscNaivePulse, 3, 56, 3, 56, {}},                      // reads no table
        {3, 3, 56, 3, 56, {}},                                                  // the silent family
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        Voice voice{};
        std::vector<Frame> blocks[2];
        for (int pass = 0; pass < 2; ++pass) {
            test::resetEngineState(&voice);  // builds every table
            if (pass == 0) startAfresh();
            test::SignalRig rig(ModuleType::Oscillator, OscInputCount);
            rig.setBits(OscInFlags, c.flags | OscFixedFrequency);
            rig.set(OscInCoarse, field(c.coarseLeft), field(c.coarseRight));
            rig.set(OscInFine, field(c.fineLeft), field(c.fineRight));
            rig.set(OscInWidth, 0.3f);
            rig.set(OscInPhaseMod, 0.1f);
            rig.set(OscInAmplitude, 1.0f);
            Node* osc = rig.build();
            for (int32_t clock = 16; clock <= 48; clock += kBlockFrames) {
                test::renderBlock(*osc, clock);
                blocks[pass].insert(blocks[pass].end(), osc->out, osc->out + kBlockFrames);
            }
            if (pass == 0) {
                std::vector<int> expected;
                for (int n = 1; n < kFamilies * kTablesPerFamily; ++n)
                    if (std::find(c.built.begin(), c.built.end(), n) == c.built.end()) expected.push_back(n);
                EXPECT_EQ(poisonedTables(), expected);
                for (int n : c.built) EXPECT_TRUE(asBuiltInFull(n)) << n;
            }
            shutdownEngine();
        }
        ASSERT_EQ(blocks[0].size(), blocks[1].size());
        EXPECT_EQ(std::memcmp(blocks[0].data(), blocks[1].data(), sizeof(Frame) * blocks[0].size()), 0);
    }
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

// x - floor(x) by the general floor, out of line so that nothing moves
// across the rounding-mode change around the call.
[[gnu::noinline]] double fractionByFloor(double x) { return x - std::floor(x); }
[[gnu::noinline]] double fractionOfPhase(double x) { return phaseFraction(x); }

// The phase fraction's short way through (0, 2) gives the general floor's
// bits in both rounding directions: zeros of both signs (0 - 0 is -0 when
// rounding down), the smallest values, each side of 1 and of 2, negative,
// large and non-finite phases.
TEST(TableRead, PhaseFractionIsXMinusItsFloor) {
    const double inf = std::numeric_limits<double>::infinity();
    const double phases[] = {0.0, -0.0, 0x1p-1074, 0x1p-149, 0.25, 1.0 - 0x1p-53, 1.0, 1.0 + 0x1p-52, 1.5,
                             2.0 - 0x1p-52, 2.0, 2.5, -0x1p-60, -0.25, -1.0, 1e300, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN()};
    for (const int mode : {FE_DOWNWARD, FE_TONEAREST}) {
        const int saved = std::fegetround();
        for (const double x : phases) {
            std::fesetround(mode);
            const double expected = fractionByFloor(x);
            const double got = fractionOfPhase(x);
            std::fesetround(saved);
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected))
                << x << (mode == FE_DOWNWARD ? " downward" : " nearest");
        }
    }
}

}  // namespace
}  // namespace velmora
