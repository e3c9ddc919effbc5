/* The machine's read bandwidth, as an OpenMP sum over one large array of
 * doubles with eight independent accumulators per thread, so that the
 * additions do not wait on one another and the loop waits on memory only.
 * Compiled by bench/engine_changes.R with R's flags and OpenMP. */
#include <R.h>
#include <Rinternals.h>

SEXP bench_sum8(SEXP x, SEXP threads) {
    const double *a = REAL(x);
    R_xlen_t n = XLENGTH(x) / 8 * 8;
    int t = asInteger(threads);
    double total = 0;
#pragma omp parallel num_threads(t) reduction(+ : total)
    {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
#pragma omp for schedule(static)
        for (R_xlen_t i = 0; i < n; i += 8) {
            s0 += a[i]; s1 += a[i + 1]; s2 += a[i + 2]; s3 += a[i + 3];
            s4 += a[i + 4]; s5 += a[i + 5]; s6 += a[i + 6]; s7 += a[i + 7];
        }
        total += ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
    }
    return ScalarReal(total);
}
