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

}  // namespace velmora
