// The Noise source. Every value comes from the engine's one generator, so the
// order of draws (left white, left walk steps, then the same for the right in
// stereo frames) is part of the output.
#include "modules/sources/noise.h"

#include <array>
#include <bit>
#include <cmath>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/wide_vectors.h"

namespace velmora {

namespace {


// Paul Kellet's economy pink filter: three one-pole stages plus a direct term.
constexpr double kPoleB0 = 0.99765;
constexpr double kGainB0 = 0.0990460;
constexpr double kPoleB1 = 0.963;
constexpr double kGainB1 = 0.2965164;
constexpr double kPoleB2 = 0.57;
constexpr double kGainB2 = 1.0526913;
constexpr double kPinkDirect = 0.1848;
constexpr double kPinkScale = 0.2;
// The brown walk moves by at most 1/16 per accepted step.
constexpr double kWalkStep = 0.0625;
constexpr double kWalkLimit = 1.0;

// One channel's state words, held in locals over a block. The filter's and
// the walk's words are floats, held as the doubles they widen to, so each
// is converted once where it is stored and read as it is everywhere else.
struct Channel {
    double white, pink, brown, b0, b1, b2;

    Channel(const StateWords& s, int c)
        : white(s.f[NoiseWhite + c]),
          pink(s.f[NoisePink + c]),
          brown(s.f[NoiseBrown + c]),
          b0(s.f[NoisePinkB0 + c]),
          b1(s.f[NoisePinkB1 + c]),
          b2(s.f[NoisePinkB2 + c]) {}

    // Every word is a float's value: the conversions are exact.
    void save(StateWords& s, int c) const {
        s.f[NoiseWhite + c] = static_cast<float>(white);
        s.f[NoisePink + c] = static_cast<float>(pink);
        s.f[NoiseBrown + c] = static_cast<float>(brown);
        s.f[NoisePinkB0 + c] = static_cast<float>(b0);
        s.f[NoisePinkB1 + c] = static_cast<float>(b1);
        s.f[NoisePinkB2 + c] = static_cast<float>(b2);
    }
};

// y stored as a float and widened back.
inline double asFloat(double y) { return static_cast<float>(y); }

// Draws from the engine's generator, one call a value.
struct EngineDraws {
    double operator()() { return nextRandom(); }
};

// Draws the same values from a copy of the engine's seed, kept in a register
// over the block and stored back after it: no call and no store a value.
struct SeedCopyDraws {
    uint32_t seed;
    double operator()() { return randomFromSeed(seed); }
};

// One channel's sample for colour m and amplitude a.
template <typename Draw>
inline float channelSample(Channel& ch, float m, float a, Draw& draw) {
    const double w = asFloat(draw());
    ch.white = w;
    // -0.0 counts as a colour: any set bit runs the pink filter.
    if (std::bit_cast<uint32_t>(m) != 0) {
        ch.b0 = asFloat(kPoleB0 * ch.b0 + kGainB0 * w);
        ch.b1 = asFloat(kPoleB1 * ch.b1 + kGainB1 * w);
        ch.b2 = asFloat(kPoleB2 * ch.b2 + kGainB2 * w);
        ch.pink = asFloat(kPinkScale * (((ch.b2 + ch.b1) + ch.b0) + kPinkDirect * w));
    }
    const double pink = ch.pink;
    const double twiceColour = 2.0 * static_cast<double>(m);
    double y;
    if (twiceColour < 1.0) {
        y = w + (pink - w) * twiceColour;  // white at 0, pink at 0.5
    } else {
        // One accepted step: a step that would leave [-1, 1] is undone and
        // drawn again. The walk starts at 0 and only ever holds accepted
        // values, so a step back toward 0 is always accepted eventually.
        const double brown = ch.brown;
        double moved;
        do {
            const double step = asFloat(draw()) * kWalkStep;
            moved = brown + step;
        } while (!(std::fabs(moved) <= kWalkLimit));
        ch.brown = asFloat(moved);
        const double walked = ch.brown;
        y = pink + (walked - pink) * (twiceColour - 1.0);  // pink at 0.5, brown at 1
    }
    return static_cast<float>(y * a);
}

template <typename Draw>
void renderFrames(Node& node, const Frame* colour, const Frame* amplitude, Draw& draw) {
    Channel left(node.state, 0);
    Channel right(node.state, 1);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float m = colour[i].left;
        const float a = amplitude[i].left;
        const float l = channelSample(left, m, a, draw);
        // A negative amplitude (or -0.0) gives the right channel noise of its own.
        const float r = std::signbit(a) ? channelSample(right, m, a, draw) : l;
        node.out[i] = {l, r};
    }
    left.save(node.state, 0);
    right.save(node.state, 1);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// 16807^n modulo 2^32 for n = 1..16: the generator's seed n draws on is the
// seed times the n-th of these.
constexpr std::array<uint32_t, kBlockFrames> seedMultipliers() {
    std::array<uint32_t, kBlockFrames> m{};
    uint32_t power = 1;
    for (uint32_t& value : m) {
        power *= 16807u;
        value = power;
    }
    return m;
}
alignas(32) constexpr std::array<uint32_t, kBlockFrames> kSeedMultipliers = seedMultipliers();

// The generator's values as the frame loop takes them (each rounded to a
// float where it is drawn), sixteen at a time: the batch's seeds follow from
// the seed before it in one multiplication, and each value goes through
// randomFromSeed's operations in lanes. A block rarely needs more than two
// batches, however many draws its colours and rejected walk steps take.
VELMORA_WIDE_TARGET void drawBatch(uint32_t* seeds, float* values) {
    const __m256i before = _mm256_set1_epi32(static_cast<int32_t>(seeds[kBlockFrames - 1]));
    const __m256d scale = _mm256_set1_pd(-2147483648.0);
    for (int n = 0; n < kBlockFrames; n += 8) {
        const __m256i multipliers = _mm256_load_si256(reinterpret_cast<const __m256i*>(&kSeedMultipliers[n]));
        const __m256i drawn = _mm256_mullo_epi32(before, multipliers);
        _mm256_store_si256(reinterpret_cast<__m256i*>(&seeds[n]), drawn);
        const __m128i low = _mm256_castsi256_si128(drawn);
        const __m128i high = _mm256_extracti128_si256(drawn, 1);
        _mm_store_ps(&values[n], _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtepi32_pd(low), scale)));
        _mm_store_ps(&values[n + 4], _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtepi32_pd(high), scale)));
    }
}

