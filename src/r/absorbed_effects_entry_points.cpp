// The entry point of the absorbed-effects step (passes/absorbed_effects_pass.h)
// on one block of rows read by R: the block, its levels' codes and weights,
// and the current effects are checked and converted here; the sums it
// returns are added across blocks by R, in block order.
#include "../passes/absorbed_effects_pass.h"
#include "../passes/absorbed_columns_pass.h"
#include "../solvers/level_elimination.h"

#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "absorbed_table_arguments.h"
#include "design_arguments.h"
#include "interrupt.h"

#include <string>

namespace Kestrova {

namespace {

// Views of R's tables, each checked against the factors' level counts.
std::vector<LevelPairsView> levelPairViews(SEXP tables, const std::vector<std::int64_t>& levels) {
    if (TYPEOF(tables) != VECSXP) refuse("tables must be a list of tables of level pairs");
    std::vector<LevelPairsView> out;
    const int K = int(levels.size());
    for (R_xlen_t e = 0; e < Rf_xlength(tables); ++e) {
        SEXP t = VECTOR_ELT(tables, e);
        if (TYPEOF(t) != VECSXP) refuse("tables must hold lists");
        SEXP first = listField(t, "first"), second = listField(t, "second"), start = listField(t, "start"),
             level = listField(t, "level"), weight = listField(t, "weight");
        if (TYPEOF(first) != INTSXP || TYPEOF(second) != INTSXP || Rf_xlength(first) != 1 ||
            Rf_xlength(second) != 1)
            refuse("a table's first and second must be one whole number each");
        LevelPairsView v;
        v.firstFactor = INTEGER(first)[0] - 1;
        v.secondFactor = INTEGER(second)[0] - 1;
        if (v.firstFactor < 0 || v.firstFactor >= K || v.secondFactor < 0 || v.secondFactor >= K ||
            v.firstFactor == v.secondFactor)
            refuse("a table's first and second must be two of the factors");
        v.firstLevels = levels[v.firstFactor];
        v.secondLevels = levels[v.secondFactor];
        if (TYPEOF(start) != INTSXP || Rf_xlength(start) != v.firstLevels + 1)
            refuse("a table's start must hold G + 1 offsets");
        if (TYPEOF(level) != INTSXP || TYPEOF(weight) != REALSXP || Rf_xlength(weight) != Rf_xlength(level))
            refuse("a table's level and weight must be an integer and a double vector of one length");
        const int* s = INTEGER(start);
        if (s[0] != 0 || s[v.firstLevels] != Rf_xlength(level)) refuse("a table's start must run from 0 to its pairs");
        for (std::int64_t g = 0; g < v.firstLevels; ++g)
            if (s[g + 1] < s[g]) refuse("a table's start must not decrease");
        const int* h = INTEGER(level);
        for (R_xlen_t i = 0; i < Rf_xlength(level); ++i)
            if (h[i] < 0 || h[i] >= v.secondLevels) refuse("a table's levels must be 0..H-1");
        v.start = s;
        v.second = h;
        v.weight = REAL(weight);
        out.push_back(v);
    }
    return out;
}

}  // namespace

}  // namespace Kestrova

