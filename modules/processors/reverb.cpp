// The stereo room reverb: per side eight low-passed feedback combs in
// parallel, then four all-passes in series, fed by one mono sum; the sides are
// cross-mixed by the width and each output channel is DC-blocked.
#include "modules/processors/reverb.h"

#include <array>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/wide_vectors.h"
#include "modules/processors/routing.h"

namespace velmora {

namespace {

constexpr int kCombs = 8;
constexpr int kAllPasses = 4;
constexpr int kLinesPerSide = kCombs + kAllPasses;

// Line lengths in frames, in memory order: left combs, left all-passes, right
// combs, right all-passes. Every second line is 23 frames longer than its
// partner on the other side, which spreads the two sides' echoes.
constexpr uint16_t kLineFrames[2 * kLinesPerSide] = {
    1116, 1211, 1277, 1379, 1422, 1514, 1557, 1640, 556, 464, 341, 248,
    1139, 1188, 1300, 1356, 1445, 1491, 1580, 1617, 579, 441, 364, 225,
};

struct LineOffsets {
    uint32_t start[2 * kLinesPerSide];
};

// The lines lie end to end at the start of the private memory.
constexpr LineOffsets lineOffsets() {
    LineOffsets offsets{};
    uint32_t next = 0;
    for (int k = 0; k < 2 * kLinesPerSide; ++k) {
        offsets.start[k] = next;
        next += kLineFrames[k];
    }
    return offsets;
}
constexpr LineOffsets kLineOffsets = lineOffsets();
static_assert(kLineOffsets.start[2 * kLinesPerSide - 1] + kLineFrames[2 * kLinesPerSide - 1] == 25450);
static_assert(25450 * sizeof(float) <= kDelayMemoryBytes);

// Room size 0..1 maps the comb feedback onto 0.703125..0.984375.
constexpr double kRoomScale = 0.28125;
constexpr double kRoomOffset = 0.703125;
// The all-pass gain: 0.618 as the nearest 32-bit float.
constexpr double kAllPassGain = 0.6179999709129333;

// State words: per side, a (position, filter store) pair for each comb, then
// one position per all-pass; then the two output high-passes.
constexpr int kSideWords = 20;  // 2 * kCombs + kAllPasses
enum : int {
    CombPosition = 0,     // + 2k: comb k position
    CombStore = 1,        // + 2k: comb k filter store
    AllPassPosition = 16,  // + j: all-pass j position
    RightSide = kSideWords,  // the right side's words start here
    DcLeftIn = 40,
    DcLeftOut = 41,
    DcRightIn = 42,
    DcRightOut = 43,
};

// One side's combs and all-passes, with its positions and stores copied out
// of the state words for the frame loop. Positions only ever count from 0 up
// to their line's length and wrap there; no input value reaches them, so the
// lines are never addressed outside the memory.
struct Side {
    float* lines[kLinesPerSide];
    uint32_t lengths[kLinesPerSide];
    uint32_t positions[kLinesPerSide];
    float stores[kCombs];

    Side(Node& node, int side) {
        float* memory = static_cast<float*>(node.buffer);
        const int base = side * kSideWords;
        for (int k = 0; k < kLinesPerSide; ++k) {
            lines[k] = memory + kLineOffsets.start[side * kLinesPerSide + k];
            lengths[k] = kLineFrames[side * kLinesPerSide + k];
        }
        for (int k = 0; k < kCombs; ++k) {
            positions[k] = node.state.u[base + CombPosition + 2 * k];
            stores[k] = node.state.f[base + CombStore + 2 * k];
        }
        for (int j = 0; j < kAllPasses; ++j) {
            positions[kCombs + j] = node.state.u[base + AllPassPosition + j];
        }
    }

    void save(Node& node, int side) const {
        const int base = side * kSideWords;
        for (int k = 0; k < kCombs; ++k) {
            node.state.u[base + CombPosition + 2 * k] = positions[k];
            node.state.f[base + CombStore + 2 * k] = stores[k];
        }
        for (int j = 0; j < kAllPasses; ++j) {
            node.state.u[base + AllPassPosition + j] = positions[kCombs + j];
        }
    }