struct LaneDraws {
    alignas(32) uint32_t seeds[kBlockFrames];
    alignas(32) float values[kBlockFrames];
    int next = kBlockFrames;  // the batch is used up: the first draw makes one

    // The last seed of a batch is where the next one starts from.
    explicit LaneDraws(uint32_t start) { seeds[kBlockFrames - 1] = start; }

    double operator()() {
        if (next == kBlockFrames) {
            drawBatch(seeds, values);
            next = 0;
        }
        return values[next++];
    }

    // The seed of the last value handed out (the start, if none was).
    uint32_t seed() const { return seeds[next - 1]; }
};

// White noise in every frame (a colour of +0.0) and one channel (no
// negative amplitude): one draw a frame and no filter, so the block takes
// one batch of draws, and each value goes through the frame loop's
// operations in its order, four to a register.
bool isWhiteMonoBlock(const Frame* colour, const Frame* amplitude) {
    uint32_t bits = 0;
    uint32_t signs = 0;
    for (int i = 0; i < kBlockFrames; ++i) {
        bits |= std::bit_cast<uint32_t>(colour[i].left);
        signs |= std::bit_cast<uint32_t>(amplitude[i].left);
    }
    return bits == 0 && (signs >> 31) == 0;
}

VELMORA_WIDE_TARGET void renderWhiteMonoWide(Node& node, const Frame* amplitude) {
    LaneDraws draws(gEngine.randomSeed);
    drawBatch(draws.seeds, draws.values);
    const __m256d pink = _mm256_set1_pd(node.state.f[NoisePink]);
    const __m256d twiceColour = _mm256_set1_pd(2.0 * 0.0);
    for (int i = 0; i < kBlockFrames; i += 4) {
        const __m256d w = _mm256_cvtps_pd(_mm_load_ps(&draws.values[i]));
        const __m256d y = _mm256_add_pd(w, _mm256_mul_pd(_mm256_sub_pd(pink, w), twiceColour));
        // The amplitudes' left channels of frames i..i+3.
        const __m128 a01 = _mm_loadu_ps(&amplitude[i].left);
        const __m128 a23 = _mm_loadu_ps(&amplitude[i + 2].left);
        const __m256d a = _mm256_cvtps_pd(_mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128 sample = _mm256_cvtpd_ps(_mm256_mul_pd(y, a));
        _mm_storeu_ps(&node.out[i].left, _mm_unpacklo_ps(sample, sample));
        _mm_storeu_ps(&node.out[i + 2].left, _mm_unpackhi_ps(sample, sample));
    }
    node.state.f[NoiseWhite] = draws.values[kBlockFrames - 1];
    gEngine.randomSeed = draws.seeds[kBlockFrames - 1];
}

#endif

}  // namespace

void processNoise(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, NoiseInColour, clock);
    pull(node, NoiseInAmplitude, clock);
    const Frame* colour = inputFrames(node, NoiseInColour);
    const Frame* amplitude = inputFrames(node, NoiseInAmplitude);
    if (!gWideVectors) {
        EngineDraws draw;
        renderFrames(node, colour, amplitude, draw);
        return;
    }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (isWhiteMonoBlock(colour, amplitude)) {
        renderWhiteMonoWide(node, amplitude);
        return;
    }
    LaneDraws draw(gEngine.randomSeed);
    renderFrames(node, colour, amplitude, draw);
    gEngine.randomSeed = draw.seed();
#else
    SeedCopyDraws draw{gEngine.randomSeed};
    renderFrames(node, colour, amplitude, draw);
    gEngine.randomSeed = draw.seed;
#endif
}

}  // namespace velmora