// z: rows x q double matrix; codes: rows x K integer matrix of 1-based
// levels; levels: K level counts; weights: NULL or rows doubles; effects:
// NULL or a list of K G_k x q double matrices; gram: whether to add the Gram.
// Returns list(sums = list of K G_k x q matrices, gram = q x q or NULL).
extern "C" SEXP absorbed_block(SEXP z, SEXP codes, SEXP levels, SEXP weights, SEXP effects, SEXP gram) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        if (!Rf_isMatrix(z) || TYPEOF(z) != REALSXP) refuse("z must be a double matrix");
        if (!Rf_isMatrix(codes) || TYPEOF(codes) != INTSXP) refuse("codes must be an integer matrix");
        if (TYPEOF(levels) != INTSXP) refuse("levels must be an integer vector");
        const std::int64_t n = Rf_nrows(z), q = Rf_ncols(z), K = Rf_ncols(codes);
        if (Rf_nrows(codes) != n) refuse("codes must have one row per row of z");
        if (Rf_xlength(levels) != K) refuse("levels must have one count per column of codes");
        AbsorbedBlock block;
        block.z = REAL(z);
        block.rows = n;
        block.q = q;
        for (std::int64_t k = 0; k < K; ++k) {
            const int G = INTEGER(levels)[k];
            if (G == NA_INTEGER || G < 1) refuse("levels must be positive counts");
            const int* c = INTEGER(codes) + k * n;
            for (std::int64_t i = 0; i < n; ++i)
                if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > G) refuse("codes must be levels 1..G of their factor");
            block.codes.push_back(c);
            block.levels.push_back(G);
        }
        if (weights != R_NilValue) {
            if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n) refuse("weights must be NULL or one double per row");
            block.weights = REAL(weights);
        }
        if (effects != R_NilValue) {
            if (TYPEOF(effects) != VECSXP || Rf_xlength(effects) != K) refuse("effects must be NULL or a list of one matrix per factor");
            for (std::int64_t k = 0; k < K; ++k) {
                SEXP a = VECTOR_ELT(effects, k);
                if (!Rf_isMatrix(a) || TYPEOF(a) != REALSXP || Rf_nrows(a) != block.levels[k] || Rf_ncols(a) != q)
                    refuse("effects must hold a G_k x q double matrix per factor");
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

// The rows a fit uses and its factors' levels, from a table without
// levels, its mask the subset; naFail: TRUE to stop at a missing value in
// the subset; singletons: TRUE to drop them. Returns list(used, missing,
// dropped, singletons, levels, first), `missing` whether a row of the mask
// misses a value (for the table of the later passes) or, when a factor's
// values are not whole numbers over a range of at most 2^24, list(levels =
// NULL), for the caller to read the rows its own way.
extern "C" SEXP absorbed_columns_levels(SEXP table, SEXP naFail, SEXP singletons, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        TableArguments args(table);
        AbsorbedTable& t = args.table;
        args.needResponse();
        const int count = threadCount(threads);
        const AbsorbedRows rows = absorbedRows(t, count, interruptPoll());
        if (rows.incomplete && Rf_asLogical(naFail) == TRUE) refuse("missing values in object");
        for (std::size_t k = 0; k < t.factors.size(); ++k)
            if (rows.greatest[k] >= rows.least[k] &&
                (!rows.whole[k] || rows.greatest[k] - rows.least[k] >= double(1 << 24)))
                return Rcpp::List::create(Rcpp::Named("levels") = R_NilValue);
        t.missing = rows.incomplete;
        const AbsorbedLevels lv = absorbedLevels(t, rows, Rf_asLogical(singletons) == TRUE, count, interruptPoll());
        Rcpp::List levels(lv.levels.size());
        for (std::size_t k = 0; k < lv.levels.size(); ++k) levels[k] = Rcpp::wrap(lv.levels[k]);
        Rcpp::IntegerVector first(lv.first.size());
        for (std::size_t k = 0; k < lv.first.size(); ++k) first[k] = int(lv.first[k] + 1);
        return Rcpp::List::create(Rcpp::Named("used") = double(lv.used), Rcpp::Named("missing") = rows.incomplete,
                                  Rcpp::Named("dropped") = double(rows.dropped),
                                  Rcpp::Named("singletons") = double(lv.singletons),
                                  Rcpp::Named("levels") = levels, Rcpp::Named("first") = first);
    });
}

