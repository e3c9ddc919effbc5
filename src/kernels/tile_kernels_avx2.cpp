// The AVX2 + FMA kernels. Every function here carries its own target
// attribute and this file includes no shared inline template (no Eigen, no
// standard algorithm; avx2_support.h's one function carries the attribute
// too), so nothing compiled for AVX2 can be merged by the linker into code
// that runs on a CPU without it; the file itself is
// compiled with R's flags, and the library still loads on any x86-64.
#include "tile_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))

#include "avx2_support.h"

namespace Kestrova {

namespace {

// Entries (i0 + a, j0 + c) of Q'R for a < MR, c < NR, over all rows: MR x NR
// dot products of columns, four rows at a time, the last rows one by one,
// added to G[i + j * ld]. For a Gram (Q = R, `lower`) only entries on or
// below the diagonal are added.
template <int MR, int NR>
KESTROVA_AVX2 void productBlock(const double* const* Q, const double* const* R, RowIndex rows, RowIndex ld,
                                RowIndex i0, RowIndex j0, bool lower, double* G) {
    __m256d acc[MR][NR];
    KESTROVA_UNROLL
    for (int a = 0; a < MR; ++a)
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) acc[a][c] = _mm256_setzero_pd();
    const double* xi[MR];
    const double* xj[NR];
    for (int a = 0; a < MR; ++a) xi[a] = Q[i0 + a];
    for (int c = 0; c < NR; ++c) xj[c] = R[j0 + c];
    RowIndex k = 0;
    for (; k + 4 <= rows; k += 4) {
        __m256d yj[NR];
        KESTROVA_UNROLL
        for (int c = 0; c < NR; ++c) yj[c] = _mm256_loadu_pd(xj[c] + k);
        KESTROVA_UNROLL
        for (int a = 0; a < MR; ++a) {
            const __m256d x = _mm256_loadu_pd(xi[a] + k);
            KESTROVA_UNROLL
            for (int c = 0; c < NR; ++c) acc[a][c] = _mm256_fmadd_pd(x, yj[c], acc[a][c]);
        }
    }
    for (int a = 0; a < MR; ++a) {
        for (int c = 0; c < NR; ++c) {
            const RowIndex i = i0 + a, j = j0 + c;
            if (lower && i < j) continue;
            double sum = horizontalSum(acc[a][c]);
            for (RowIndex t = k; t < rows; ++t) sum += xi[a][t] * xj[c][t];
            G[i + j * ld] += sum;
        }
    }
}

// Rows i0.. of NR columns from j0: of the Gram from the diagonal down, of a
// product from its first row.
template <int NR>
KESTROVA_AVX2 void productColumns(const double* const* Q, RowIndex height, const double* const* R, RowIndex rows,
                                  RowIndex ld, RowIndex i0, RowIndex j0, bool lower, double* G) {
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

}  // namespace

KESTROVA_AVX2 void gramUpdateAvx2(const double* const* P, RowIndex rows, RowIndex width, double* G) {
    if (rows == 0) return;
    RowIndex j0 = 0;
    for (; j0 + 3 <= width; j0 += 3) productColumns<3>(P, width, P, rows, width, j0, j0, true, G);
    if (width - j0 == 2) productColumns<2>(P, width, P, rows, width, j0, j0, true, G);
    if (width - j0 == 1) productColumns<1>(P, width, P, rows, width, j0, j0, true, G);
}

KESTROVA_AVX2 void crossUpdateAvx2(const double* const* Q, RowIndex qWidth, const double* const* R, RowIndex rWidth,
                                   RowIndex rows, double* C, RowIndex ld) {
    if (rows == 0) return;
    RowIndex j0 = 0;
    for (; j0 + 3 <= rWidth; j0 += 3) productColumns<3>(Q, qWidth, R, rows, ld, 0, j0, false, C);
    if (rWidth - j0 == 2) productColumns<2>(Q, qWidth, R, rows, ld, 0, j0, false, C);
    if (rWidth - j0 == 1) productColumns<1>(Q, qWidth, R, rows, ld, 0, j0, false, C);
}

// Four columns at a time are added into the products, which stay in the
// first-level cache while each column streams through once.
KESTROVA_AVX2 void rowProductsAvx2(const double* const* P, RowIndex rows, RowIndex width, const double* b,
                                   double* out) {
    for (RowIndex k = 0; k < rows; ++k) out[k] = 0.0;
    RowIndex j = 0;
    for (; j + 4 <= width; j += 4) {
        const double *x0 = P[j], *x1 = P[j + 1], *x2 = P[j + 2], *x3 = P[j + 3];
        const __m256d c0 = _mm256_broadcast_sd(b + j), c1 = _mm256_broadcast_sd(b + j + 1),
                      c2 = _mm256_broadcast_sd(b + j + 2), c3 = _mm256_broadcast_sd(b + j + 3);
        RowIndex k = 0;
        for (; k + 4 <= rows; k += 4) {
            __m256d o = _mm256_loadu_pd(out + k);
            o = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + k), c0, o);
            o = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + k), c1, o);
            o = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + k), c2, o);
            o = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + k), c3, o);
            _mm256_storeu_pd(out + k, o);
        }
        for (; k < rows; ++k) out[k] = (((out[k] + x0[k] * b[j]) + x1[k] * b[j + 1]) + x2[k] * b[j + 2]) + x3[k] * b[j + 3];
    }
    for (; j < width; ++j) {
        const double* x = P[j];
        const __m256d c = _mm256_broadcast_sd(b + j);
        RowIndex k = 0;
        for (; k + 4 <= rows; k += 4) _mm256_storeu_pd(out + k, _mm256_fmadd_pd(_mm256_loadu_pd(x + k), c, _mm256_loadu_pd(out + k)));
        for (; k < rows; ++k) out[k] += x[k] * b[j];
    }
}

}  // namespace Kestrova

#else

namespace Kestrova {

// Never called: kernelSetAvailable() is false off x86.
void gramUpdateAvx2(const double* const*, RowIndex, RowIndex, double*) {}
void crossUpdateAvx2(const double* const*, RowIndex, const double* const*, RowIndex, RowIndex, double*, RowIndex) {}
void rowProductsAvx2(const double* const*, RowIndex, RowIndex, const double*, double*) {}

}  // namespace Kestrova

#endif
