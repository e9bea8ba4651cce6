// GSM 06.10 full-rate codec: regular-pulse-excited long-term-predicted
// speech coding in 16-bit fixed point. Every operation keeps the codec's
// saturating arithmetic, so the decoded samples and the encoded bits are the
// same as any conforming implementation's.
#include "platform/gsm610.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// Fixed-point primitives. Words are 16-bit two's complement fractions, long
// words 32-bit; every sum saturates instead of wrapping.

constexpr int32_t kMaxWord = 32767;
// The limits of a 16-bit word. Results outside them are pinned to the nearest limit, never
// wrapped.
constexpr int32_t kMinWord = -32768;
constexpr int64_t kMaxLong = 2147483647;
constexpr int64_t kMinLong = -2147483647 - 1;

// Example: 40000 becomes 32767 and -40000 becomes -32768.
inline int16_t saturate(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, kMinWord, kMaxWord));
}

// Both operands widen to int32, so the raw sum of two words cannot overflow before it is clamped:
// add(30000, 10000) gives 32767.
inline int16_t add(int32_t a, int32_t b) { return saturate(a + b); }
inline int16_t sub(int32_t a, int32_t b) { return saturate(a - b); }

// a * b / 32768, truncated; -1 * -1 is the one product that does not fit.
inline int16_t mult(int16_t a, int16_t b) {
    if (a == kMinWord && b == kMinWord) return static_cast<int16_t>(kMaxWord);
    // The shift of a negative product is arithmetic, so the result rounds toward minus infinity:
    // mult(-1, 1) is -1 >> 15, which is -1.
    return static_cast<int16_t>((int32_t{a} * b) >> 15);
}

// a * b / 32768, rounded.
inline int16_t multR(int16_t a, int16_t b) {
    if (a == kMinWord && b == kMinWord) return static_cast<int16_t>(kMaxWord);
    // Adding 16384, half of 2^15, before the shift rounds to nearest, with halves going up:
    // multR(16384, 1) is (16384 + 16384) >> 15, which is 1.
    return static_cast<int16_t>((int32_t{a} * b + 16384) >> 15);
}

// +32768 does not fit a word, so the magnitude of -32768 is taken as 32767.
inline int16_t absWord(int16_t a) { return a == kMinWord ? static_cast<int16_t>(kMaxWord) : static_cast<int16_t>(a < 0 ? -a : a); }

// The long-word counterparts compute in 64 bits and then clamp to the int32 range.
inline int32_t longSaturate(int64_t value) { return static_cast<int32_t>(std::clamp(value, kMinLong, kMaxLong)); }
inline int32_t longAdd(int32_t a, int32_t b) { return longSaturate(int64_t{a} + b); }
// The doubled product of two words (a Q31 result).
inline int32_t longMult(int16_t a, int16_t b) { return longSaturate(int64_t{a} * b * 2); }

// Left shifts that bring a positive long word to within one bit of full
// scale (0 for 0).
inline int normLong(int32_t value) {
    // For a negative value, ~value counts the same leading sign bits as the positive case. For
    // example, -1 gives ~(-1) = 0 and 31 shifts.
    if (value == 0) return 0;
    const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? ~value : value);
    // The minus one leaves the sign bit free: 0x00010000 has 15 leading zeros, so it takes 14
    // shifts, reaching 0x40000000.
    return std::countl_zero(magnitude) - 1;
}

// Shifts where a negative count shifts the other way; long counts give the
// limit values.
inline int16_t shiftRight(int32_t a, int n);
inline int16_t shiftLeft(int32_t a, int n) {
    if (n < 0) return shiftRight(a, -n);
    // At a count of 16 or more, every bit of a word has been shifted out. Below that, the cast
    // keeps only the low 16 bits.
    if (n >= 16) return 0;
    return static_cast<int16_t>(a << n);
}
inline int16_t shiftRight(int32_t a, int n) {
    if (n < 0) return shiftLeft(a, -n);
    // A count of 16 or more leaves only the sign fill: -1 for a negative input, 0 otherwise.
    if (n >= 16) return static_cast<int16_t>(a < 0 ? -1 : 0);
    return static_cast<int16_t>(a >> n);
}

// num / denom as a 15-bit fraction, for 0 <= num <= denom (num == denom
// gives 32767).
inline int16_t divide(int16_t num, int16_t denom) {
    // Restoring long division, one quotient bit per step. Example: 1 / 2 takes its 1 bit on the
    // first step and 14 zero bits after, giving 1 << 14 = 16384 (0.5).
    if (num == 0 || denom <= 0) return 0;
    int32_t remainder = num;
    int32_t quotient = 0;
    for (int k = 0; k < 15; ++k) {
        quotient <<= 1;
        // The remainder stays below 2 * denom, which is under 65536, so it fits easily in int32.
        remainder <<= 1;
        if (remainder >= denom) {
            remainder -= denom;
            quotient += 1;
        }
    }
    return static_cast<int16_t>(quotient);
}

