// The run-time choice between the plain and the wide (AVX2) paths.
#include "engine/wide_vectors.h"

namespace velmora {

bool processorHasWideVectors() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();  // this may run before the constructors that would call it
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool gWideVectors = processorHasWideVectors();

void allowWideVectors(bool allowed) { gWideVectors = allowed && processorHasWideVectors(); }

}  // namespace velmora