    // The side's wet signal for a whole block from the mono feed. Every line
    // is longer than a block, so no cell written in this block is read in
    // it: each frame still sums its combs in order and passes its all-passes
    // in order, whichever way the work is ordered.
    void run(const float* in, double feedback, double damping, double* wet) {
        // The combs frame by frame: their eight filter stores are independent
        // chains that run side by side.
        float* combLines[kCombs];
        uint32_t combPositions[kCombs];
        float combStores[kCombs];
        for (int k = 0; k < kCombs; ++k) {
            combLines[k] = lines[k];
            combPositions[k] = positions[k];
            combStores[k] = stores[k];
        }
        for (int i = 0; i < kBlockFrames; ++i) {
            double acc = 0.0;
            for (int k = 0; k < kCombs; ++k) {
                float& cell = combLines[k][combPositions[k]];
                const float o = cell;
                acc = acc + o;
                combStores[k] = static_cast<float>(o + (combStores[k] - static_cast<double>(o)) * damping);
                cell = static_cast<float>((in[i] + combStores[k] * feedback) + kDenormalGuard);
                if (++combPositions[k] >= lengths[k]) combPositions[k] = 0;
            }
            wet[i] = acc;
        }
        for (int k = 0; k < kCombs; ++k) {
            positions[k] = combPositions[k];
            stores[k] = combStores[k];
        }
        // The all-passes line by line: within a line the frames do not depend
        // on each other.
        for (int j = kCombs; j < kLinesPerSide; ++j) {
            float* line = lines[j];
            const uint32_t length = lengths[j];
            uint32_t position = positions[j];
            for (int i = 0; i < kBlockFrames; ++i) {
                const float o = line[position];
                const float t = static_cast<float>((wet[i] + kAllPassGain * o) + kDenormalGuard);
                line[position] = t;
                wet[i] = o - kAllPassGain * t;
                if (++position >= length) position = 0;
            }
            positions[j] = position;
        }
    }
};

// Both sides at once, each side in its own lane of a pair: the left side's
// line k in lane 0, the right side's line k in lane 1. The two sides share
// their feed and their coefficients, and each lane rounds exactly as the
// single-side code does, so every line sees the same values as in Side::run.
struct SidePair {
    Side* sides[2];

    // Frames until the first of the lines in [first, last) wraps, at most
    // `remaining`; every position is below its line's length, so at least 1.
    int framesBeforeWrap(int first, int last, int remaining) const {
        int n = remaining;
        for (int s = 0; s < 2; ++s) {
            for (int k = first; k < last; ++k) {
                const int left = static_cast<int>(sides[s]->lengths[k] - sides[s]->positions[k]);
                n = left < n ? left : n;
            }
        }
        return n;
    }

    void advance(int first, int last, int n) {
        for (int s = 0; s < 2; ++s) {
            for (int k = first; k < last; ++k) {
                uint32_t& position = sides[s]->positions[k];
                position += static_cast<uint32_t>(n);
                if (position >= sides[s]->lengths[k]) position = 0;
            }
        }
    }

    // Combs [first, first + kGroup) added onto acc (or, for the first group,
    // onto 0.0 into acc), frame by frame; the group's filter stores are
    // independent chains that run side by side. The block is cut where a line
    // wraps, so the frame loop itself never wraps. The feed comes as pairs
    // holding the frame's feed in both lanes.
    template <int kGroup, bool kFirst>
    void runCombs(int first, const FramePair* feeds, double feedback, double damping, FramePair* acc) {
        FramePair stores[kGroup];
        for (int k = 0; k < kGroup; ++k) {
            stores[k] = FramePair{sides[0]->stores[first + k], sides[1]->stores[first + k]};
        }
        int i = 0;
        while (i < kBlockFrames) {
            const int n = framesBeforeWrap(first, first + kGroup, kBlockFrames - i);
            float* cellsLeft[kGroup];
            float* cellsRight[kGroup];
            for (int k = 0; k < kGroup; ++k) {
                cellsLeft[k] = sides[0]->lines[first + k] + sides[0]->positions[first + k];
                cellsRight[k] = sides[1]->lines[first + k] + sides[1]->positions[first + k];
            }
            for (int j = 0; j < n; ++j) {
                const FramePair feed = feeds[i + j];
                FramePair sum = kFirst ? FramePair{0.0, 0.0} : acc[i + j];
                for (int k = 0; k < kGroup; ++k) {
                    const FramePair o = loadCells(cellsLeft[k] + j, cellsRight[k] + j);
                    sum = sum + o;
                    stores[k] = roundToFloats(o + (stores[k] - o) * damping);
                    storeCells(cellsLeft[k] + j, cellsRight[k] + j, (feed + stores[k] * feedback) + kDenormalGuard);
                }
                acc[i + j] = sum;
            }
            advance(first, first + kGroup, n);
            i += n;
        }
        for (int k = 0; k < kGroup; ++k) {
            sides[0]->stores[first + k] = static_cast<float>(stores[k][0]);
            sides[1]->stores[first + k] = static_cast<float>(stores[k][1]);
        }
    }

