// The rounding-direction switch on Windows, done on the control registers
// directly (see rounding.h); other systems use the C library's fesetround.
#include "engine/rounding.h"

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
#include <xmmintrin.h>

namespace velmora {

namespace {

constexpr uint32_t kSseRoundingMask = 0x6000;  // MXCSR bits 13-14
constexpr uint32_t kSseRoundDown = 0x2000;
constexpr uint16_t kX87RoundingMask = 0x0C00;  // control word bits 10-11
constexpr uint16_t kX87RoundDown = 0x0400;

}  // namespace

// Both units, as fesetround sets both: the arithmetic is SSE, but the x87
// unit still carries float and double results back from calls on 32-bit x86.
FloatControl enterDownwardRounding() {
    FloatControl saved;
    saved.sseControl = _mm_getcsr();
    __asm__ volatile("fnstcw %0" : "=m"(saved.x87Control));
    _mm_setcsr((saved.sseControl & ~kSseRoundingMask) | kSseRoundDown);
    const uint16_t x87 = static_cast<uint16_t>((saved.x87Control & ~kX87RoundingMask) | kX87RoundDown);
    __asm__ volatile("fldcw %0" : : "m"(x87));
    return saved;
}

void restoreRounding(const FloatControl& saved) {
    _mm_setcsr(saved.sseControl);
    __asm__ volatile("fldcw %0" : : "m"(saved.x87Control));
}

}  // namespace velmora
#endif
