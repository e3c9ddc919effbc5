// The entry point of the absorbed-effects step (passes/absorbed_effects_pass.h)
// on one block of rows read by R: the block, its levels' codes and weights,
// and the current effects are checked and converted here; the sums it
// returns are added across blocks by R, in block order.
#include "../passes/absorbed_effects_pass.h"

#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "design_arguments.h"
#include "interrupt.h"

#include <stdexcept>

#include <string>

namespace Kestrova {

namespace {

void fail(const std::string& what) { throw Rcpp::exception(what.c_str()); }

}  // namespace

}  // namespace Kestrova

// z: rows x q double matrix; codes: rows x K integer matrix of 1-based
// levels; levels: K level counts; weights: NULL or rows doubles; effects:
// NULL or a list of K G_k x q double matrices; gram: whether to add the Gram.
// Returns list(sums = list of K G_k x q matrices, gram = q x q or NULL).
extern "C" SEXP absorbed_block(SEXP z, SEXP codes, SEXP levels, SEXP weights, SEXP effects, SEXP gram) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        if (!Rf_isMatrix(z) || TYPEOF(z) != REALSXP) fail("z must be a double matrix");
        if (!Rf_isMatrix(codes) || TYPEOF(codes) != INTSXP) fail("codes must be an integer matrix");
        if (TYPEOF(levels) != INTSXP) fail("levels must be an integer vector");
        const std::int64_t n = Rf_nrows(z), q = Rf_ncols(z), K = Rf_ncols(codes);
        if (Rf_nrows(codes) != n) fail("codes must have one row per row of z");
        if (Rf_xlength(levels) != K) fail("levels must have one count per column of codes");
        AbsorbedBlock block;
        block.z = REAL(z);
        block.rows = n;
        block.q = q;
        for (std::int64_t k = 0; k < K; ++k) {
            const int G = INTEGER(levels)[k];
            if (G == NA_INTEGER || G < 1) fail("levels must be positive counts");
            const int* c = INTEGER(codes) + k * n;
            for (std::int64_t i = 0; i < n; ++i)
                if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > G) fail("codes must be levels 1..G of their factor");
            block.codes.push_back(c);
            block.levels.push_back(G);
        }
        if (weights != R_NilValue) {
            if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n) fail("weights must be NULL or one double per row");
            block.weights = REAL(weights);
        }
        if (effects != R_NilValue) {
            if (TYPEOF(effects) != VECSXP || Rf_xlength(effects) != K) fail("effects must be NULL or a list of one matrix per factor");
            for (std::int64_t k = 0; k < K; ++k) {
                SEXP a = VECTOR_ELT(effects, k);
                if (!Rf_isMatrix(a) || TYPEOF(a) != REALSXP || Rf_nrows(a) != block.levels[k] || Rf_ncols(a) != q)
                    fail("effects must hold a G_k x q double matrix per factor");
                block.effects.push_back(REAL(a));
            }
        }
        const bool wantGram = Rf_asLogical(gram) == TRUE;
        Rcpp::List sums(K);
        std::vector<double*> into;
        for (std::int64_t k = 0; k < K; ++k) {
            Rcpp::NumericMatrix s(int(block.levels[k]), int(q));
            into.push_back(s.begin());
            sums[k] = s;
        }
        Rcpp::NumericMatrix G(wantGram ? int(q) : 0, wantGram ? int(q) : 0);
        addAbsorbedBlock(block, into, wantGram ? G.begin() : nullptr);
        return Rcpp::List::create(Rcpp::Named("sums") = sums,
                                  Rcpp::Named("gram") = wantGram ? SEXP(G) : R_NilValue);
    });
}

// One sweep's D'WD v read straight from a big.matrix of doubles: x the
// @address; columns the factors' columns (1-based); levels a list of their
// sorted double levels; weights NULL or one double per row; use a logical,
// one per row, of the rows the fit uses; v a list of K G_k x q matrices;
// threads a whole number >= 1. Returns the list of K G_k x q sums.
extern "C" SEXP absorbed_apply_big(SEXP x, SEXP columns, SEXP levels, SEXP weights, SEXP use, SEXP v,
                                   SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        if (bm.elementType() != 8) fail("x must be a big.matrix of type double");
        const auto view = bm.view<double>();
        const std::int64_t n = bm.nrow(), ncol = bm.ncol();
        if (TYPEOF(columns) != INTSXP) fail("columns must be an integer vector");
        const std::int64_t K = Rf_xlength(columns);
        if (K < 1) fail("columns must name at least one factor");
        if (TYPEOF(levels) != VECSXP || Rf_xlength(levels) != K) fail("levels must be a list of one vector per factor");
        if (TYPEOF(v) != VECSXP || Rf_xlength(v) != K) fail("v must be a list of one matrix per factor");
        if (TYPEOF(use) != LGLSXP || Rf_xlength(use) != n) fail("use must be one logical per row of x");
        AbsorbedColumns pass;
        pass.data = view.data();
        pass.rows = n;
        pass.stride = view.outerStride();
        pass.use = LOGICAL(use);
        for (std::int64_t k = 0; k < K; ++k) {
            const int c = INTEGER(columns)[k];
            if (c == NA_INTEGER || c < 1 || c > ncol) fail("columns must be columns 1..ncol(x)");
            SEXP l = VECTOR_ELT(levels, k);
            if (TYPEOF(l) != REALSXP || Rf_xlength(l) < 1) fail("levels must hold a non-empty double vector per factor");
            const double* lv = REAL(l);
            for (R_xlen_t i = 1; i < Rf_xlength(l); ++i)
                if (!(lv[i - 1] < lv[i])) fail("levels must be sorted, increasing, with no missing value");
            SEXP a = VECTOR_ELT(v, k);
            if (!Rf_isMatrix(a) || TYPEOF(a) != REALSXP || Rf_nrows(a) != Rf_xlength(l))
                fail("v must hold a G_k x q double matrix per factor");
            if (k == 0) pass.q = Rf_ncols(a);
            else if (Rf_ncols(a) != pass.q) fail("v's matrices must have the same number of columns");
            pass.columns.push_back(c - 1);
            pass.levels.push_back(lv);
            pass.counts.push_back(Rf_xlength(l));
            pass.effects.push_back(REAL(a));
        }
        if (weights != R_NilValue) {
            if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n) fail("weights must be NULL or one double per row of x");
            pass.weights = REAL(weights);
        }
        const int count = threadCount(threads);
        Rcpp::List sums(K);
        std::vector<double*> into;
        for (std::int64_t k = 0; k < K; ++k) {
            Rcpp::NumericMatrix s(int(pass.counts[k]), int(pass.q));
            into.push_back(s.begin());
            sums[k] = s;
        }
        try {
            applyAbsorbedColumns(pass, into, count, interruptPoll());
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        return sums;
    });
}