    // The all-passes line by line: within a line the frames do not depend on
    // each other, as every line is longer than a block.
    void runAllPasses(FramePair* wet) {
        for (int k = kCombs; k < kLinesPerSide; ++k) {
            int i = 0;
            while (i < kBlockFrames) {
                const int n = framesBeforeWrap(k, k + 1, kBlockFrames - i);
                float* cellsLeft = sides[0]->lines[k] + sides[0]->positions[k];
                float* cellsRight = sides[1]->lines[k] + sides[1]->positions[k];
                for (int j = 0; j < n; ++j) {
                    const FramePair o = loadCells(cellsLeft + j, cellsRight + j);
                    const FramePair t =
                        storeCells(cellsLeft + j, cellsRight + j, (wet[i + j] + kAllPassGain * o) + kDenormalGuard);
                    wet[i + j] = o - kAllPassGain * t;
                }
                advance(k, k + 1, n);
                i += n;
            }
        }
    }

    void run(const float* in, double feedback, double damping, FramePair* wet) {
        FramePair feeds[kBlockFrames];
        for (int i = 0; i < kBlockFrames; ++i) feeds[i] = FramePair{in[i], in[i]};
        runCombs<kCombs / 2, true>(0, feeds, feedback, damping, wet);
        runCombs<kCombs / 2, false>(kCombs / 2, feeds, feedback, damping, wet);
        runAllPasses(wet);
    }
};

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The output mix of the two sides' wet signals with the dry input.
struct WetMix {
    double dry;
    double same;   // a side's wet into its own channel
    double cross;  // a side's wet into the other channel
};

// The stereo block with AVX2, giving the bits of SidePair followed by the
// output mix and high-pass. Every line is longer than a block, so no cell
// written in a block is read in it: each line's 16 cells are read where they
// lie (or from a copy, for a line the block wraps) and written back at the
// end. The comb sums, the all-passes and the mix do not depend on the combs'
// filter stores, so they run first, four frames to a register; then two
// chains that each wait on themselves frame after frame run side by side:
// the filter stores, four lines to a register, and the output high-pass.
// Each value is computed with the same operations in the same order as in
// the plain path. The lines' positions and the filter stores come straight
// from the node's state words and go back to them, a register at a time,
// without the plain path's Side copies.
struct WideSides {
    static constexpr int kLines = 2 * kLinesPerSide;  // left lines, then right lines
    static constexpr int kCombLines = 2 * kCombs;

    Node& node;

    // A block the line wraps in: its cells [0, n) lie from the position to
    // the line's end, cells [n, 16) from the line's start. Each eight cells
    // move as two masked halves, without a branch per cell: the lanes below n
    // at the position, the others at the line's start less n, where lane i
    // finds cell i - n; a masked-off lane is never touched.
    struct Wrap {
        float* before;           // cell 0's place
        float* after;            // the line's start less n
        __m256i beforeLanes[2];  // lanes i < n of each eight
        __m256i afterLanes[2];   // lanes i >= n

        __attribute__((target("avx2"))) Wrap(float* line, uint32_t length, uint32_t position) {
            const uint32_t n = length - position;
            before = line + position;
            after = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(line) - n * sizeof(float));
            const __m256i wrapAt = _mm256_set1_epi32(static_cast<int>(n));
            for (int h = 0; h < 2; ++h) {
                const __m256i lane = _mm256_setr_epi32(8 * h, 8 * h + 1, 8 * h + 2, 8 * h + 3, 8 * h + 4, 8 * h + 5,
                                                       8 * h + 6, 8 * h + 7);
                beforeLanes[h] = _mm256_cmpgt_epi32(wrapAt, lane);
                afterLanes[h] = _mm256_xor_si256(beforeLanes[h], _mm256_set1_epi32(-1));
            }
        }
    };

    // The line's next block of cells from its position, wrapping at its end;
    // masked lanes read as zero bits, so the two halves are joined by OR.
    __attribute__((target("avx2"))) static void copyOut(const Wrap& wrap, float* cells) {
        for (int h = 0; h < 2; ++h) {
            const __m256 before = _mm256_maskload_ps(wrap.before + 8 * h, wrap.beforeLanes[h]);
            const __m256 after = _mm256_maskload_ps(wrap.after + 8 * h, wrap.afterLanes[h]);
            _mm256_store_ps(cells + 8 * h, _mm256_or_ps(before, after));
        }
    }

