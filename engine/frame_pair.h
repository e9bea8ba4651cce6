// A frame's two channels as one pair of doubles, for loops that apply the
// same operations to left and right: each lane is computed and rounded
// exactly as the scalar code would compute and round that channel.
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

// Rounds both lanes to floats (in the current rounding mode) into f.
inline void storeFrame(Frame& f, FramePair v) {
#ifdef __SSE2__
    const __m128 rounded = _mm_cvtpd_ps(reinterpret_cast<__m128d>(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&f), _mm_castps_si128(rounded));
#else
    f.left = static_cast<float>(v[0]);
    f.right = static_cast<float>(v[1]);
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

}  // namespace velmora