// One factor: what absorbed_columns_levels and then absorbed_columns_sums
// give, from one pass of the sums (absorbedOneFactor), as list(levels =
// that list, sums = this one); NULL when the factor's range is too wide
// for it (or its values not whole numbers), for the caller to take the two.
extern "C" SEXP absorbed_columns_one(SEXP table, SEXP naFail, SEXP singletons, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        TableArguments args(table);
        AbsorbedTable& t = args.table;
        args.needResponse();
        if (t.factors.size() != 1) refuse("table$fe must name one factor");
        const int count = threadCount(threads);
        // The range from the factor's column alone; the rows missing a
        // value are counted by the pass of the sums, which looks at all.
        const AbsorbedRows rows = absorbedRange(t, count, interruptPoll());
        t.missing = true;
        AbsorbedLevels lv;
        AbsorbedSums s;
        if (!absorbedOneFactor(t, rows, Rf_asLogical(singletons) == TRUE, count, interruptPoll(), lv, s))
            return R_NilValue;
        const bool incomplete = s.dropped > 0;
        if (incomplete && Rf_asLogical(naFail) == TRUE) refuse("missing values in object");
        const RowIndex q = t.q(), G = RowIndex(lv.levels[0].size());
        Rcpp::List levels = Rcpp::List::create(
            Rcpp::Named("used") = double(lv.used), Rcpp::Named("missing") = incomplete,
            Rcpp::Named("dropped") = double(s.dropped), Rcpp::Named("singletons") = double(lv.singletons),
            Rcpp::Named("levels") = Rcpp::List::create(Rcpp::wrap(lv.levels[0])),
            Rcpp::Named("first") = Rcpp::IntegerVector::create(int(lv.first[0] + 1)));
        Rcpp::List sums = Rcpp::List::create(
            Rcpp::Named("sums") = Rcpp::List::create(matrixOf(s.sums[0], G, q + 1)),
            Rcpp::Named("gram") = matrixOf(s.gram, q, q),
            Rcpp::Named("tot") = totalsOf(s), Rcpp::Named("pairs") = R_NilValue);
        return Rcpp::List::create(Rcpp::Named("levels") = levels, Rcpp::Named("sums") = sums);
    });
}

// Per-level sums of w [x y 1] for each factor (G_k x (q + 1) matrices), the
// Gram of w [x y] and list(n, w, wy) over the table's rows; with pairBound
// above 0, also `pairs`, the tables of level pairs (levelPairsList()), or
// NULL when they would pass pairBound pairs.
extern "C" SEXP absorbed_columns_sums(SEXP table, SEXP threads, SEXP pairBound) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const FitTable args(table);
        const AbsorbedTable& t = args.table;
        if (TYPEOF(pairBound) != REALSXP || Rf_xlength(pairBound) != 1 || !(REAL(pairBound)[0] >= 0) ||
            REAL(pairBound)[0] > 2147483647.0)
            refuse("pairBound must be one number in [0, 2^31 - 1]");
        const AbsorbedSums s = absorbedSums(t, threadCount(threads), interruptPoll(), REAL(pairBound)[0]);
        const RowIndex q = t.q();
        return Rcpp::List::create(Rcpp::Named("sums") = levelMatrices(s.sums, t, q + 1),
                                  Rcpp::Named("gram") = matrixOf(s.gram, q, q), Rcpp::Named("tot") = totalsOf(s),
                                  Rcpp::Named("pairs") = s.pairs.empty() ? R_NilValue
                                                                         : levelPairsList(s.pairs, t.factors.size()));
    });
}

// A group's reduced pairs of 1-based levels (first, second) with their
// weights w, in rows' order, as a table of level pairs in R's hands:
// list(first, second, start, level, weight) as levelPairsList() gives it.
// The road through R builds its tables block by block with this.
extern "C" SEXP absorbed_pairs_table(SEXP first, SEXP second, SEXP w, SEXP levels) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        if (TYPEOF(first) != INTSXP || TYPEOF(second) != INTSXP || TYPEOF(w) != REALSXP ||
            Rf_xlength(second) != Rf_xlength(first) || Rf_xlength(w) != Rf_xlength(first))
            refuse("first and second must be integer vectors and w a double vector, of one length");
        if (TYPEOF(levels) != INTSXP || Rf_xlength(levels) != 2) refuse("levels must be two level counts");
        const std::int64_t G = INTEGER(levels)[0], H = INTEGER(levels)[1];
        if (G < 1 || H < 1) refuse("levels must be positive counts");
        const R_xlen_t n = Rf_xlength(first);
        if (n > 2147483647) refuse("first must be shorter than 2^31");
        PairRun run(static_cast<std::size_t>(n));
        for (R_xlen_t i = 0; i < n; ++i) {
            const int a = INTEGER(first)[i], b = INTEGER(second)[i];
            if (a == NA_INTEGER || a < 1 || a > G || b == NA_INTEGER || b < 1 || b > H)
                refuse("first and second must be levels 1..G and 1..H");
            run[i] = {a - 1, b - 1, REAL(w)[i]};
        }
        std::vector<PairRun> runs;
        runs.push_back(std::move(run));
        std::vector<LevelPairs> tables;
        tables.push_back(mergePairRuns(runs, G, H));
        return VECTOR_ELT(levelPairsList(tables, 2), 0);
    });
}

