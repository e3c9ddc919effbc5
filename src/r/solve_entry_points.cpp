// The .Call entry points of R/solve.R: the factorisation of solveStats()
// from a scaled Gram, and the inverse of keptCovariance() from a factor.
// What is checked here keeps a direct call from reading out of bounds.
#include <Kestrova/entry_frame.h>

#include "../solvers/pivoted_cholesky.h"

#include <cmath>

namespace Kestrova {

namespace {

const double* squareMatrix(SEXP x, const char* name, int& size) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != Rf_ncols(x))
        throw Rcpp::exception((std::string(name) + " must be a square double matrix").c_str());
    size = Rf_nrows(x);
    return REAL(x);
}

Rcpp::IntegerVector oneBased(const std::vector<int>& columns) {
    Rcpp::IntegerVector out(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) out[k] = columns[k] + 1;
    return out;
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

// gram: the (p + 1) x (p + 1) scaled Gram [X y]'[X y] of the model columns;
// limit: the most columns to keep; tol2: the squared alias tolerance;
// exact: the same Gram before scaling, and scale: its p + 1 factors (NULL
// both, or neither), for the recheck of a column near the tolerance.
extern "C" SEXP aliased_cholesky(SEXP gram, SEXP limit, SEXP tol2, SEXP exact, SEXP scale) {
    return standardFrame(false, [&]() -> SEXP {
        int q = 0;
        const double* A = squareMatrix(gram, "gram", q);
        if (q < 1) throw Rcpp::exception("gram must have the response's row and column");
        if (TYPEOF(limit) != INTSXP || Rf_xlength(limit) != 1 || INTEGER(limit)[0] == NA_INTEGER ||
            INTEGER(limit)[0] < 0)
            throw Rcpp::exception("limit must be a single count");
        if (TYPEOF(tol2) != REALSXP || Rf_xlength(tol2) != 1 || !std::isfinite(REAL(tol2)[0]))
            throw Rcpp::exception("tol2 must be a single finite number");
        const double* G = nullptr;
        const double* s = nullptr;
        if (!Rf_isNull(exact) || !Rf_isNull(scale)) {
            int qe = 0;
            G = squareMatrix(exact, "exact", qe);
            if (qe != q) throw Rcpp::exception("exact must have the shape of gram");
            if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != q)
                throw Rcpp::exception("scale must be a double vector, one per column of gram");
            s = REAL(scale);
            for (int i = 0; i < q; ++i)
                if (!std::isfinite(s[i]) || !(s[i] > 0))
                    throw Rcpp::exception("scale must be finite and positive");
        }
        const AliasedCholesky f = aliasedCholesky(A, q - 1, INTEGER(limit)[0], REAL(tol2)[0], G, s);
        const int rank = int(f.kept.size());
        Rcpp::NumericMatrix factor(rank, rank);
        std::copy(f.factor.begin(), f.factor.end(), factor.begin());
        return Rcpp::List::create(Rcpp::Named("kept") = oneBased(f.kept),
                                  Rcpp::Named("untested") = oneBased(f.untested),
                                  Rcpp::Named("aliased") = oneBased(f.aliased), Rcpp::Named("factor") = factor,
                                  Rcpp::Named("effects") = Rcpp::wrap(f.effects),
                                  Rcpp::Named("coefficients") = Rcpp::wrap(f.coefficients),
                                  Rcpp::Named("rss") = f.rss);
    });
}

// (U'U)^-1 of an upper triangular factor U (its strict lower triangle is
// not read).
extern "C" SEXP factor_inverse(SEXP factor) {
    return standardFrame(false, [&]() -> SEXP {
        int r = 0;
        const double* U = squareMatrix(factor, "factor", r);
        for (int i = 0; i < r; ++i)
            if (!(U[i + std::size_t(i) * r] != 0) || !std::isfinite(U[i + std::size_t(i) * r]))
                throw Rcpp::exception("factor must have a finite, non-zero diagonal");
        const std::vector<double> V = inverseFromFactor(U, r);
        Rcpp::NumericMatrix out(r, r);
        std::copy(V.begin(), V.end(), out.begin());
        return out;
    });
}

// max_b sum_a |M[k_a, k_b]| s_a s_b for the (1-based) index k, or all of M
// when index is NULL: R/lm_methods.R's scaled 1-norm, without the three
// p x p temporaries of forming it in R.
extern "C" SEXP scaled_one_norm(SEXP M, SEXP index, SEXP scale) {
    return standardFrame(false, [&]() -> SEXP {
        int ld = 0;
        const double* m = squareMatrix(M, "M", ld);
        std::vector<int> k;
        if (!Rf_isNull(index)) {
            if (TYPEOF(index) != INTSXP) throw Rcpp::exception("index must be NULL or an integer vector");
            const int* v = INTEGER(index);
            for (R_xlen_t i = 0; i < Rf_xlength(index); ++i) {
                if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > ld)
                    throw Rcpp::exception("index must hold row numbers of M");
                k.push_back(v[i] - 1);
            }
        }
        const R_xlen_t r = Rf_isNull(index) ? ld : Rf_xlength(index);
        if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != r)
            throw Rcpp::exception("scale must be a double vector, one per row of the submatrix");
        return Rf_ScalarReal(scaledOneNorm(m, ld, k.empty() ? nullptr : k.data(), int(r), REAL(scale)));
    });
}