// ---------------------------------------------------------------------------
// Codec tables.

// Log-area-ratio quantiser: scale A, offset B, smallest and largest code, and
// the inverse of A used to decode.
constexpr int16_t kLarScale[8] = {20480, 20480, 20480, 20480, 13964, 15360, 8534, 9036};
constexpr int16_t kLarOffset[8] = {0, 0, 2048, -2560, 94, -1792, -341, -1144};
constexpr int16_t kLarMinCode[8] = {-32, -32, -16, -16, -8, -8, -4, -4};
// Each code range is -2^(bits-1) to 2^(bits-1) - 1, so a code less its minimum fits in kLarBits
// bits.
constexpr int16_t kLarMaxCode[8] = {31, 31, 15, 15, 7, 7, 3, 3};
constexpr int16_t kLarInverseScale[8] = {13107, 13107, 13107, 13107, 19223, 17476, 31454, 29708};
// The eight codes take 6 + 6 + 5 + 5 + 4 + 4 + 3 + 3 = 36 bits of each frame.
constexpr int kLarBits[8] = {6, 6, 5, 5, 4, 4, 3, 3};

// Long-term gain: decision levels for coding and the quantised gains.
constexpr int16_t kGainDecision[4] = {6554, 16384, 26214, 32767};
// Indexed by the 2-bit gain code; the decoder masks with & 3.
constexpr int16_t kGainLevel[4] = {3277, 11469, 21299, 32767};

// The RPE weighting filter's impulse response (an 11-tap low-pass).
constexpr int16_t kWeighting[11] = {-134, -374, 0, 2054, 5741, 8192, 5741, 2054, 0, -374, -134};

// Normalised inverse mantissa (encoder) and mantissa (decoder) of the block
// maximum, one per 3-bit mantissa.
constexpr int16_t kInverseMantissa[8] = {29128, 26215, 23832, 21846, 20165, 18725, 17476, 16384};
// Indexed by the 0..7 mantissa from splitBlockMaximum.
constexpr int16_t kMantissa[8] = {18431, 20479, 22527, 24575, 26623, 28671, 30719, 32767};

// Pre-emphasis / de-emphasis coefficient (0.86 in Q15) and the offset
// compensation pole (0.999 in Q15).
constexpr int16_t kEmphasis = 28180;
constexpr int16_t kOffsetPole = 32735;

constexpr int kSubFrames = 4;
constexpr int kSubFrameSamples = 40;
// The pulses of grid m sit at m + 3i. The largest index is 3 + 3 * 12 = 39, which is still inside
// a 40-sample sub-frame.
constexpr int kPulses = 13;
constexpr int kMinLag = 40;
constexpr int kMaxLag = 120;
// history[kHistory + k - lag] with k >= 0 and lag <= 120 never indexes below 0.
constexpr int kHistory = 120;  // residual history: the longest lag

// The reflection coefficients are interpolated from the previous frame's
// over the first 40 samples, in three segments; the rest of the frame uses
// this frame's set.
constexpr int kSegmentStart[5] = {0, 13, 27, 40, 160};

// ---------------------------------------------------------------------------
// Short-term (LPC) parameters, shared by encoder and decoder.

void decodeLar(const uint8_t larc[8], int16_t larpp[8]) {
    for (int i = 0; i < 8; ++i) {
        // Only the code's own bit width is used, so stray high bits in larc are ignored.
        const int code = larc[i] & ((1 << kLarBits[i]) - 1);
        // Adding the minimum code turns the unsigned code back into a signed one. Code 32 for i =
        // 0 gives 0, then an offset of 0 and a LAR of 0.
        int16_t temp = static_cast<int16_t>(add(code, kLarMinCode[i]) << 10);
        temp = sub(temp, kLarOffset[i] * 2);
        temp = multR(kLarInverseScale[i], temp);
        // Doubling goes through add, so it saturates.
        larpp[i] = add(temp, temp);
    }
}

void interpolateLar(const int16_t previous[8], const int16_t current[8], int segment, int16_t larp[8]) {
    for (int i = 0; i < 8; ++i) {
        // Segment 0 weights the previous set 3/4 and the current 1/4, segment 1 weights them
        // equally, segment 2 reverses segment 0, and the rest use the current set alone. Each part
        // is shifted before it is added.
        switch (segment) {
        case 0:
            larp[i] = add(add(previous[i] >> 2, current[i] >> 2), previous[i] >> 1);
            break;
        case 1:
            larp[i] = add(previous[i] >> 1, current[i] >> 1);
            break;
        case 2:
            larp[i] = add(add(previous[i] >> 2, current[i] >> 2), current[i] >> 1);
            break;
        default:
            larp[i] = current[i];
            break;
        }
    }
}