// D'WD v in memory: tables as absorbed_columns_sums gives them, W the list
// of per-level weights of every factor, v a list of G_k x q matrices; on
// `threads` threads, the same to the bit for any number.
extern "C" SEXP absorbed_pairs_apply(SEXP tables, SEXP W, SEXP v, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        if (TYPEOF(W) != VECSXP || Rf_xlength(W) < 2) refuse("W must be a list of the factors' level weights");
        const std::size_t K = std::size_t(Rf_xlength(W));
        if (TYPEOF(v) != VECSXP || std::size_t(Rf_xlength(v)) != K || !Rf_isMatrix(VECTOR_ELT(v, 0)))
            refuse("v must be a list of one matrix per factor");
        const std::int64_t q = Rf_ncols(VECTOR_ELT(v, 0));
        std::vector<std::int64_t> levels;
        std::vector<const double*> weights, in;
        for (std::size_t k = 0; k < K; ++k) {
            SEXP wk = VECTOR_ELT(W, k), vk = VECTOR_ELT(v, k);
            if (TYPEOF(wk) != REALSXP || Rf_xlength(wk) < 1) refuse("W must hold double vectors");
            if (!Rf_isMatrix(vk) || TYPEOF(vk) != REALSXP || Rf_nrows(vk) != Rf_xlength(wk) || Rf_ncols(vk) != q)
                refuse("v must hold a G_k x q double matrix per factor");
            levels.push_back(Rf_xlength(wk));
            weights.push_back(REAL(wk));
            in.push_back(REAL(vk));
        }
        const auto views = levelPairViews(tables, levels);
        const auto out = applyLevelPairs(views, weights, levels, in, q, threadCount(threads));
        Rcpp::List result(K);
        for (std::size_t k = 0; k < K; ++k) result[k] = matrixOf(out[k], levels[k], q);
        return result;
    });
}

// The Gram of the demeaned w [x y], effects a list of G_k x q matrices.
extern "C" SEXP absorbed_columns_gram(SEXP table, SEXP effects, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const FitTable args(table);
        const AbsorbedTable& t = args.table;
        const RowIndex q = t.q();
        const auto a = effectsOf(effects, t, q, "effects");
        return matrixOf(absorbedGram(t, a, threadCount(threads), interruptPoll()), q, q);
    });
}

// list(rss, tss, meat, cluster) of the demeaned rows' residuals for
// coefficients b (p doubles) and the centre ybar of the tss.
extern "C" SEXP absorbed_columns_scores(SEXP table, SEXP effects, SEXP b, SEXP ybar, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        const FitTable args(table);
        const AbsorbedTable& t = args.table;
        const RowIndex q = t.q(), p = q - 1;
        const auto a = effectsOf(effects, t, q, "effects");
        if (TYPEOF(b) != REALSXP || Rf_xlength(b) != p) refuse("b must be one double per regressor");
        if (TYPEOF(ybar) != REALSXP || Rf_xlength(ybar) != 1) refuse("ybar must be one double");
        const AbsorbedScores s = absorbedScores(t, a, REAL(b), REAL(ybar)[0], threadCount(threads), interruptPoll());
        return Rcpp::List::create(Rcpp::Named("rss") = s.rss, Rcpp::Named("tss") = s.tss,
                                  Rcpp::Named("meat") = matrixOf(s.meat, p, p),
                                  Rcpp::Named("cluster") = matrixOf(s.cluster, t.levels[0].count(), p));
    });
}

