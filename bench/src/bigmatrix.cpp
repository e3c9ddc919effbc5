// The same column-sum loops as helpers.c, reading the memory of a
// big.matrix in place (through bigmemory's BigMatrix, found at the object's
// @address), so that the bandwidth is measured on the very pages Kestrova
// reads: bigmemory's shared memory for an in-RAM big.matrix, the file's page
// cache for a file-backed one.
#include <R.h>
#include <Rinternals.h>
#include <bigmemory/BigMatrix.h>

extern "C" SEXP bench_colsum_bm(SEXP address, SEXP kk) {
    BigMatrix* bm = static_cast<BigMatrix*>(R_ExternalPtrAddr(address));
    if (bm == nullptr || bm->matrix_type() != 8 || bm->separated_columns())
        Rf_error("a double big.matrix in one block is needed");
    int k = Rf_asInteger(kk);
    if (k < 1 || k > 16) Rf_error("k must be 1 to 16");
    const R_xlen_t n = bm->nrow(), p = bm->ncol(), ld = bm->total_rows();
    const double* a = static_cast<const double*>(bm->matrix()) + bm->col_offset() * ld + bm->row_offset();
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    double* o = REAL(out);
    for (R_xlen_t j = 0; j < p; j += k) {
        const int m = int(p - j < k ? p - j : k);
        double s[16][2] = {{0}};
        const double* col[16];
        for (int c = 0; c < m; ++c) col[c] = a + (j + c) * ld;
        R_xlen_t i = 0;
        if (m == 1) {
            // one stream: eight accumulators, as bench_colsum
            double t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            const double* c0 = col[0];
            for (; i + 8 <= n; i += 8)
                for (int u = 0; u < 8; ++u) t[u] += c0[i + u];
            for (; i < n; ++i) t[0] += c0[i];
            o[j] = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
            continue;
        }
        for (; i + 2 <= n; i += 2)
            for (int c = 0; c < m; ++c) { s[c][0] += col[c][i]; s[c][1] += col[c][i + 1]; }
        for (; i < n; ++i)
            for (int c = 0; c < m; ++c) s[c][0] += col[c][i];
        for (int c = 0; c < m; ++c) o[j + c] = s[c][0] + s[c][1];
    }
    UNPROTECT(1);
    return out;
}