// Log-area ratios back to reflection coefficients (piecewise linear).
void larToReflection(const int16_t larp[8], int16_t rp[8]) {
    for (int i = 0; i < 8; ++i) {
        int16_t temp = absWord(larp[i]);
        // The magnitude maps through three linear pieces with slopes 2, 1 and 1/4. The sign is put
        // back afterwards.
        if (temp < 11059) {
            temp = static_cast<int16_t>(temp << 1);
        } else if (temp < 20070) {
            temp = add(temp, 11059);
        } else {
            temp = add(temp >> 2, 26112);
        }
        // sub(0, temp) saturates the negation.
        rp[i] = larp[i] < 0 ? sub(0, temp) : temp;
    }
}

// ---------------------------------------------------------------------------
// Regular-pulse excitation: the block maximum's exponent and mantissa.

void splitBlockMaximum(int xmaxc, int& exponent, int& mantissa) {
    exponent = 0;
    // An xmaxc above 15 carries exponent + 1 in its top bits. Example: xmaxc 20 gives exponent 1
    // and mantissa 12.
    if (xmaxc > 15) exponent = (xmaxc >> 3) - 1;
    mantissa = xmaxc - (exponent << 3);
    // A zero mantissa takes the fixed pair (-4, 7).
    if (mantissa == 0) {
        exponent = -4;
        mantissa = 7;
        return;
    }
    // A small mantissa is normalised up, one bit at a time. Example: xmaxc 5 becomes 11 with
    // exponent -1, then 3 once 8 is removed.
    while (mantissa <= 7) {
        mantissa = (mantissa << 1) | 1;
        --exponent;
    }
    mantissa -= 8;
}

