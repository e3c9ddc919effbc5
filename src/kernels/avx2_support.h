// What the AVX2 + FMA kernel files share: the target attribute every one of
// their functions carries, the unroll pragma their register blocks need, and
// the horizontal sum of a register. Include it only from a file that is
// itself guarded for x86 with GCC or clang, after <immintrin.h>. Everything
// here carries the AVX2 target attribute and has internal linkage, so no
// AVX2 code can be merged by the linker into code that runs on a CPU
// without it.
#ifndef KESTROVA_KERNELS_AVX2_SUPPORT_H
#define KESTROVA_KERNELS_AVX2_SUPPORT_H

#include <immintrin.h>

#define KESTROVA_AVX2 __attribute__((target("avx2,fma")))
// The register blocks must be unrolled whole for their accumulators to stay
// in registers; -O2 alone leaves them in memory.
#define KESTROVA_UNROLL _Pragma("GCC unroll 8")

namespace Kestrova {
namespace {

KESTROVA_AVX2 inline double horizontalSum(__m256d v) {
    const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
    const __m128d pair = _mm_add_pd(low, high);
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

}  // namespace
}  // namespace Kestrova

#endif
