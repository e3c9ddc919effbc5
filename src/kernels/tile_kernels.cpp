#include "tile_kernels.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrova {

namespace {

// One lane type per build: SSE2's two doubles where the compiler targets
// it (every x86-64), one double elsewhere. The blocking is that of the AVX2
// kernel: MR x NR dot products of columns, so that each loaded value is
// used NR or MR times.
#if defined(__SSE2__)
struct Lanes {
    static constexpr int width = 2;
    using type = __m128d;
    static type zero() { return _mm_setzero_pd(); }
    static type load(const double* p) { return _mm_loadu_pd(p); }
    static type multiplyAdd(type a, type b, type c) { return _mm_add_pd(c, _mm_mul_pd(a, b)); }
    static double sum(type v) { return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v))); }
};
#else
struct Lanes {
    static constexpr int width = 1;
    using type = double;
    static type zero() { return 0.0; }
    static type load(const double* p) { return *p; }
    static type multiplyAdd(type a, type b, type c) { return c + a * b; }
    static double sum(type v) { return v; }
};
#endif

#define KESTROVA_UNROLL _Pragma("GCC unroll 8")

template <int MR, int NR>
void gramBlock(const double* const* P, RowIndex rows, RowIndex width, RowIndex i0, RowIndex j0, double* G) {
    using V = typename Lanes::type;
    V acc[MR][NR];
    KESTROVA_UNROLL
    for (int a = 0; a < MR; ++a)
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) acc[a][c] = Lanes::zero();
    RowIndex k = 0;
    for (; k + Lanes::width <= rows; k += Lanes::width) {
        V yj[NR];
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) yj[c] = Lanes::load(P[j0 + c] + k);
        KESTROVA_UNROLL
        for (int a = 0; a < MR; ++a) {
            const V x = Lanes::load(P[i0 + a] + k);
            KESTROVA_UNROLL
            for (int c = 0; c < NR; ++c) acc[a][c] = Lanes::multiplyAdd(x, yj[c], acc[a][c]);
        }
    }
    for (int a = 0; a < MR; ++a) {
        for (int c = 0; c < NR; ++c) {
            const RowIndex i = i0 + a, j = j0 + c;
            if (i < j) continue;
            double sum = Lanes::sum(acc[a][c]);
            for (RowIndex t = k; t < rows; ++t) sum += P[i][t] * P[j][t];
            G[i + j * width] += sum;
        }
    }
}

template <int NR>
void gramColumns(const double* const* P, RowIndex rows, RowIndex width, RowIndex j0, double* G) {
    RowIndex i0 = j0;
    for (; i0 + 4 <= width; i0 += 4) gramBlock<4, NR>(P, rows, width, i0, j0, G);
    switch (width - i0) {
    case 3:
        gramBlock<3, NR>(P, rows, width, i0, j0, G);
        break;
    case 2:
        gramBlock<2, NR>(P, rows, width, i0, j0, G);
        break;
    case 1:
        gramBlock<1, NR>(P, rows, width, i0, j0, G);
        break;
    default:
        break;
    }
}

void gramUpdatePortable(const double* const* P, RowIndex rows, RowIndex width, double* G) {
    if (rows == 0) return;
    RowIndex j0 = 0;
    for (; j0 + 3 <= width; j0 += 3) gramColumns<3>(P, rows, width, j0, G);
    if (width - j0 == 2) gramColumns<2>(P, rows, width, j0, G);
    if (width - j0 == 1) gramColumns<1>(P, rows, width, j0, G);
}

void rowProductsPortable(const double* const* P, RowIndex rows, RowIndex width, const double* b, double* out) {
    for (RowIndex k = 0; k < rows; ++k) out[k] = 0.0;
    for (RowIndex j = 0; j < width; ++j) {
        const double* column = P[j];
        const double coefficient = b[j];
        for (RowIndex k = 0; k < rows; ++k) out[k] += column[k] * coefficient;
    }
}

bool cpuHasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

KernelSet initialSet() {
    const char* asked = std::getenv("KESTROVA_KERNEL");
    if (asked && std::strcmp(asked, "portable") == 0) return KernelSet::PORTABLE;
    return cpuHasAvx2() ? KernelSet::AVX2 : KernelSet::PORTABLE;
}

KernelSet active = initialSet();

}  // namespace

KernelSet kernelSet() { return active; }

bool kernelSetAvailable(KernelSet set) { return set == KernelSet::PORTABLE || cpuHasAvx2(); }

void useKernelSet(KernelSet set) { active = set; }

const char* kernelSetName(KernelSet set) { return set == KernelSet::AVX2 ? "avx2" : "portable"; }

void gramUpdate(const double* const* columns, RowIndex rows, RowIndex width, double* G) {
    if (active == KernelSet::AVX2)
        gramUpdateAvx2(columns, rows, width, G);
    else
        gramUpdatePortable(columns, rows, width, G);
}

void rowProducts(const double* const* columns, RowIndex rows, RowIndex width, const double* b, double* out) {
    if (active == KernelSet::AVX2)
        rowProductsAvx2(columns, rows, width, b, out);
    else
        rowProductsPortable(columns, rows, width, b, out);
}

}  // namespace Kestrova
