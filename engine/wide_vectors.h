// Wider vectors (AVX2) where the processor has them, chosen at run time. A
// wide path does the same IEEE operations in the same order as the plain one
// it sits beside, only more lanes to an instruction, so the bits are the
// same; the tests turn the wide paths off to compare the two.
#pragma once

// Builds a routine for AVX2 where the compiler can (GCC or Clang on x86);
// elsewhere the routine is the plain code. Call it only when gWideVectors is
// set.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELMORA_WIDE_TARGET __attribute__((target("avx2")))
#else
#define VELMORA_WIDE_TARGET
#endif

namespace velmora {

// True on an x86 processor with AVX2 (builds with GCC or Clang); false
// elsewhere, where the wide paths are the plain code.
bool processorHasWideVectors();

// Whether the wide paths run: the processor has them and no test has turned
// them off. Read once per block by the modules that have a wide path.
extern bool gWideVectors;

// Tests only: false runs the plain paths everywhere, true goes back to what
// the processor has.
void allowWideVectors(bool allowed);

}  // namespace velmora
