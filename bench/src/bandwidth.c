/* The machine's read bandwidth, as a plain OpenMP sum over one large array
 * of doubles on a given number of threads: the bound that a pass over X
 * cannot beat. Compiled by bench/engine.R with R's flags and OpenMP. */
#include <R.h>
#include <Rinternals.h>
#ifdef _OPENMP
#include <omp.h>
#endif

SEXP bench_parallel_sum(SEXP x, SEXP threads) {
    const double *a = REAL(x);
    R_xlen_t n = XLENGTH(x);
    int t = asInteger(threads);
    double total = 0;
#pragma omp parallel for num_threads(t) reduction(+ : total) schedule(static)
    for (R_xlen_t i = 0; i < n; i += 8) {
        double s = 0;
        R_xlen_t end = i + 8 < n ? i + 8 : n;
        for (R_xlen_t k = i; k < end; ++k) s += a[k];
        total += s;
    }
    return ScalarReal(total);
}