    // The cells back into the line from its position, wrapping at its end.
    __attribute__((target("avx2"))) static void copyIn(const Wrap& wrap, const float* cells) {
        for (int h = 0; h < 2; ++h) {
            const __m256 v = _mm256_load_ps(cells + 8 * h);
            _mm256_maskstore_ps(wrap.before + 8 * h, wrap.beforeLanes[h], v);
            _mm256_maskstore_ps(wrap.after + 8 * h, wrap.afterLanes[h], v);
        }
    }

    // A side's words read straight from the state, a register at a time: the
    // combs' (position, store) pairs split into their eight positions and
    // eight stores, and the four all-pass positions. (Words written one at a
    // time and read back as a register at once would wait for the stores to
    // leave the store buffer.)
    struct SideWords {
        __m256i combPositions;
        __m256 stores;
        __m128i allPassPositions;
    };

    __attribute__((target("avx2"))) SideWords loadSide(int s) const {
        static_assert(CombPosition == 0 && CombStore == 1 && AllPassPosition == 2 * kCombs);
        const float* words = node.state.f + s * kSideWords;
        const __m256 pairsLow = _mm256_loadu_ps(words);       // combs 0-3
        const __m256 pairsHigh = _mm256_loadu_ps(words + 8);  // combs 4-7
        // The shuffles give combs 0 1 4 5 | 2 3 6 7; the permute orders them.
        const __m256 positions = _mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 stores = _mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(3, 1, 3, 1));
        constexpr int kOrder = _MM_SHUFFLE(3, 1, 2, 0);
        return {
            _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(positions), kOrder)),
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(stores), kOrder)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + AllPassPosition)),
        };
    }

    __attribute__((target("avx2"))) static __m256i combLineLengths(int s) {
        const int first = s * kLinesPerSide;
        return _mm256_setr_epi32(kLineFrames[first], kLineFrames[first + 1], kLineFrames[first + 2],
                                 kLineFrames[first + 3], kLineFrames[first + 4], kLineFrames[first + 5],
                                 kLineFrames[first + 6], kLineFrames[first + 7]);
    }

    __attribute__((target("avx2"))) static __m128i allPassLineLengths(int s) {
        const int first = s * kLinesPerSide + kCombs;
        return _mm_setr_epi32(kLineFrames[first], kLineFrames[first + 1], kLineFrames[first + 2],
                              kLineFrames[first + 3]);
    }

    // Bit k set where the side's line k wraps within the block: its position
    // plus a block passes its length. Positions and lengths stay far below
    // 2^31, so the signed compares order them.
    __attribute__((target("avx2"))) static uint32_t wrappingLines(int s, const SideWords& w) {
        static_assert(kLinesPerSide == 12);
        const __m256i block = _mm256_set1_epi32(kBlockFrames);
        const __m256i combs = _mm256_cmpgt_epi32(_mm256_add_epi32(w.combPositions, block), combLineLengths(s));
        const __m128i allPasses = _mm_cmpgt_epi32(_mm_add_epi32(w.allPassPositions, _mm256_castsi256_si128(block)),
                                                  allPassLineLengths(s));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(combs)) |
                                     (_mm_movemask_ps(_mm_castsi128_ps(allPasses)) << 8));
    }

    // The side's positions a block on (back by the line's length where they
    // pass it) and its stores, into its state words.
    __attribute__((target("avx2"))) void saveSide(int s, const SideWords& w) {
        const __m256i block = _mm256_set1_epi32(kBlockFrames);
        const __m256i combLengths = combLineLengths(s);
        const __m128i allPassLengths = allPassLineLengths(s);
        const __m256i c = _mm256_add_epi32(w.combPositions, block);
        const __m128i a = _mm_add_epi32(w.allPassPositions, _mm256_castsi256_si128(block));
        // Lanes below their length keep their sum; the others lose the length.
        const __m256 positions =
            _mm256_castsi256_ps(_mm256_sub_epi32(c, _mm256_andnot_si256(_mm256_cmpgt_epi32(combLengths, c), combLengths)));
        const __m128i allPasses = _mm_sub_epi32(a, _mm_andnot_si128(_mm_cmpgt_epi32(allPassLengths, a), allPassLengths));
        // Pairs 0 1 4 5 and 2 3 6 7, then ordered by halves.
        const __m256 low = _mm256_unpacklo_ps(positions, w.stores);
        const __m256 high = _mm256_unpackhi_ps(positions, w.stores);
        float* words = node.state.f + s * kSideWords;
        _mm256_storeu_ps(words, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(words + 8, _mm256_permute2f128_ps(low, high, 0x31));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + AllPassPosition), allPasses);
    }

    // An 8 x 8 block of floats transposed: to[c][r] = from[r][c]. Each
    // register is loaded with halves of rows r and r + 4, so a 4 x 4
    // transpose inside each half finishes the work.
    __attribute__((target("avx2"))) static void transpose(const float* const from[8], float* const to[8]) {
        __m256 a[8];
        for (int r = 0; r < 4; ++r) {
            a[r] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(from[r])), _mm_loadu_ps(from[r + 4]), 1);
            a[r + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(from[r] + 4)),
                                            _mm_loadu_ps(from[r + 4] + 4), 1);
        }
        for (int h = 0; h < 8; h += 4) {
            const __m256 t0 = _mm256_unpacklo_ps(a[h], a[h + 1]);
            const __m256 t1 = _mm256_unpackhi_ps(a[h], a[h + 1]);
            const __m256 t2 = _mm256_unpacklo_ps(a[h + 2], a[h + 3]);
            const __m256 t3 = _mm256_unpackhi_ps(a[h + 2], a[h + 3]);
            _mm256_storeu_ps(to[h], _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(to[h + 1], _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
            _mm256_storeu_ps(to[h + 2], _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(to[h + 3], _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
        }
    }

    // A 4 x 4 block of doubles transposed: row c of `to` (rows kCombLines
    // apart) gets column c of the four registers.
    __attribute__((target("avx2"))) static void transposeInto(const __m256d rows[4], double* to) {
        const __m256d t0 = _mm256_unpacklo_pd(rows[0], rows[1]);
        const __m256d t1 = _mm256_unpackhi_pd(rows[0], rows[1]);
        const __m256d t2 = _mm256_unpacklo_pd(rows[2], rows[3]);
        const __m256d t3 = _mm256_unpackhi_pd(rows[2], rows[3]);
        _mm256_store_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_store_pd(to + kCombLines, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_store_pd(to + 2 * kCombLines, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_store_pd(to + 3 * kCombLines, _mm256_permute2f128_pd(t1, t3, 0x31));
    }

    // Two frames' z, x * dry + (w * same + w swapped * cross), from their
    // input frames (four floats) and their wet pairs.
    __attribute__((target("avx2"))) static __m256d mixFrames(__m128 frames, __m256d w, const WetMix& mix) {
        const __m256d crossed = _mm256_permute_pd(w, 0x5);
        return _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(frames), _mm256_set1_pd(mix.dry)),
                             _mm256_add_pd(_mm256_mul_pd(w, _mm256_set1_pd(mix.same)),
                                           _mm256_mul_pd(crossed, _mm256_set1_pd(mix.cross))));
    }

    __attribute__((target("avx2"))) void run(const float* in, double feedback, double damping, const Frame* input,
                                             const WetMix& mix, FramePair& dcIn, FramePair& dcOut, Frame* out) {
        static_assert(kCombs == 8 && kBlockFrames == 16, "each side's combs make two 8 x 8 blocks");
        // cells[l]: line l's 16 cells of the block (left lines 0-11, right
        // 12-23), where they lie or, for the few lines the block wraps (bit k
        // of a side's wraps), in a copy.
        alignas(32) float copies[kLines][kBlockFrames];
        float* cells[kLines];
        float* memory = static_cast<float*>(node.buffer);
        SideWords words[2];
        alignas(32) uint32_t positions[2][16];  // combs 0-7, all-passes 8-11
        uint32_t wraps[2];
        for (int s = 0; s < 2; ++s) {
            words[s] = loadSide(s);
            _mm256_store_si256(reinterpret_cast<__m256i*>(&positions[s][0]), words[s].combPositions);
            _mm_store_si128(reinterpret_cast<__m128i*>(&positions[s][kCombs]), words[s].allPassPositions);
            wraps[s] = wrappingLines(s, words[s]);
            for (int k = 0; k < kLinesPerSide; ++k) {
                cells[s * kLinesPerSide + k] = memory + kLineOffsets.start[s * kLinesPerSide + k] + positions[s][k];
            }
            for (uint32_t w = wraps[s]; w != 0; w &= w - 1) {
                const int k = __builtin_ctz(w);
                const int l = s * kLinesPerSide + k;
                copyOut(Wrap(memory + kLineOffsets.start[l], kLineFrames[l], positions[s][k]), copies[l]);
                cells[l] = copies[l];
            }
        }

        // The combs' cells widened once, four frames of a line to a register:
        // each side's sum of its comb outputs in comb order, four frames at a
        // time (they come from the cells read, not from the stores), and the
        // same values four lines to a register by frame, byFrame[i][c], left
        // combs 0-7, right 8-15, for the filter stores.
        alignas(32) double sums[2][kBlockFrames];
        alignas(32) double byFrame[kBlockFrames][kCombLines];
        for (int s = 0; s < 2; ++s) {
            for (int i = 0; i < kBlockFrames; i += 4) {
                __m256d sum = _mm256_setzero_pd();
                for (int h = 0; h < kCombs; h += 4) {
                    __m256d lines[4];
                    for (int r = 0; r < 4; ++r) {
                        lines[r] = _mm256_cvtps_pd(_mm_loadu_ps(cells[s * kLinesPerSide + h + r] + i));
                        sum = _mm256_add_pd(sum, lines[r]);
                    }
                    transposeInto(lines, &byFrame[i][s * kCombs + h]);
                }
                _mm256_store_pd(&sums[s][i], sum);
            }
        }

        // Three chains run side by side, frame after frame: the combs' filter
        // stores, four lines to a register, which wait on themselves; the
        // all-passes, four frames of each side at a time, one all-pass a
        // frame, so four frames have passed all four every fourth frame; and
        // the output high-pass, which waits on itself and follows the
        // all-passes four frames behind. In between, the mix of four frames
        // and the high-pass's part that does not wait on its output,
        // (z - previous z as a float) + guard.
        __m256d stores[kCombLines / 4];
        for (int g = 0; g < kCombLines / 4; ++g) {
            const __m256 side = words[g / 2].stores;
            stores[g] = _mm256_cvtps_pd(g % 2 == 0 ? _mm256_castps256_ps128(side) : _mm256_extractf128_ps(side, 1));
        }
        const __m256d damp = _mm256_set1_pd(damping);
        const __m256d back = _mm256_set1_pd(feedback);
        const __m256d guard = _mm256_set1_pd(kDenormalGuard);
        const __m256d gain = _mm256_set1_pd(kAllPassGain);
        // The feed widened once, so each frame broadcasts it from memory.
        alignas(32) double feeds[kBlockFrames];
        for (int i = 0; i < kBlockFrames; i += 4) _mm256_store_pd(&feeds[i], _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
        alignas(32) float written[kBlockFrames][kCombLines];
        alignas(16) FramePair ahead[kBlockFrames];
        __m256d wet[2];
        FramePair level = dcOut;
        // The high half holds the z before the next group's first frame, as floats.
        __m256d lastRounded = _mm256_set_m128d(reinterpret_cast<__m128d>(dcIn), reinterpret_cast<__m128d>(dcIn));
        constexpr int kLag = 4;
#pragma GCC unroll 16
        for (int i = 0; i < kBlockFrames; ++i) {
            const __m256d feed = _mm256_broadcast_sd(&feeds[i]);
            __m128 rounded[kCombLines / 4];
            for (int g = 0; g < kCombLines / 4; ++g) {
                const __m256d o = _mm256_load_pd(&byFrame[i][4 * g]);
                stores[g] = _mm256_cvtps_pd(
                    _mm256_cvtpd_ps(_mm256_add_pd(o, _mm256_mul_pd(_mm256_sub_pd(stores[g], o), damp))));
                rounded[g] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(feed, _mm256_mul_pd(stores[g], back)), guard));
            }
            _mm256_store_ps(&written[i][0], _mm256_set_m128(rounded[1], rounded[0]));
            _mm256_store_ps(&written[i][kCombs], _mm256_set_m128(rounded[3], rounded[2]));

            const int first = i - i % 4;  // the four frames in the all-passes
            const int j = kCombs + i % 4;  // their all-pass this frame
            for (int s = 0; s < 2; ++s) {
                if (i % 4 == 0) wet[s] = _mm256_load_pd(&sums[s][first]);
                float* cell = cells[s * kLinesPerSide + j] + first;
                const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(cell));
                const __m128 t = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(wet[s], _mm256_mul_pd(gain, o)), guard));
                _mm_storeu_ps(cell, t);
                wet[s] = _mm256_sub_pd(o, _mm256_mul_pd(gain, _mm256_cvtps_pd(t)));
            }
            if (i % 4 == 3) {
                // Frames first and first + 2 in evens, first + 1 and first + 3
                // in odds, two frames to a register. A frame's high-pass
                // subtracts the frame before's z as floats: the evens' for the
                // odds; for the evens, the last group's final one and the odds'
                // first.
                const __m256d evens = _mm256_unpacklo_pd(wet[0], wet[1]);
                const __m256d odds = _mm256_unpackhi_pd(wet[0], wet[1]);
                const __m128d framesLow = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + first)));
                const __m128d framesHigh =
                    _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + first + 2)));
                const __m256d z[2] = {
                    mixFrames(_mm_castpd_ps(_mm_unpacklo_pd(framesLow, framesHigh)), evens, mix),
                    mixFrames(_mm_castpd_ps(_mm_unpackhi_pd(framesLow, framesHigh)), odds, mix),
                };
                const __m256d evensRounded = _mm256_cvtps_pd(_mm256_cvtpd_ps(z[0]));
                const __m256d oddsRounded = _mm256_cvtps_pd(_mm256_cvtpd_ps(z[1]));
                const __m256d evensBefore = _mm256_permute2f128_pd(lastRounded, oddsRounded, 0x21);
                const __m256d evensAhead = _mm256_add_pd(_mm256_sub_pd(z[0], evensBefore), guard);
                const __m256d oddsAhead = _mm256_add_pd(_mm256_sub_pd(z[1], evensRounded), guard);
                _mm_store_pd(reinterpret_cast<double*>(&ahead[first]), _mm256_castpd256_pd128(evensAhead));
                _mm_store_pd(reinterpret_cast<double*>(&ahead[first + 1]), _mm256_castpd256_pd128(oddsAhead));
                _mm_store_pd(reinterpret_cast<double*>(&ahead[first + 2]), _mm256_extractf128_pd(evensAhead, 1));
                _mm_store_pd(reinterpret_cast<double*>(&ahead[first + 3]), _mm256_extractf128_pd(oddsAhead, 1));
                lastRounded = oddsRounded;
            }
            if (i >= kLag) level = storeFrame(out[i - kLag], ahead[i - kLag] + kDcBlockerFeedback * level);
        }
        for (int i = kBlockFrames - kLag; i < kBlockFrames; ++i) {
            level = storeFrame(out[i], ahead[i] + kDcBlockerFeedback * level);
        }
        dcOut = level;
        dcIn = reinterpret_cast<FramePair>(_mm256_extractf128_pd(lastRounded, 1));
        for (int s = 0; s < 2; ++s) {
            words[s].stores = _mm256_set_m128(_mm256_cvtpd_ps(stores[2 * s + 1]), _mm256_cvtpd_ps(stores[2 * s]));
        }
        // The combs' written cells back by line.
        for (int s = 0; s < 2; ++s) {
            for (int f = 0; f < kBlockFrames; f += 8) {
                const float* from[8];
                float* to[8];
                for (int r = 0; r < 8; ++r) {
                    from[r] = &written[f + r][s * kCombs];
                    to[r] = cells[s * kLinesPerSide + r] + f;
                }
                transpose(from, to);
            }
        }
        for (int s = 0; s < 2; ++s) {
            for (uint32_t w = wraps[s]; w != 0; w &= w - 1) {
                const int k = __builtin_ctz(w);
                const int l = s * kLinesPerSide + k;
                copyIn(Wrap(memory + kLineOffsets.start[l], kLineFrames[l], positions[s][k]), copies[l]);
            }
            saveSide(s, words[s]);
        }
    }
};
#endif

