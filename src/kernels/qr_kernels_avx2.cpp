// As in tile_kernels_avx2.cpp: every function carries its own target
// attribute and nothing shared and inline (no Eigen, no standard algorithm)
// is included but avx2_support.h, whose function carries it too, so that no AVX2 code can be merged by the linker into code
// that runs on a CPU without it.
#include "qr_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))

#include "avx2_support.h"

namespace Kestrova {

namespace {

// W(i0 + a, k0 + c) for a < MR, c < NR: dot products of columns of V and C,
// four rows at a time, the last rows one by one.
template <int MR, int NR>
KESTROVA_AVX2 void crossBlock(const double* V, const double* C, RowIndex ld, RowIndex m, RowIndex b, RowIndex i0,
                              RowIndex k0, double* W) {
    __m256d acc[MR][NR];
    KESTROVA_UNROLL
    for (int a = 0; a < MR; ++a)
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) acc[a][c] = _mm256_setzero_pd();
    const double* v[MR];
    const double* x[NR];
    for (int a = 0; a < MR; ++a) v[a] = V + (i0 + a) * ld;
    for (int c = 0; c < NR; ++c) x[c] = C + (k0 + c) * ld;
    RowIndex k = 0;
    for (; k + 4 <= m; k += 4) {
        __m256d xs[NR];
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) xs[c] = _mm256_loadu_pd(x[c] + k);
        KESTROVA_UNROLL
        for (int a = 0; a < MR; ++a) {
            const __m256d va = _mm256_loadu_pd(v[a] + k);
            KESTROVA_UNROLL
            for (int c = 0; c < NR; ++c) acc[a][c] = _mm256_fmadd_pd(va, xs[c], acc[a][c]);
        }
    }
    for (int a = 0; a < MR; ++a)
        for (int c = 0; c < NR; ++c) {
            double sum = horizontalSum(acc[a][c]);
            for (RowIndex kk = k; kk < m; ++kk) sum += v[a][kk] * x[c][kk];
            W[(i0 + a) + (k0 + c) * b] = sum;
        }
}

template <int MR>
KESTROVA_AVX2 void crossRow(const double* V, const double* C, RowIndex ld, RowIndex m, RowIndex b, RowIndex r,
                            RowIndex i0, double* W) {
    RowIndex k0 = 0;
    for (; k0 + 3 <= r; k0 += 3) crossBlock<MR, 3>(V, C, ld, m, b, i0, k0, W);
    if (r - k0 == 2) crossBlock<MR, 2>(V, C, ld, m, b, i0, k0, W);
    if (r - k0 == 1) crossBlock<MR, 1>(V, C, ld, m, b, i0, k0, W);
}

// C(rows k0.., columns c0 + c) -= V W for c < NR, eight rows at a time, the
// last rows one by one.
template <int NR>
KESTROVA_AVX2 void updateBlock(const double* V, const double* W, RowIndex ld, RowIndex m, RowIndex b, RowIndex c0,
                               double* C) {
    double* y[NR];
    for (int c = 0; c < NR; ++c) y[c] = C + (c0 + c) * ld;
    const double* w = W + c0 * b;
    RowIndex k = 0;
    for (; k + 8 <= m; k += 8) {
        __m256d acc[2][NR];
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) {
            acc[0][c] = _mm256_loadu_pd(y[c] + k);
            acc[1][c] = _mm256_loadu_pd(y[c] + k + 4);
        }
        for (RowIndex i = 0; i < b; ++i) {
            const __m256d v0 = _mm256_loadu_pd(V + i * ld + k), v1 = _mm256_loadu_pd(V + i * ld + k + 4);
            KESTROVA_UNROLL
            for (int c = 0; c < NR; ++c) {
                const __m256d s = _mm256_broadcast_sd(w + i + c * b);
                acc[0][c] = _mm256_fnmadd_pd(v0, s, acc[0][c]);
                acc[1][c] = _mm256_fnmadd_pd(v1, s, acc[1][c]);
            }
        }
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) {
            _mm256_storeu_pd(y[c] + k, acc[0][c]);
            _mm256_storeu_pd(y[c] + k + 4, acc[1][c]);
        }
    }
    for (; k < m; ++k)
        for (int c = 0; c < NR; ++c) {
            double value = y[c][k];
            for (RowIndex i = 0; i < b; ++i) value -= V[i * ld + k] * w[i + c * b];
            y[c][k] = value;
        }
}

}  // namespace

KESTROVA_AVX2 void crossProductAvx2(const double* V, const double* C, RowIndex ld, RowIndex m, RowIndex b,
                                    RowIndex r, double* W) {
    RowIndex i0 = 0;
    for (; i0 + 4 <= b; i0 += 4) crossRow<4>(V, C, ld, m, b, r, i0, W);
    for (; i0 < b; ++i0) crossRow<1>(V, C, ld, m, b, r, i0, W);
}

KESTROVA_AVX2 void subtractProductAvx2(const double* V, const double* W, RowIndex ld, RowIndex m, RowIndex b,
                                       RowIndex r, double* C) {
    RowIndex c0 = 0;
    for (; c0 + 4 <= r; c0 += 4) updateBlock<4>(V, W, ld, m, b, c0, C);
    for (; c0 < r; ++c0) updateBlock<1>(V, W, ld, m, b, c0, C);
}

}  // namespace Kestrova

#else

namespace Kestrova {

// Never called: kernelSetAvailable() is false off x86.
void crossProductAvx2(const double*, const double*, RowIndex, RowIndex, RowIndex, RowIndex, double*) {}
void subtractProductAvx2(const double*, const double*, RowIndex, RowIndex, RowIndex, RowIndex, double*) {}

}  // namespace Kestrova

#endif
