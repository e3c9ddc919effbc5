// The entry points of a Poisson fit with absorbed effects over the columns
// of one big.matrix (passes/absorbed_poisson_pass.h): R's table, the fit's
// point (b and the effects) and the threads are checked and converted
// here, and the results made R's.
#include "../passes/absorbed_poisson_pass.h"

#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "absorbed_table_arguments.h"
#include "design_arguments.h"
#include "interrupt.h"

#include <cmath>
#include <string>

namespace Kestrova {

namespace {

// The table of feTable() (R/fixed_effects_columns.R) for these passes: a
// fit's table (FitTable) with a regressor at least.
struct PoissonTable : FitTable {
    explicit PoissonTable(SEXP table) : FitTable(table) { needRegressors(); }
};

// The fit's point: b NULL for the start (eta = log((y + ybar) / 2)), else b
// (p doubles) and a list of K effects vectors (G_k doubles each).
PoissonPoint pointOf(const AbsorbedTable& t, SEXP b, SEXP effects, SEXP ybar) {
    PoissonPoint point;
    if (TYPEOF(ybar) != REALSXP || Rf_xlength(ybar) != 1 || !std::isfinite(REAL(ybar)[0]) || !(REAL(ybar)[0] > 0))
        refuse("ybar must be one positive double");
    point.ybar = REAL(ybar)[0];
    if (b == R_NilValue) {
        point.start = true;
        return point;
    }
    if (TYPEOF(b) != REALSXP || Rf_xlength(b) != R_xlen_t(t.x.size())) refuse("b must be one double per regressor");
    point.b = REAL(b);
    if (TYPEOF(effects) != VECSXP || Rf_xlength(effects) != R_xlen_t(t.levels.size()))
        refuse("effects must be a list of one vector per factor");
    for (std::size_t k = 0; k < t.levels.size(); ++k) {
        SEXP a = VECTOR_ELT(effects, k);
        if (TYPEOF(a) != REALSXP || Rf_xlength(a) != t.levels[k].count())
            refuse("effects must hold a double vector of G_k values per factor");
        point.effects.push_back(REAL(a));
    }
    return point;
}

// The table of a pass and the fit's point it evaluates its rows at.
struct PointArguments : PoissonTable {
    PoissonPoint point;
    PointArguments(SEXP list, SEXP b, SEXP effects, SEXP ybar)
        : PoissonTable(list), point(pointOf(table, b, effects, ybar)) {}
};

}  // namespace

}  // namespace Kestrova

// The levels of the fit from those of the rows before any leaves (the
// table's), a level of zeros or (with `singletons`) of one row leaving,
// round by round: list(levels, used, removed).
extern "C" SEXP absorbed_poisson_levels(SEXP table, SEXP singletons, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PoissonTable args(table);
        if (TYPEOF(singletons) != LGLSXP || Rf_xlength(singletons) != 1 || LOGICAL(singletons)[0] == NA_LOGICAL)
            refuse("singletons must be TRUE or FALSE");
        SEXP given = listField(table, "levels");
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
extern "C" SEXP absorbed_poisson_totals(SEXP table, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PoissonTable args(table);
        const PoissonTotals s = poissonTotals(args.table, threadCount(threads), interruptPoll());
        return Rcpp::List::create(Rcpp::Named("count") = s.count, Rcpp::Named("weight") = s.weight,
                                  Rcpp::Named("weightedY") = s.weightedY, Rcpp::Named("negative") = s.negative);
    });
}

// One IRLS step at (b, effects), or at the start with b NULL: the deviance
// there and the next solve's sums (as absorbed_columns_sums gives them, of
// the working weights and response), the tables of level pairs when held.
extern "C" SEXP absorbed_poisson_step(SEXP table, SEXP b, SEXP effects, SEXP ybar, SEXP pairBound, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PointArguments args(table, b, effects, ybar);
        const AbsorbedTable& t = args.table;
        if (TYPEOF(pairBound) != REALSXP || Rf_xlength(pairBound) != 1 || !(REAL(pairBound)[0] >= 0))
            refuse("pairBound must be one number, 0 or more");
        const PoissonStep step = poissonStep(t, args.point, REAL(pairBound)[0], threadCount(threads), interruptPoll());
        const AbsorbedSums& s = step.sums;
        const RowIndex q = RowIndex(t.x.size()) + 1;
        SEXP pairs = s.pairs.empty() ? R_NilValue : levelPairsList(s.pairs, t.factors.size());
        Rcpp::IntegerVector first(step.first.size());
        for (std::size_t k = 0; k < step.first.size(); ++k) first[k] = int(step.first[k]) + 1;
        return Rcpp::List::create(
            Rcpp::Named("deviance") = step.deviance, Rcpp::Named("sums") = levelMatrices(s.sums, t, q + 1),
            Rcpp::Named("gram") = matrixOf(s.gram, q, q),
            Rcpp::Named("tot") = totalsOf(s), Rcpp::Named("first") = first, Rcpp::Named("pairs") = pairs);
    });
}

// One sweep's D'WD v under the working weights at (b, effects).
extern "C" SEXP absorbed_poisson_apply(SEXP table, SEXP b, SEXP effects, SEXP ybar, SEXP v, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PointArguments args(table, b, effects, ybar);
        const AbsorbedTable& t = args.table;
        if (TYPEOF(v) != VECSXP || Rf_xlength(v) < 1 || !Rf_isMatrix(VECTOR_ELT(v, 0)))
            refuse("v must be a list of one matrix per factor");
        const RowIndex q = Rf_ncols(VECTOR_ELT(v, 0));
        const auto blocks = effectsOf(v, t, q, "v");
        return levelMatrices(poissonApply(t, args.point, blocks, q, threadCount(threads), interruptPoll()), t, q);
    });
}

// The Gram of the demeaned working [x z] at (b, effects), demeaned by `a`.
extern "C" SEXP absorbed_poisson_gram(SEXP table, SEXP b, SEXP effects, SEXP ybar, SEXP a, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PointArguments args(table, b, effects, ybar);
        const AbsorbedTable& t = args.table;
        const RowIndex q = RowIndex(t.x.size()) + 1;
        const auto blocks = effectsOf(a, t, q, "a");
        return matrixOf(poissonGram(t, args.point, blocks, threadCount(threads), interruptPoll()), q, q);
    });
}

// The scores at the converged (b, effects), demeaned by `a`, with the
// coefficients `c` (aliased ones 0), and the log-likelihoods.
extern "C" SEXP absorbed_poisson_scores(SEXP table, SEXP b, SEXP effects, SEXP ybar, SEXP a, SEXP c,
                                        SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const PointArguments args(table, b, effects, ybar);
        const AbsorbedTable& t = args.table;
        if (args.point.start) refuse("b must be given for the scores");
        const RowIndex p = RowIndex(t.x.size()), q = p + 1;
        const auto blocks = effectsOf(a, t, q, "a");
        if (TYPEOF(c) != REALSXP || Rf_xlength(c) != p) refuse("c must be one double per regressor");
        const PoissonScores s = poissonScores(t, args.point, blocks, REAL(c), threadCount(threads), interruptPoll());
        return Rcpp::List::create(Rcpp::Named("rss") = s.rss, Rcpp::Named("logLik") = s.logLik,
                                  Rcpp::Named("nullLogLik") = s.nullLogLik,
                                  Rcpp::Named("meat") = matrixOf(s.meat, p, p),
                                  Rcpp::Named("cluster") = matrixOf(s.cluster, t.levels[0].count(), p));
    });
}
