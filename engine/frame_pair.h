// The bit-exact two-lane helpers. A frame's two channels as one pair of
// doubles, for loops that apply the same operations to left and right (or to
// any two independent values, as the equaliser's bands): each lane is
// computed and rounded exactly as the scalar code would compute and round
// that channel. And whole blocks multiplied or added two frames at a time:
// each pair of frames is read whole before its sum or product is stored, so
// a node may be its own operand, and the compiler has no overlap between
// blocks to test for first.
#pragma once

#include "engine/node.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velmora {

typedef double FramePair __attribute__((vector_size(16)));

inline FramePair loadFrame(const Frame& f) {
#ifdef __SSE2__
    const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&f));
    return reinterpret_cast<FramePair>(_mm_cvtps_pd(_mm_castsi128_ps(bits)));
#else
    return FramePair{f.left, f.right};
#endif
}

// Rounds both lanes to floats (in the current rounding mode) into f; returns
// the rounded values widened back, as a later read of f would give them.
inline FramePair storeFrame(Frame& f, FramePair v) {
#ifdef __SSE2__
    const __m128 rounded = _mm_cvtpd_ps(reinterpret_cast<__m128d>(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&f), _mm_castps_si128(rounded));
    return reinterpret_cast<FramePair>(_mm_cvtps_pd(rounded));
#else
    f.left = static_cast<float>(v[0]);
    f.right = static_cast<float>(v[1]);
    return FramePair{f.left, f.right};
#endif
}

// The lanes exchanged: left in lane 1, right in lane 0.
inline FramePair swapLanes(FramePair v) {
#ifdef __SSE2__
    return reinterpret_cast<FramePair>(_mm_shuffle_pd(reinterpret_cast<__m128d>(v), reinterpret_cast<__m128d>(v), 1));
#else
    return FramePair{v[1], v[0]};
#endif
}

// Both lanes rounded to floats (in the current rounding mode) and widened
// back: the value a float store and a later read would give.
inline FramePair roundToFloats(FramePair v) {
#ifdef __SSE2__
    return reinterpret_cast<FramePair>(_mm_cvtps_pd(_mm_cvtpd_ps(reinterpret_cast<__m128d>(v))));
#else
    return FramePair{static_cast<double>(static_cast<float>(v[0])), static_cast<double>(static_cast<float>(v[1]))};
#endif
}


// One float from each of two cells, widened into the lanes of a pair: for
// two channels whose lines sit at different positions.
inline FramePair loadCells(const float* left, const float* right) {
#ifdef __SSE2__
    const __m128 both = _mm_unpacklo_ps(_mm_load_ss(left), _mm_load_ss(right));
    return reinterpret_cast<FramePair>(_mm_cvtps_pd(both));
#else
    return FramePair{*left, *right};
#endif
}

// Both lanes rounded to floats (in the current rounding mode) into two cells;
// returns the rounded values widened back, as a later read would give them.
inline FramePair storeCells(float* left, float* right, FramePair v) {
#ifdef __SSE2__
    const __m128 rounded = _mm_cvtpd_ps(reinterpret_cast<__m128d>(v));
    _mm_store_ss(left, rounded);
    _mm_store_ss(right, _mm_shuffle_ps(rounded, rounded, 1));
    return reinterpret_cast<FramePair>(_mm_cvtps_pd(rounded));
#else
    *left = static_cast<float>(v[0]);
    *right = static_cast<float>(v[1]);
    return FramePair{*left, *right};
#endif
}

// A float times (or plus) a float, computed in double and rounded to a float,
// is exactly the float product (or sum): a double holds more than twice a
// float's precision, so the one rounding is the float operation's rounding,
// in every rounding mode. So blocks are multiplied and added as floats, two
// frames (four channels) per instruction where the processor has them.

// out = a * b, channel by channel.
inline void multiplyFrames(Frame* out, const Frame* a, const Frame* b) {
    static_assert(kBlockFrames % 2 == 0 && sizeof(Frame) == 2 * sizeof(float));
#ifdef __SSE2__
    for (int i = 0; i < kBlockFrames; i += 2)
        _mm_storeu_ps(&out[i].left, _mm_mul_ps(_mm_loadu_ps(&a[i].left), _mm_loadu_ps(&b[i].left)));
#else
    for (int i = 0; i < kBlockFrames; ++i) out[i] = {a[i].left * b[i].left, a[i].right * b[i].right};
#endif
}

// out = a * gains: the left channel by gains.left, the right by
// gains.right.
inline void scaleChannels(Frame* out, const Frame* a, Frame gains) {
#ifdef __SSE2__
    const __m128 pair = _mm_setr_ps(gains.left, gains.right, gains.left, gains.right);
    for (int i = 0; i < kBlockFrames; i += 2)
        _mm_storeu_ps(&out[i].left, _mm_mul_ps(_mm_loadu_ps(&a[i].left), pair));
#else
    for (int i = 0; i < kBlockFrames; ++i) out[i] = {a[i].left * gains.left, a[i].right * gains.right};
#endif
}

// out = a * g, every channel by the same g: multiplyFrames with a block
// whose every channel is g, operand for operand.
inline void scaleFrames(Frame* out, const Frame* a, float g) { scaleChannels(out, a, {g, g}); }

// out = a + b, channel by channel.
inline void sumFrames(Frame* out, const Frame* a, const Frame* b) {
#ifdef __SSE2__
    for (int i = 0; i < kBlockFrames; i += 2)
        _mm_storeu_ps(&out[i].left, _mm_add_ps(_mm_loadu_ps(&a[i].left), _mm_loadu_ps(&b[i].left)));
#else
    for (int i = 0; i < kBlockFrames; ++i) out[i] = {a[i].left + b[i].left, a[i].right + b[i].right};
#endif
}

// out += a, channel by channel.
inline void addFrames(Frame* out, const Frame* a) { sumFrames(out, out, a); }

}  // namespace velmora
