/*
 * Adds dot products of double columns into a caller's matrix, or multiplies columns by a vector,
 * with whichever of two kernel sets is active. gramUpdate, crossUpdate and rowProducts read that
 * shared choice and go to the AVX2 function or the portable one here. The portable Gram and cross
 * products take the right-hand columns in strips of three, productColumns cuts a strip into blocks
 * of up to four rows, and productBlock sums over the tile. Those two add to their output, so the
 * caller sets its starting value, whereas rowProducts overwrites.
 */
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
    // The product is rounded before the sum, while the AVX2 set's vector steps are fused, so the
    // two sets can differ in the last bits.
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

// Q and R are lists of column pointers. With `lower` set they must be the same columns, since the
// entries skipped are redundant only by symmetry.
template <int MR, int NR>
void productBlock(const double* const* Q, const double* const* R, RowIndex rows, RowIndex ld, RowIndex i0, RowIndex j0,
                  bool lower, double* G) {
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
        for (int c = 0; c < NR; ++c) yj[c] = Lanes::load(R[j0 + c] + k);
        KESTROVA_UNROLL
        for (int a = 0; a < MR; ++a) {
            const V x = Lanes::load(Q[i0 + a] + k);
            KESTROVA_UNROLL
            for (int c = 0; c < NR; ++c) acc[a][c] = Lanes::multiplyAdd(x, yj[c], acc[a][c]);
        }
    }
    for (int a = 0; a < MR; ++a) {
        for (int c = 0; c < NR; ++c) {
            const RowIndex i = i0 + a, j = j0 + c;
            // A block on the diagonal computes its upper entries but drops them: at i0 = j0 = 0
            // with MR 4 and NR 3, these are (0,1), (0,2) and (1,2).
            if (lower && i < j) continue;
            double sum = Lanes::sum(acc[a][c]);
            // k stopped after the last full lane: with width 2 and 5 rows, only row 4 is added
            // here.
            for (RowIndex t = k; t < rows; ++t) sum += Q[i][t] * R[j][t];
            G[i + j * ld] += sum;
        }
    }
}

template <int NR>
void productColumns(const double* const* Q, RowIndex height, const double* const* R, RowIndex rows, RowIndex ld,
                    RowIndex i0, RowIndex j0, bool lower, double* G) {
    // Block heights are template arguments, so the remainder needs a switch: from i0 = 3 with
    // height 9, one block takes rows 3 to 6 and case 2 takes rows 7 and 8.
    for (; i0 + 4 <= height; i0 += 4) productBlock<4, NR>(Q, R, rows, ld, i0, j0, lower, G);
    switch (height - i0) {
    case 3:
        productBlock<3, NR>(Q, R, rows, ld, i0, j0, lower, G);
        break;
    case 2:
        productBlock<2, NR>(Q, R, rows, ld, i0, j0, lower, G);
        break;
    case 1:
        productBlock<1, NR>(Q, R, rows, ld, i0, j0, lower, G);
        break;
    default:
        break;
    }
}

void gramUpdatePortable(const double* const* P, RowIndex rows, RowIndex width, double* G) {
    if (rows == 0) return;
    RowIndex j0 = 0;
    // Each strip starts at its own diagonal row. Width 5 gives columns 0 to 2 over rows 0 to 4,
    // then columns 3 and 4 over rows 3 and 4.
    for (; j0 + 3 <= width; j0 += 3) productColumns<3>(P, width, P, rows, width, j0, j0, true, G);
    if (width - j0 == 2) productColumns<2>(P, width, P, rows, width, j0, j0, true, G);
    if (width - j0 == 1) productColumns<1>(P, width, P, rows, width, j0, j0, true, G);
}

void crossUpdatePortable(const double* const* Q, RowIndex qWidth, const double* const* R, RowIndex rWidth,
                         RowIndex rows, double* C, RowIndex ld) {
    if (rows == 0) return;
    RowIndex j0 = 0;
    for (; j0 + 3 <= rWidth; j0 += 3) productColumns<3>(Q, qWidth, R, rows, ld, 0, j0, false, C);
    if (rWidth - j0 == 2) productColumns<2>(Q, qWidth, R, rows, ld, 0, j0, false, C);
    if (rWidth - j0 == 1) productColumns<1>(Q, qWidth, R, rows, ld, 0, j0, false, C);
}

// out is cleared first, so it must not overlap b or the columns; zero width leaves it all zeros.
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
    // Only this exact text forces the portable set; any other value leaves the choice to the CPU
    // test.
    if (asked && std::strcmp(asked, "portable") == 0) return KernelSet::PORTABLE;
    return cpuHasAvx2() ? KernelSet::AVX2 : KernelSet::PORTABLE;
}

// A plain variable, so useKernelSet must not run while another thread is calling a kernel.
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

void crossUpdate(const double* const* Q, RowIndex qWidth, const double* const* R, RowIndex rWidth, RowIndex rows,
                 double* C, RowIndex ld) {
    if (active == KernelSet::AVX2)
        crossUpdateAvx2(Q, qWidth, R, rWidth, rows, C, ld);
    else
        crossUpdatePortable(Q, qWidth, R, rWidth, rows, C, ld);
}

void rowProducts(const double* const* columns, RowIndex rows, RowIndex width, const double* b, double* out) {
    if (active == KernelSet::AVX2)
        rowProductsAvx2(columns, rows, width, b, out);
    else
        rowProductsPortable(columns, rows, width, b, out);
}

}  // namespace Kestrova
