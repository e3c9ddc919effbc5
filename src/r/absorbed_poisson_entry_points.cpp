// The entry points of a Poisson fit with absorbed effects over the columns
// of one big.matrix (passes/absorbed_poisson_pass.h): R's table, the fit's
// point (b and the effects) and the threads are checked and converted
// here, and the results made R's.
#include "../passes/absorbed_poisson_pass.h"

#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "design_arguments.h"
#include "interrupt.h"

#include <cmath>
#include <string>

namespace Kestrova {

namespace {

void failWith(const std::string& what) { throw Rcpp::exception(what.c_str()); }

SEXP entry(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || names == R_NilValue) failWith("table must be a named list");
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    return R_NilValue;
}

const void* columnAt(const BigMatrixHandle& bm, SEXP columns, R_xlen_t i, const char* name) {
    const int c = INTEGER(columns)[i];
    if (c == NA_INTEGER || c < 1 || c > bm.ncol())
        failWith(std::string("table$") + name + " must hold columns 1..ncol of the big.matrix");
    return bm.column(c - 1);
}

// The table of feTable() (R/fixed_effects_columns.R) for these passes: the
// response, the regressors, the factors and their sorted levels, the rows
// of the fit when R judged them (`use`, or NULL), weights, the offset
// (added to eta), the mask and whether a row may miss x or y.
struct PoissonTable {
    BigMatrixHandle bm;
    AbsorbedTable table;
    explicit PoissonTable(SEXP spec) : bm(entry(spec, "address")) {
        AbsorbedTable& t = table;
        t.elementType = bm.elementType();
        t.rows = bm.nrow();
        SEXP x = entry(spec, "x"), y = entry(spec, "y"), fe = entry(spec, "fe"), levels = entry(spec, "levels");
        if (TYPEOF(x) != INTSXP || Rf_xlength(x) < 1) failWith("table$x must name at least one regressor");
        if (TYPEOF(y) != INTSXP || Rf_xlength(y) != 1 || INTEGER(y)[0] == 0) failWith("table$y must name the response");
        if (TYPEOF(fe) != INTSXP || Rf_xlength(fe) < 1) failWith("table$fe must name at least one factor");
        for (R_xlen_t j = 0; j < Rf_xlength(x); ++j) t.x.push_back(columnAt(bm, x, j, "x"));
        t.y = columnAt(bm, y, 0, "y");
        for (R_xlen_t k = 0; k < Rf_xlength(fe); ++k) t.factors.push_back(columnAt(bm, fe, k, "fe"));
        t.weights = rowVector(entry(spec, "weights"), t.rows, "table$weights");
        t.offset = rowVector(entry(spec, "offset"), t.rows, "table$offset");
        t.mask = rowLogicals(entry(spec, "mask"), t.rows, "table$mask");
        t.use = rowLogicals(entry(spec, "use"), t.rows, "table$use");
        SEXP missing = entry(spec, "missing");
        if (missing != R_NilValue) {
            if (TYPEOF(missing) != LGLSXP || Rf_xlength(missing) != 1 || LOGICAL(missing)[0] == NA_LOGICAL)
                failWith("table$missing must be TRUE or FALSE");
            t.missing = LOGICAL(missing)[0] == TRUE;
        }
        if (TYPEOF(levels) != VECSXP || Rf_xlength(levels) != Rf_xlength(fe))
            failWith("table$levels must hold one vector per factor");
        for (R_xlen_t k = 0; k < Rf_xlength(levels); ++k) {
            SEXP l = VECTOR_ELT(levels, k);
            if (TYPEOF(l) != REALSXP || Rf_xlength(l) < 1) failWith("table$levels must hold non-empty double vectors");
            const double* lv = REAL(l);
            for (R_xlen_t i = 1; i < Rf_xlength(l); ++i)
                if (!(lv[i - 1] < lv[i])) failWith("table$levels must be sorted, increasing, with no missing value");
            t.levels.emplace_back(lv, Rf_xlength(l));
        }
    }
};

// The fit's point: b NULL for the start (eta = log((y + ybar) / 2)), else b
// (p doubles) and a list of K effects vectors (G_k doubles each).
PoissonPoint pointOf(const AbsorbedTable& t, SEXP b, SEXP effects, SEXP ybar) {
    PoissonPoint point;
    if (TYPEOF(ybar) != REALSXP || Rf_xlength(ybar) != 1 || !std::isfinite(REAL(ybar)[0]) || !(REAL(ybar)[0] > 0))
        failWith("ybar must be one positive double");
    point.ybar = REAL(ybar)[0];
    if (b == R_NilValue) {
        point.start = true;
        return point;
    }
    if (TYPEOF(b) != REALSXP || Rf_xlength(b) != R_xlen_t(t.x.size())) failWith("b must be one double per regressor");
    point.b = REAL(b);
    if (TYPEOF(effects) != VECSXP || Rf_xlength(effects) != R_xlen_t(t.levels.size()))
        failWith("effects must be a list of one vector per factor");
    for (std::size_t k = 0; k < t.levels.size(); ++k) {
        SEXP a = VECTOR_ELT(effects, k);
        if (TYPEOF(a) != REALSXP || Rf_xlength(a) != t.levels[k].count())
            failWith("effects must hold a double vector of G_k values per factor");
        point.effects.push_back(REAL(a));
    }
    return point;
}

// A list of K G_k x q double matrices, as pointers.
std::vector<const double*> blocksOf(SEXP m, const AbsorbedTable& t, RowIndex q, const char* name) {
    if (TYPEOF(m) != VECSXP || Rf_xlength(m) != R_xlen_t(t.levels.size()))
        failWith(std::string(name) + " must be a list of one matrix per factor");
    std::vector<const double*> out;
    for (std::size_t k = 0; k < t.levels.size(); ++k) {
        SEXP a = VECTOR_ELT(m, k);
        if (!Rf_isMatrix(a) || TYPEOF(a) != REALSXP || Rf_nrows(a) != t.levels[k].count() || Rf_ncols(a) != q)
            failWith(std::string(name) + " must hold a G_k x q double matrix per factor");
        out.push_back(REAL(a));
    }
    return out;
}

Rcpp::NumericMatrix asMatrix(const std::vector<double>& v, RowIndex rows, RowIndex cols) {
    Rcpp::NumericMatrix m = Rcpp::NumericMatrix(int(rows), int(cols));
    std::copy(v.begin(), v.end(), m.begin());
    return m;
}

}  // namespace

}  // namespace Kestrova

