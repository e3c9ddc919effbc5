// The entry point of the absorbed-effects step (passes/absorbed_effects_pass.h)
// on one block of rows read by R: the block, its levels' codes and weights,
// and the current effects are checked and converted here; the sums it
// returns are added across blocks by R, in block order.
#include "../passes/absorbed_effects_pass.h"

#include <Kestrova/entry_frame.h>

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