void inverseQuantisePulses(int xmaxc, const uint8_t xmc[kPulses], int16_t xmp[kPulses]) {
    int exponent;
    int mantissa;
    splitBlockMaximum(xmaxc, exponent, mantissa);
    const int16_t scale = kMantissa[mantissa];
    // Pulses are scaled down by 6 - exponent bits. At xmaxc 63 (exponent 6) the shift is 0, and
    // shiftLeft(1, -1) turns into shiftRight(1, 1), so the rounding term is 0.
    const int shift = sub(6, exponent);
    const int16_t rounding = shiftLeft(1, sub(shift, 1));
    for (int i = 0; i < kPulses; ++i) {
        // A 3-bit code c becomes the odd value 2c - 7, in -7..7, times 4096. Example: with xmaxc
        // 20, code 7 gives 28672; multR with 26623 gives 23295; adding 16 and shifting right by 5
        // gives 728.
        int16_t temp = static_cast<int16_t>((((xmc[i] & 7) << 1) - 7) << 12);
        temp = multR(scale, temp);
        temp = add(temp, rounding);
        xmp[i] = shiftRight(temp, shift);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoder.

void decodeGsm610Frame(Gsm610DecoderState& state, const Gsm610Frame& frame, int16_t* samples160) {
    int16_t residual[kGsm610FrameSamples];
    // The history of the last 120 reconstructed residual samples lives in the state, so the first
    // sub-frame of a frame can predict from the frame before it.
    int16_t* history = state.residualHistory;

    for (int j = 0; j < kSubFrames; ++j) {
        const Gsm610Frame::SubFrame& subFrame = frame.sub[j];

        int16_t pulses[kPulses];
        // Each field is masked to its packed width before use.
        inverseQuantisePulses(subFrame.xmaxc & 63, subFrame.xmc, pulses);
        int16_t excitation[kSubFrameSamples] = {};
        // Pulses land on every third sample from the grid offset. All other samples stay 0.
        const int grid = subFrame.mc & 3;
        for (int i = 0; i < kPulses; ++i) excitation[grid + 3 * i] = pulses[i];

        // A lag outside 40..120 cannot be sent by an encoder: keep the last
        // valid one.
        int lag = subFrame.nc & 127;
        if (lag < kMinLag || lag > kMaxLag) lag = state.previousLag;
        state.previousLag = static_cast<int16_t>(lag);
        // The 2-bit mask keeps the index inside kGainLevel.
        const int16_t gain = kGainLevel[subFrame.bc & 3];

        int16_t* out = residual + j * kSubFrameSamples;
        for (int k = 0; k < kSubFrameSamples; ++k) {
            // k - lag is always in the history (lag >= 40 > k), reading
            // earlier output of this sub-frame never happens.
            const int16_t predicted = multR(gain, history[kHistory + k - lag]);
            // The residual is the excitation plus the long-term prediction, added with saturation.
            out[k] = add(excitation[k], predicted);
        }
        // The buffer drops its oldest 40 samples and appends this sub-frame's output, so the next
        // sub-frame predicts from it. The regions overlap, so memmove is needed.
        std::memmove(history, history + kSubFrameSamples, (kHistory - kSubFrameSamples) * sizeof(int16_t));
        std::memcpy(history + kHistory - kSubFrameSamples, out, kSubFrameSamples * sizeof(int16_t));
    }

    int16_t larpp[8];
    decodeLar(frame.larc, larpp);
    int16_t* v = state.synthesis;
    // Four coefficient sets cover samples 0..12, 13..26, 27..39 and 40..159.
    for (int segment = 0; segment < 4; ++segment) {
        int16_t larp[8];
        int16_t rrp[8];
        interpolateLar(state.previousLarpp, larpp, segment, larp);
        larToReflection(larp, rrp);
        for (int k = kSegmentStart[segment]; k < kSegmentStart[segment + 1]; ++k) {
            int16_t sri = residual[k];
            // A lattice synthesis filter. Walking i downward writes v[i + 1] only after stage i +
            // 1 has read it, so state.synthesis needs nine cells.
            for (int i = 7; i >= 0; --i) {
                sri = sub(sri, multR(rrp[i], v[i]));
                v[i + 1] = add(v[i], multR(rrp[i], sri));
            }
            v[0] = sri;
            // The residual buffer is reused in place to hold the synthesised samples.
            residual[k] = sri;
        }
    }
    // This is saved only after all four segments, because segments 0 to 2 still read the previous
    // frame's set.
    std::memcpy(state.previousLarpp, larpp, sizeof(larpp));

    // De-emphasis, then back to 16 bits with the three low bits cleared (the
    // codec carries 13-bit samples).
    int16_t msr = state.deemphasis;
    for (size_t k = 0; k < kGsm610FrameSamples; ++k) {
        // Each output adds 0.86 of the previous de-emphasised sample. msr carries across frames
        // through the state.
        msr = add(residual[k], multR(msr, kEmphasis));
        // add doubles with saturation, and & ~7 clears the low bits: 1001 doubles to 2002, which
        // becomes 2000.
        samples160[k] = static_cast<int16_t>(add(msr, msr) & ~7);
    }
    state.deemphasis = msr;
}

// ---------------------------------------------------------------------------
// Encoder.

namespace {

// Downscaling to 13 bits, offset compensation (a high-pass with its pole at
// 0.999) and pre-emphasis.
void preprocess(Gsm610EncoderState& state, const int16_t* input, int16_t s[160]) {
    int16_t z1 = state.offsetInput;
    int32_t z2 = state.offsetOutput;
    int16_t mp = state.preemphasis;
    for (size_t k = 0; k < kGsm610FrameSamples; ++k) {
        // The shifts drop the three low bits, then multiply by 4. Example: 1000 gives 125, then
        // 500.
        const int16_t so = static_cast<int16_t>((input[k] >> 3) << 2);
        // The high-pass starts from the first difference against the previous input sample.
        const int16_t s1 = sub(so, z1);
        z1 = so;
        int32_t s2 = int32_t{s1} << 15;
        // The 32-bit memory z2 is split into a high part (msp) and a low 15-bit part (lsp), so
        // that the multiply by the 16-bit pole uses only word-sized products.
        const int16_t msp = static_cast<int16_t>(z2 >> 15);
        const int16_t lsp = static_cast<int16_t>(z2 - (int32_t{msp} << 15));
        s2 = longAdd(s2, multR(lsp, kOffsetPole));
        // longMult doubles its product, and >> 1 removes that doubling.
        z2 = longAdd(longMult(msp, kOffsetPole) >> 1, s2);
        // Adding 16384 before >> 15 rounds the filter output to nearest.
        const int16_t sof = static_cast<int16_t>(longAdd(z2, 16384) >> 15);

        // Pre-emphasis subtracts 0.86 of the previous filtered sample, which mp holds.
        const int16_t emphasis = multR(mp, -kEmphasis);
        mp = sof;
        s[k] = add(sof, emphasis);
    }
    // These memories persist so that consecutive frames filter as one continuous signal.
    state.offsetInput = z1;
    state.offsetOutput = z2;
    state.preemphasis = mp;
}

// Autocorrelation of lags 0..8 on a block scaled down to avoid overflow; the
// block is scaled back up afterwards (keeping the lost bits lost), and the
// analysis filter runs on that.
void autocorrelate(int16_t s[160], int32_t acf[9]) {
    int16_t smax = 0;
    for (size_t k = 0; k < kGsm610FrameSamples; ++k) smax = std::max(smax, absWord(s[k]));
    int scale = 0;
    // scale is how far smax sits above 2^12. Example: 16383 gives scale 3 and factor 4096, which
    // divides by 8 with rounding; 16384 gives scale 4. Small blocks are not scaled.
    if (smax != 0) scale = 4 - normLong(int32_t{smax} << 16);
    if (scale > 0) {
        const int16_t factor = static_cast<int16_t>(16384 >> (scale - 1));
        for (size_t k = 0; k < kGsm610FrameSamples; ++k) s[k] = multR(s[k], factor);
    }
    for (int lag = 0; lag <= 8; ++lag) {
        int32_t sum = 0;
        // Each lag sums doubled products with saturation over the 160 - lag overlapping pairs.
        for (int i = lag; i < static_cast<int>(kGsm610FrameSamples); ++i) sum = longAdd(sum, longMult(s[i], s[i - lag]));
        acf[lag] = sum;
    }
    if (scale > 0) {
        // The block is shifted back up by the same scale, because the caller goes on to filter s.
        for (size_t k = 0; k < kGsm610FrameSamples; ++k) s[k] = static_cast<int16_t>(s[k] << scale);
    }
}

// Schur recursion: reflection coefficients from the autocorrelation.
void schur(const int32_t lacf[9], int16_t r[8]) {
    std::fill(r, r + 8, int16_t{0});
    // A silent frame has zero energy and keeps all eight coefficients at 0.
    if (lacf[0] == 0) return;
    // Normalising puts acf[0] near full scale, so keeping the upper 16 bits loses as little as
    // possible.
    const int shift = normLong(lacf[0]);
    int16_t acf[9];
    for (int k = 0; k <= 8; ++k) acf[k] = static_cast<int16_t>((lacf[k] << shift) >> 16);

    int16_t p[9];
    int16_t kk[9];  // kk[9 - m] as in the recursion, index 2..8 used
    for (int i = 1; i <= 7; ++i) kk[9 - i] = acf[i];
    for (int i = 0; i <= 8; ++i) p[i] = acf[i];

    for (int n = 1; n <= 8; ++n) {
        // divide requires |p[1]| <= p[0], so a coefficient that would reach magnitude 1 ends the
        // recursion.
        if (p[0] < absWord(p[1])) return;  // the rest stay 0
        // The magnitude comes out in Q15, and the sign is made opposite to p[1].
        int16_t rn = divide(absWord(p[1]), p[0]);
        if (p[1] > 0) rn = sub(0, rn);
        r[n - 1] = rn;
        // The eighth coefficient needs no further update of p or kk.
        if (n == 8) return;
        p[0] = add(p[0], multR(p[1], rn));
        for (int m = 1; m <= 8 - n; ++m) {
            p[m] = add(p[m + 1], multR(kk[9 - m], rn));
            kk[9 - m] = add(kk[9 - m], multR(p[m + 1], rn));
        }
    }
}

void reflectionToLarCode(const int16_t r[8], uint8_t larc[8]) {
    for (int i = 0; i < 8; ++i) {
        int16_t temp = absWord(r[i]);
        // This is the inverse of larToReflection's three pieces, with slopes 1/2, 1 and 4. For
        // example, the break at 22118 maps to 11059.
        if (temp < 22118) {
            temp = static_cast<int16_t>(temp >> 1);
        } else if (temp < 31130) {
            temp = sub(temp, 11059);
        } else {
            temp = static_cast<int16_t>(sub(temp, 26112) << 2);
        }
        const int16_t lar = r[i] < 0 ? static_cast<int16_t>(-temp) : temp;

        // The LAR is scaled, offset, and rounded to nearest by the 256 added before >> 9. Example:
        // r 0 for i = 0 gives code 0, stored as 32, which decodeLar returns as 0.
        int16_t code = mult(kLarScale[i], lar);
        code = add(code, kLarOffset[i]);
        code = add(code, 256);
        code = static_cast<int16_t>(code >> 9);
        code = std::clamp(code, kLarMinCode[i], kLarMaxCode[i]);
        // Storing code minus the minimum makes the field unsigned for packing.
        larc[i] = static_cast<uint8_t>(code - kLarMinCode[i]);
    }
}

// Long-term predictor: the lag in 40..120 with the largest cross-correlation
// between this sub-frame's residual and the reconstructed history, and the
// quantised gain.
void findLongTermParameters(const int16_t d[40], const int16_t history[120], int& lagOut, int& gainOut) {
    int16_t dmax = 0;
    for (int k = 0; k < kSubFrameSamples; ++k) dmax = std::max(dmax, absWord(d[k]));
    int temp = 0;
    // dmax is scaled into six bits of headroom. Example: 16384 has normLong 0, so d is shifted by
    // 6; a dmax with more than six spare bits is left unscaled.
    if (dmax != 0) temp = normLong(int32_t{dmax} << 16);
    const int scale = temp > 6 ? 0 : 6 - temp;

    int16_t wt[kSubFrameSamples];
    for (int k = 0; k < kSubFrameSamples; ++k) wt[k] = static_cast<int16_t>(d[k] >> scale);

    int32_t best = 0;
    int lag = kMinLag;
    // All 81 lags are tried. The strict > keeps the smaller lag on ties, and with no positive
    // correlation the lag stays 40.
    for (int lambda = kMinLag; lambda <= kMaxLag; ++lambda) {
        int32_t sum = 0;
        // With k < 40 and lambda >= 40, past[k] stays inside the 120-sample history.
        const int16_t* past = history + kHistory - lambda;
        for (int k = 0; k < kSubFrameSamples; ++k) sum = longAdd(sum, longMult(wt[k], past[k]));
        if (sum > best) {
            lag = lambda;
            best = sum;
        }
    }
    lagOut = lag;
    // wt was d >> scale, and power below squares past >> 3. Shifting by 6 - scale brings both to
    // the same units of d * past / 64.
    best >>= 6 - scale;

    int32_t power = 0;
    const int16_t* past = history + kHistory - lag;
    for (int k = 0; k < kSubFrameSamples; ++k) {
        const int16_t w = static_cast<int16_t>(past[k] >> 3);
        power = longAdd(power, longMult(w, w));
    }

    // A non-positive correlation gives gain code 0. A correlation at or above the power gives code
    // 3.
    if (best <= 0) {
        gainOut = 0;
        return;
    }
    if (best >= power) {
        gainOut = 3;
        return;
    }
    // Since 0 < best < power, the shift that normalises power also keeps best in range.
    const int shift = normLong(power);
    const int16_t rr = static_cast<int16_t>((best << shift) >> 16);
    const int16_t ss = static_cast<int16_t>((power << shift) >> 16);
    int gain = 0;
    while (gain < 3 && rr > mult(ss, kGainDecision[gain])) ++gain;
    gainOut = gain;
}

// Weighting filter, grid selection and adaptive PCM quantisation of one
// sub-frame's long-term residual e; returns the reconstructed excitation.
void encodeExcitation(const int16_t e[40], Gsm610Frame::SubFrame& subFrame, int16_t excitation[40]) {
    int16_t x[kSubFrameSamples];
    for (int k = 0; k < kSubFrameSamples; ++k) {
        // The filter is centred: taps reach 5 samples either side, zeros
        // beyond the sub-frame.
        int32_t sum = 8192;
        for (int i = 0; i < 11; ++i) {
            const int n = k + i - 5;
            if (n < 0 || n >= kSubFrameSamples) continue;
            sum = longAdd(sum, longMult(e[n], kWeighting[i]));
        }
        sum = longAdd(sum, sum);
        sum = longAdd(sum, sum);
        x[k] = static_cast<int16_t>(sum >> 16);
    }

    int32_t bestEnergy = 0;
    int grid = 0;
    // The grid offset whose every-third samples carry the most energy wins. Ties keep the lowest
    // offset, and an all-zero input picks grid 0.
    for (int m = 0; m < 4; ++m) {
        int32_t energy = 0;
        for (int i = 0; i < kPulses; ++i) {
            const int16_t t = static_cast<int16_t>(x[m + 3 * i] >> 2);
            energy = longAdd(longMult(t, t), energy);
        }
        if (energy > bestEnergy) {
            grid = m;
            bestEnergy = energy;
        }
    }
    int16_t xm[kPulses];
    for (int i = 0; i < kPulses; ++i) xm[i] = x[grid + 3 * i];

    int16_t xmax = 0;
    for (int i = 0; i < kPulses; ++i) xmax = std::max(xmax, absWord(xm[i]));
    int exponent = 0;
    {
        // exponent counts the halvings of xmax >> 9 before it reaches 0, at most 6. Example: xmax
        // 5000 gives 9, 4, 2, 1, 0, so exponent is 4.
        int16_t temp = static_cast<int16_t>(xmax >> 9);
        bool stop = false;
        for (int i = 0; i <= 5; ++i) {
            if (temp <= 0) stop = true;
            temp = static_cast<int16_t>(temp >> 1);
            if (!stop) exponent = add(exponent, 1);
        }
    }
    // Example: 5000 >> 9 = 9 plus 4 << 3 gives xmaxc 41. splitBlockMaximum then returns exponent 4
    // and mantissa 1.
    const int xmaxc = add(xmax >> (exponent + 5), exponent << 3);

    int decodedExponent;
    int mantissa;
    splitBlockMaximum(xmaxc, decodedExponent, mantissa);
    const int shift = sub(6, decodedExponent);
    const int16_t inverse = kInverseMantissa[mantissa];
    for (int i = 0; i < kPulses; ++i) {
        // Each pulse is normalised by the shift, multiplied by the inverse mantissa, and cut to
        // its top bits. The +4 makes -4 into code 0.
        int16_t temp = static_cast<int16_t>(xm[i] << shift);
        temp = mult(temp, inverse);
        temp = static_cast<int16_t>(temp >> 12);
        subFrame.xmc[i] = static_cast<uint8_t>(add(temp, 4));
    }
    subFrame.mc = static_cast<uint8_t>(grid);
    subFrame.xmaxc = static_cast<uint8_t>(xmaxc);

    int16_t pulses[kPulses];
    // The encoder rebuilds the excitation exactly as the decoder will, so the two residual
    // histories stay in step.
    inverseQuantisePulses(xmaxc, subFrame.xmc, pulses);
    std::fill(excitation, excitation + kSubFrameSamples, int16_t{0});
    for (int i = 0; i < kPulses; ++i) excitation[grid + 3 * i] = pulses[i];
}

}  // namespace

void encodeGsm610Frame(Gsm610EncoderState& state, const int16_t* samples160, Gsm610Frame& frame) {
    int16_t s[kGsm610FrameSamples];
    // preprocess advances the filter state, so frames must be encoded in order.
    preprocess(state, samples160, s);

    int32_t acf[9];
    // autocorrelate rescales s in place. The short-term analysis below therefore filters that
    // rescaled block.
    autocorrelate(s, acf);
    int16_t r[8];
    schur(acf, r);
    reflectionToLarCode(r, frame.larc);

    // Short-term analysis with the coefficients the decoder will use.
    int16_t larpp[8];
    decodeLar(frame.larc, larpp);
    int16_t* u = state.analysis;
    int16_t d[kGsm610FrameSamples];
    for (int segment = 0; segment < 4; ++segment) {
        int16_t larp[8];
        int16_t rp[8];
        interpolateLar(state.previousLarpp, larpp, segment, larp);
        larToReflection(larp, rp);
        for (int k = kSegmentStart[segment]; k < kSegmentStart[segment + 1]; ++k) {
            int16_t di = s[k];
            int16_t sav = di;
            // A lattice analysis filter. sav carries each stage's input into u[i], the delay state
            // that persists into the next frame.
            for (int i = 0; i < 8; ++i) {
                const int16_t temp = add(u[i], multR(rp[i], di));
                di = add(di, multR(rp[i], u[i]));
                u[i] = sav;
                sav = temp;
            }
            d[k] = di;
        }
    }
    // Saved after all four segments, because segments 0 to 2 still read the previous set.
    std::memcpy(state.previousLarpp, larpp, sizeof(larpp));

    int16_t* history = state.residualHistory;
    for (int j = 0; j < kSubFrames; ++j) {
        Gsm610Frame::SubFrame& subFrame = frame.sub[j];
        const int16_t* dj = d + j * kSubFrameSamples;
        int lag;
        int gainIndex;
        findLongTermParameters(dj, history, lag, gainIndex);
        subFrame.nc = static_cast<uint8_t>(lag);
        subFrame.bc = static_cast<uint8_t>(gainIndex);

        const int16_t gain = kGainLevel[gainIndex];
        int16_t predicted[kSubFrameSamples];
        int16_t e[kSubFrameSamples];
        for (int k = 0; k < kSubFrameSamples; ++k) {
            // This is the same prediction the decoder forms, taken from the reconstructed history.
            predicted[k] = multR(gain, history[kHistory + k - lag]);
            e[k] = sub(dj[k], predicted[k]);
        }

        int16_t excitation[kSubFrameSamples];
        encodeExcitation(e, subFrame, excitation);

        // The history gains excitation plus prediction, the sum the decoder stores, so both sides
        // predict from identical samples.
        std::memmove(history, history + kSubFrameSamples, (kHistory - kSubFrameSamples) * sizeof(int16_t));
        for (int k = 0; k < kSubFrameSamples; ++k)
            history[kHistory - kSubFrameSamples + k] = add(excitation[k], predicted[k]);
    }
}

// ---------------------------------------------------------------------------
// Block packing.

namespace {

// Each frame packs 36 LAR bits plus 4 × (7 + 2 + 2 + 6 + 13 × 3) = 224 sub-frame bits. Two frames
// fill 520 bits, which is 65 bytes.
constexpr int kFrameBits = 260;

class BitReader {
public:
    BitReader(const uint8_t* data, int bitOffset) : data_(data), position_(bitOffset) {}
    uint8_t read(int bits) {
        int value = 0;
        // Bits are taken least significant first within each byte, and the value is assembled
        // least significant bit first.
        for (int b = 0; b < bits; ++b, ++position_) value |= ((data_[position_ >> 3] >> (position_ & 7)) & 1) << b;
        return static_cast<uint8_t>(value);
    }

private:
    const uint8_t* data_;
    int position_;
};

class BitWriter {
public:
    BitWriter(uint8_t* data, int bitOffset) : data_(data), position_(bitOffset) {}
    void write(int value, int bits) {
        for (int b = 0; b < bits; ++b, ++position_) {
            // Each bit is set or cleared, so the buffer need not start zeroed. The second frame
            // starts at bit 260, four bits into byte 32, and leaves the first frame's low four
            // bits there intact.
            const uint8_t mask = static_cast<uint8_t>(1 << (position_ & 7));
            if ((value >> b) & 1) {
                data_[position_ >> 3] |= mask;
            } else {
                data_[position_ >> 3] &= static_cast<uint8_t>(~mask);
            }
        }
    }

private:
    uint8_t* data_;
    int position_;
};

}  // namespace

void unpackGsm610Block(const uint8_t* block65, Gsm610Frame frames[2]) {
    for (int f = 0; f < 2; ++f) {
        BitReader reader(block65, f * kFrameBits);
        Gsm610Frame& frame = frames[f];
        // The read order here must match packGsm610Block's write order field for field.
        for (int i = 0; i < 8; ++i) frame.larc[i] = reader.read(kLarBits[i]);
        for (Gsm610Frame::SubFrame& sub : frame.sub) {
            sub.nc = reader.read(7);
            sub.bc = reader.read(2);
            sub.mc = reader.read(2);
            sub.xmaxc = reader.read(6);
            for (uint8_t& pulse : sub.xmc) pulse = reader.read(3);
        }
    }
}

void packGsm610Block(const Gsm610Frame frames[2], uint8_t* block65) {
    for (int f = 0; f < 2; ++f) {
        BitWriter writer(block65, f * kFrameBits);
        const Gsm610Frame& frame = frames[f];
        // Only the low kLarBits (or field width) bits of each value are written.
        for (int i = 0; i < 8; ++i) writer.write(frame.larc[i], kLarBits[i]);
        for (const Gsm610Frame::SubFrame& sub : frame.sub) {
            writer.write(sub.nc, 7);
            writer.write(sub.bc, 2);
            writer.write(sub.mc, 2);
            writer.write(sub.xmaxc, 6);
            for (uint8_t pulse : sub.xmc) writer.write(pulse, 3);
        }
    }
}

std::vector<int16_t> decodeGsm610(const uint8_t* data, size_t byteCount) {
    // Trailing bytes that do not fill a whole block are ignored. For example, one byte short of
    // two blocks decodes as one block.
    const size_t blocks = byteCount / kGsm610BlockBytes;
    std::vector<int16_t> samples(blocks * kGsm610BlockSamples);
    Gsm610DecoderState state;
    for (size_t b = 0; b < blocks; ++b) {
        Gsm610Frame frames[2];
        unpackGsm610Block(data + b * kGsm610BlockBytes, frames);
        int16_t* out = samples.data() + b * kGsm610BlockSamples;
        // The two frames are decoded in order through one state, because each frame continues the
        // previous one's filters and history.
        decodeGsm610Frame(state, frames[0], out);
        decodeGsm610Frame(state, frames[1], out + kGsm610FrameSamples);
    }
    return samples;
}

std::vector<uint8_t> encodeGsm610(const int16_t* samples, size_t count) {
    // Rounds up to whole blocks. A partial final block is zero-filled by input's initialiser, and
    // the copy stops at count.
    const size_t blocks = (count + kGsm610BlockSamples - 1) / kGsm610BlockSamples;
    std::vector<uint8_t> bytes(blocks * kGsm610BlockBytes);
    Gsm610EncoderState state;
    for (size_t b = 0; b < blocks; ++b) {
        int16_t input[kGsm610BlockSamples] = {};
        const size_t first = b * kGsm610BlockSamples;
        std::copy(samples + first, samples + std::min(count, first + kGsm610BlockSamples), input);
        Gsm610Frame frames[2];
        encodeGsm610Frame(state, input, frames[0]);
        encodeGsm610Frame(state, input + kGsm610FrameSamples, frames[1]);
        packGsm610Block(frames, bytes.data() + b * kGsm610BlockBytes);
    }
    return bytes;
}

}  // namespace velmora