// The levels of the fit from those of the rows before any leaves (the
// table's), a level of zeros or (with `singletons`) of one row leaving,
// round by round: list(levels, used, removed).
extern "C" SEXP absorbed_poisson_levels(SEXP spec, SEXP singletons, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        if (TYPEOF(singletons) != LGLSXP || Rf_xlength(singletons) != 1 || LOGICAL(singletons)[0] == NA_LOGICAL)
            failWith("singletons must be TRUE or FALSE");
        SEXP given = entry(spec, "levels");
        std::vector<std::vector<double>> levels;
        for (R_xlen_t k = 0; k < Rf_xlength(given); ++k) {
            SEXP l = VECTOR_ELT(given, k);
            levels.emplace_back(REAL(l), REAL(l) + Rf_xlength(l));
        }
        const PoissonLevels out = poissonLevels(args.table, levels, LOGICAL(singletons)[0] == TRUE,
                                                threadCount(threads), interruptPoll());
        Rcpp::List kept(out.levels.size());
        for (std::size_t k = 0; k < out.levels.size(); ++k) kept[k] = Rcpp::wrap(out.levels[k]);
        return Rcpp::List::create(Rcpp::Named("levels") = kept, Rcpp::Named("used") = double(out.used),
                                  Rcpp::Named("removed") = double(out.removed));
    });
}

// list(count, weight, weightedY, negative) over the rows of the fit.
extern "C" SEXP absorbed_poisson_totals(SEXP spec, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        const PoissonTotals s = poissonTotals(args.table, threadCount(threads), interruptPoll());
        return Rcpp::List::create(Rcpp::Named("count") = s.count, Rcpp::Named("weight") = s.weight,
                                  Rcpp::Named("weightedY") = s.weightedY, Rcpp::Named("negative") = s.negative);
    });
}

