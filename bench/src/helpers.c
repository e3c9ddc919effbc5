/* Small measuring aids for the benchmark, compiled at run time by run.R with
 * R's own C flags (R CMD SHLIB), so they are built the way R builds packages.
 *
 *  bench_colsum(x)         column sums of a double matrix, read once with
 *                          eight independent accumulators: the single-core
 *                          read bandwidth that a column-sum kernel can reach.
 *  bench_colsum_k(x, k)    the same, reading k columns at once: k streams
 *                          in flight, which a single core needs to reach its
 *                          read bandwidth (one stream reaches about half).
 *  bench_drop_pages(path)  fdatasync + posix_fadvise(POSIX_FADV_DONTNEED).
 *  bench_resident(path)    fraction of the file's pages in the page cache
 *                          (mincore on a fresh read-only mapping).
 */
#define _GNU_SOURCE
#include <R.h>
#include <Rinternals.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SEXP bench_colsum(SEXP x) {
    if (!isReal(x) || !isMatrix(x)) error("a double matrix is needed");
    R_xlen_t n = nrows(x), p = ncols(x);
    const double *a = REAL(x);
    SEXP out = PROTECT(allocVector(REALSXP, p));
    double *o = REAL(out);
    for (R_xlen_t j = 0; j < p; ++j) {
        const double *c = a + j * n;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
        R_xlen_t i = 0;
        for (; i + 8 <= n; i += 8) {
            s0 += c[i];     s1 += c[i + 1]; s2 += c[i + 2]; s3 += c[i + 3];
            s4 += c[i + 4]; s5 += c[i + 5]; s6 += c[i + 6]; s7 += c[i + 7];
        }
        for (; i < n; ++i) s0 += c[i];
        o[j] = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
    }
    UNPROTECT(1);
    return out;
}

SEXP bench_colsum_k(SEXP x, SEXP kk) {
    if (!isReal(x) || !isMatrix(x)) error("a double matrix is needed");
    int k = asInteger(kk);
    if (k < 1 || k > 16) error("k must be 1 to 16");
    R_xlen_t n = nrows(x), p = ncols(x);
    const double *a = REAL(x);
    SEXP out = PROTECT(allocVector(REALSXP, p));
    double *o = REAL(out);
    for (R_xlen_t j = 0; j < p; j += k) {
        int m = (int) (p - j < k ? p - j : k);
        double s[16][2] = {{0}};
        const double *col[16];
        for (int c = 0; c < m; ++c) col[c] = a + (j + c) * n;
        R_xlen_t i = 0;
        for (; i + 2 <= n; i += 2)
            for (int c = 0; c < m; ++c) { s[c][0] += col[c][i]; s[c][1] += col[c][i + 1]; }
        for (; i < n; ++i)
            for (int c = 0; c < m; ++c) s[c][0] += col[c][i];
        for (int c = 0; c < m; ++c) o[j + c] = s[c][0] + s[c][1];
    }
    UNPROTECT(1);
    return out;
}

SEXP bench_drop_pages(SEXP path) {
    int fd = open(CHAR(STRING_ELT(path, 0)), O_RDONLY);
    if (fd < 0) error("open: %s", strerror(errno));
    fdatasync(fd);
    int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    return ScalarInteger(rc);
}

SEXP bench_resident(SEXP path) {
    int fd = open(CHAR(STRING_ELT(path, 0)), O_RDONLY);
    if (fd < 0) error("open: %s", strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) { close(fd); return ScalarReal(NA_REAL); }
    void *m = mmap(NULL, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) error("mmap: %s", strerror(errno));
    long page = sysconf(_SC_PAGESIZE);
    size_t pages = (st.st_size + page - 1) / page;
    unsigned char *v = (unsigned char *) R_alloc(pages, 1);
    if (mincore(m, st.st_size, v) != 0) { munmap(m, st.st_size); error("mincore: %s", strerror(errno)); }
    size_t in = 0;
    for (size_t i = 0; i < pages; ++i) in += v[i] & 1;
    munmap(m, st.st_size);
    return ScalarReal((double) in / (double) pages);
}
