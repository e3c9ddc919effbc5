// The least-squares solve of the R fits from a Gram matrix, with lm's rule
// for aliased columns: a Cholesky factorisation that takes the columns in
// their order and leaves out each column whose remainder, after the columns
// already kept, falls below the tolerance (dqrdc2's rule on a scaled Gram).
// It is blocked: a panel of columns is factored column by column, and what
// it takes off the columns after it is one Gram update of the engine
// (kernels/tile_kernels.h), where the work of a wide solve lies. Also here:
// the inverse (U'U)^-1 of a triangular factor, for cov.unscaled.
//
// No threads and no R: R/solve.R scales the Gram and names the results.
#ifndef KESTROVA_PIVOTED_CHOLESKY_H
#define KESTROVA_PIVOTED_CHOLESKY_H

#include <cstdint>
#include <vector>

namespace Kestrova {

struct AliasedCholesky {
    std::vector<int> kept;      // 0-based, in the order they were kept
    std::vector<int> untested;  // left when the rank reached the limit, in order
    std::vector<int> aliased;   // in the order they were found aliased
    std::vector<double> factor;        // rank x rank, upper, column-major: U'U = A[kept, kept]
    std::vector<double> effects;       // U^-T A[kept, response]
    std::vector<double> coefficients;  // U^-1 effects, one per kept column
    double rss = 0;                    // A[response, response] - |effects|^2, at least 0 when rank > 0
};

// `A` is (p + 1) x (p + 1), column-major, symmetric, its last column the
// response; only its lower triangle is read. At most `limit` columns are
// kept. A column is aliased when its remainder is not finite or is below
// `tol2`. `exact`, when given, is the Gram before scaling (both triangles,
// same shape) and `scale` the p + 1 factors that made A from it (A_ij =
// exact_ij * scale_i * scale_j): a column whose remainder is near tol2 is
// judged again from them, as the remainder of its least-squares fit on the
// kept columns in double-double. `panel` is the number of columns factored
// between Gram updates.
AliasedCholesky aliasedCholesky(const double* A, int p, int limit, double tol2, const double* exact = nullptr,
                                const double* scale = nullptr, int panel = 64);

// (U'U)^-1, r x r column-major with both triangles, for an upper triangular
// U (r x r, column-major) with a non-zero diagonal.
std::vector<double> inverseFromFactor(const double* U, int r);

// max_b sum_a |M[k_a, k_b]| s_a s_b over a, b < r, with k = index (0-based)
// or 0..r-1 when index is null: the 1-norm of a principal submatrix of M
// (ld x ld, column-major) with its rows and columns scaled by s, read in
// place, for the condition number behind summary()'s warning.
double scaledOneNorm(const double* M, std::int64_t ld, const int* index, int r, const double* s);

}  // namespace Kestrova

#endif