// One IRLS step at (b, effects), or at the start with b NULL: the deviance
// there and the next solve's sums (as absorbed_columns_sums gives them, of
// the working weights and response), the tables of level pairs when held.
extern "C" SEXP absorbed_poisson_step(SEXP spec, SEXP b, SEXP effects, SEXP ybar, SEXP pairBound, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        const AbsorbedTable& t = args.table;
        const PoissonPoint point = pointOf(t, b, effects, ybar);
        if (TYPEOF(pairBound) != REALSXP || Rf_xlength(pairBound) != 1 || !(REAL(pairBound)[0] >= 0))
            failWith("pairBound must be one number, 0 or more");
        const PoissonStep step = poissonStep(t, point, REAL(pairBound)[0], threadCount(threads), interruptPoll());
        const AbsorbedSums& s = step.sums;
        const RowIndex q = RowIndex(t.x.size()) + 1;
        Rcpp::List sums(s.sums.size());
        for (std::size_t k = 0; k < s.sums.size(); ++k) sums[k] = asMatrix(s.sums[k], t.levels[k].count(), q + 1);
        SEXP pairs = R_NilValue;
        Rcpp::List tables(s.pairs.size());
        if (!s.pairs.empty()) {
            std::size_t e = 0;
            for (std::size_t k = 0; k < t.levels.size(); ++k)
                for (std::size_t l = k + 1; l < t.levels.size(); ++l, ++e)
                    tables[e] = Rcpp::List::create(Rcpp::Named("first") = int(k + 1), Rcpp::Named("second") = int(l + 1),
                                                   Rcpp::Named("start") = Rcpp::wrap(s.pairs[e].start),
                                                   Rcpp::Named("level") = Rcpp::wrap(s.pairs[e].second),
                                                   Rcpp::Named("weight") = Rcpp::wrap(s.pairs[e].weight));
            pairs = tables;
        }
        Rcpp::IntegerVector first(step.first.size());
        for (std::size_t k = 0; k < step.first.size(); ++k) first[k] = int(step.first[k]) + 1;
        return Rcpp::List::create(
            Rcpp::Named("deviance") = step.deviance, Rcpp::Named("sums") = sums,
            Rcpp::Named("gram") = asMatrix(s.gram, q, q),
            Rcpp::Named("tot") = Rcpp::NumericVector::create(Rcpp::Named("n") = s.count, Rcpp::Named("w") = s.weight,
                                                              Rcpp::Named("wy") = s.weightedY),
            Rcpp::Named("first") = first, Rcpp::Named("pairs") = pairs);
    });
}

// One sweep's D'WD v under the working weights at (b, effects).
extern "C" SEXP absorbed_poisson_apply(SEXP spec, SEXP b, SEXP effects, SEXP ybar, SEXP v, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        const AbsorbedTable& t = args.table;
        const PoissonPoint point = pointOf(t, b, effects, ybar);
        if (TYPEOF(v) != VECSXP || Rf_xlength(v) < 1 || !Rf_isMatrix(VECTOR_ELT(v, 0)))
            failWith("v must be a list of one matrix per factor");
        const RowIndex q = Rf_ncols(VECTOR_ELT(v, 0));
        const auto blocks = blocksOf(v, t, q, "v");
        const auto out = poissonApply(t, point, blocks, q, threadCount(threads), interruptPoll());
        Rcpp::List sums(out.size());
        for (std::size_t k = 0; k < out.size(); ++k) sums[k] = asMatrix(out[k], t.levels[k].count(), q);
        return sums;
    });
}

// The Gram of the demeaned working [x z] at (b, effects), demeaned by `a`.
extern "C" SEXP absorbed_poisson_gram(SEXP spec, SEXP b, SEXP effects, SEXP ybar, SEXP a, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        const AbsorbedTable& t = args.table;
        const PoissonPoint point = pointOf(t, b, effects, ybar);
        const RowIndex q = RowIndex(t.x.size()) + 1;
        const auto blocks = blocksOf(a, t, q, "a");
        return asMatrix(poissonGram(t, point, blocks, threadCount(threads), interruptPoll()), q, q);
    });
}

// The scores at the converged (b, effects), demeaned by `a`, with the
// coefficients `c` (aliased ones 0), and the log-likelihoods.
extern "C" SEXP absorbed_poisson_scores(SEXP spec, SEXP b, SEXP effects, SEXP ybar, SEXP a, SEXP c,
                                        SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        PoissonTable args(spec);
        const AbsorbedTable& t = args.table;
        const PoissonPoint point = pointOf(t, b, effects, ybar);
        if (point.start) failWith("b must be given for the scores");
        const RowIndex p = RowIndex(t.x.size()), q = p + 1;
        const auto blocks = blocksOf(a, t, q, "a");
        if (TYPEOF(c) != REALSXP || Rf_xlength(c) != p) failWith("c must be one double per regressor");
        const PoissonScores s = poissonScores(t, point, blocks, REAL(c), threadCount(threads), interruptPoll());
        return Rcpp::List::create(Rcpp::Named("rss") = s.rss, Rcpp::Named("logLik") = s.logLik,
                                  Rcpp::Named("nullLogLik") = s.nullLogLik,
                                  Rcpp::Named("meat") = asMatrix(s.meat, p, p),
                                  Rcpp::Named("cluster") = asMatrix(s.cluster, t.levels[0].count(), p));
    });
}