// One sweep's D'WD v over the table's rows (its x and y are not read): v a
// list of K G_k x q matrices; returns the list of K G_k x q sums.
extern "C" SEXP absorbed_columns_apply(SEXP table, SEXP v, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        TableArguments args(table);
        args.needLevels();
        AbsorbedTable t = args.table;
        // x and y are read only to find the rows that miss one of them.
        if (!t.missing) {
            t.x.clear();
            t.y = nullptr;
        }
        if (TYPEOF(v) != VECSXP || Rf_xlength(v) < 1 || !Rf_isMatrix(VECTOR_ELT(v, 0)))
            refuse("v must be a list of one matrix per factor");
        const RowIndex q = Rf_ncols(VECTOR_ELT(v, 0));
        const auto a = effectsOf(v, t, q, "v");
        return levelMatrices(absorbedApply(t, a, q, threadCount(threads), interruptPoll()), t, q);
    });
}

// The effects of two factors solved exactly by eliminating the one of more
// levels (solvers/level_elimination.h): `table` their table of level
// pairs, W the two factors' level weights, S their per-level sums (G_k x q
// each); list(effects = list(a_1, a_2), eliminated = 1 or 2, components,
// rank, aliased). The same to the bit on any number of `threads`.
extern "C" SEXP absorbed_pairs_eliminate(SEXP table, SEXP W, SEXP S, SEXP tol2, SEXP threads) {
    using namespace Kestrova;
    return standardFrame(false, [&]() -> SEXP {
        if (TYPEOF(W) != VECSXP || Rf_xlength(W) != 2) refuse("W must be a list of the two factors' level weights");
        if (TYPEOF(S) != VECSXP || Rf_xlength(S) != 2) refuse("S must be a list of the two factors' per-level sums");
        if (TYPEOF(tol2) != REALSXP || Rf_xlength(tol2) != 1 || !(REAL(tol2)[0] >= 0))
            refuse("tol2 must be one number, at least 0");
        std::vector<std::int64_t> levels;
        std::int64_t q = -1;
        for (int k = 0; k < 2; ++k) {
            SEXP wk = VECTOR_ELT(W, k), sk = VECTOR_ELT(S, k);
            if (TYPEOF(wk) != REALSXP || Rf_xlength(wk) < 1) refuse("W must hold double vectors");
            if (!Rf_isMatrix(sk) || TYPEOF(sk) != REALSXP || Rf_nrows(sk) != Rf_xlength(wk) ||
                (q >= 0 && Rf_ncols(sk) != q))
                refuse("S must hold a G_k x q double matrix per factor");
            q = Rf_ncols(sk);
            levels.push_back(Rf_xlength(wk));
        }
        const auto views = levelPairViews(table, levels);
        if (views.size() != 1 || views[0].firstFactor != 0 || views[0].secondFactor != 1)
            refuse("table must be a list of the one table of factors 1 and 2");
        const LevelPairsView& t = views[0];
        for (std::int64_t g = 0; g < t.firstLevels; ++g)
            for (int e = t.start[g] + 1; e < t.start[g + 1]; ++e)
                if (t.second[e] <= t.second[e - 1]) refuse("a table's levels must increase within each first level");
        const EliminatedEffects x = eliminateLevels(t, REAL(VECTOR_ELT(W, 0)), REAL(VECTOR_ELT(W, 1)),
                                                    REAL(VECTOR_ELT(S, 0)), REAL(VECTOR_ELT(S, 1)), q,
                                                    REAL(tol2)[0], threadCount(threads));
        return Rcpp::List::create(
            Rcpp::Named("effects") = Rcpp::List::create(matrixOf(x.first, levels[0], q), matrixOf(x.second, levels[1], q)),
            Rcpp::Named("eliminated") = x.eliminatedFirst ? 1 : 2, Rcpp::Named("components") = double(x.components),
            Rcpp::Named("rank") = double(x.rank), Rcpp::Named("aliased") = double(x.aliased));
    });
}