constexpr bool everyLineLongerThanABlock() {
    for (uint16_t frames : kLineFrames) {
        if (frames <= kBlockFrames) return false;
    }
    return true;
}
static_assert(everyLineLongerThanABlock(), "a block never reads a cell it wrote");

// The DcBlocker's one-pole high-pass on one output channel.
inline float blockDc(double z, float& previousIn, float& previousOut) {
    const float y = static_cast<float>(((z - previousIn) + kDenormalGuard) + kDcBlockerFeedback * previousOut);
    previousOut = y;
    previousIn = static_cast<float>(z);
    return y;
}

// The state word holding each line's position, in memory order.
constexpr std::array<uint8_t, 2 * kLinesPerSide> linePositionWords() {
    std::array<uint8_t, 2 * kLinesPerSide> words{};
    for (int side = 0; side < 2; ++side) {
        for (int k = 0; k < kLinesPerSide; ++k) {
            const int word = k < kCombs ? CombPosition + 2 * k : AllPassPosition + (k - kCombs);
            words[side * kLinesPerSide + k] = static_cast<uint8_t>(side * kSideWords + word);
        }
    }
    return words;
}
constexpr std::array<uint8_t, 2 * kLinesPerSide> kLinePositionWords = linePositionWords();

// Asks the cache for the cells this block will use: a comb's cells were last
// touched a thousand frames ago and may have left the nearer caches. The
// block's 16 cells of a line lie on at most two cache lines, those of its
// first and last cell (past a wrap, the last may lie beyond the line; a
// prefetch only asks, and changes no value). Inlined always: a call left
// out of line is dropped by the compiler as having no effect.
[[gnu::always_inline]] inline void prefetchLines(const Node& node) {
#ifdef __SSE2__
    const float* memory = static_cast<const float*>(node.buffer);
#pragma GCC unroll 24
    for (int k = 0; k < 2 * kLinesPerSide; ++k) {
        const float* first = memory + kLineOffsets.start[k] + node.state.u[kLinePositionWords[k]];
        _mm_prefetch(reinterpret_cast<const char*>(first), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(first + (kBlockFrames - 1)), _MM_HINT_T0);
    }
#else
    (void)node;
#endif
}

}  // namespace

void processReverb(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    // The width is not known before the inputs render: both sides are asked for.
    prefetchLines(node);
    pullAll(node, clock);
    const double gain = inputValue(node, ReverbInGain);
    const double feedback = inputValue(node, ReverbInSize) * kRoomScale + kRoomOffset;
    const double damping = inputValue(node, ReverbInDamping);
    const double dry = inputValue(node, ReverbInDry);
    const double wet = inputValue(node, ReverbInWet);
    const double width = inputValue(node, ReverbInWidth);
    // The width's bit pattern is the stereo switch: 0.0 runs the left side alone.
    const bool stereo = inputFlags(node, ReverbInWidth) != 0;
    const double wetSame = (1.0 + width) * 0.5 * wet;
    const double wetCross = (1.0 - width) * 0.5 * wet;

    float dcLeftIn = node.state.f[DcLeftIn];
    float dcLeftOut = node.state.f[DcLeftOut];
    float dcRightIn = node.state.f[DcRightIn];
    float dcRightOut = node.state.f[DcRightOut];
    const Frame* input = inputFrames(node, ReverbInSignal);
    float feed[kBlockFrames];
    for (int i = 0; i < kBlockFrames; ++i) {
        feed[i] = static_cast<float>((static_cast<double>(input[i].left) + input[i].right) * gain * gain * gain);
    }
    if (stereo) {
        FramePair dcIn{dcLeftIn, dcRightIn};
        FramePair dcOut{dcLeftOut, dcRightOut};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        const bool wide = gWideVectors;
        if (wide) {
            WideSides{node}.run(feed, feedback, damping, input, {dry, wetSame, wetCross}, dcIn, dcOut, node.out);
        }
#else
        const bool wide = false;
#endif
        if (!wide) {
            Side left(node, 0);
            Side right(node, 1);
            FramePair wetPair[kBlockFrames];
            SidePair{{&left, &right}}.run(feed, feedback, damping, wetPair);
            for (int i = 0; i < kBlockFrames; ++i) {
                const FramePair w = wetPair[i];
                const FramePair crossed = swapLanes(w);
                const FramePair z = loadFrame(input[i]) * dry + (w * wetSame + crossed * wetCross);
                dcOut = storeFrame(node.out[i], ((z - dcIn) + kDenormalGuard) + kDcBlockerFeedback * dcOut);
                dcIn = roundToFloats(z);
            }
            left.save(node, 0);
            right.save(node, 1);
        }
        dcLeftIn = static_cast<float>(dcIn[0]);
        dcRightIn = static_cast<float>(dcIn[1]);
        dcLeftOut = static_cast<float>(dcOut[0]);
        dcRightOut = static_cast<float>(dcOut[1]);
    } else {
        Side left(node, 0);
        double wetLeft[kBlockFrames];
        left.run(feed, feedback, damping, wetLeft);
        for (int i = 0; i < kBlockFrames; ++i) {
            const double wl = wetLeft[i];
            const double zl = input[i].left * dry + (wl * wetSame + wl * wetCross);
            const double zr = input[i].right * dry + (wl * wetSame + wl * wetCross);
            node.out[i].left = blockDc(zl, dcLeftIn, dcLeftOut);
            node.out[i].right = blockDc(zr, dcRightIn, dcRightOut);
        }
        left.save(node, 0);
    }
    node.state.f[DcLeftIn] = dcLeftIn;
    node.state.f[DcLeftOut] = dcLeftOut;
    node.state.f[DcRightIn] = dcRightIn;
    node.state.f[DcRightOut] = dcRightOut;
}

}  // namespace velmora
