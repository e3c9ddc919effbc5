/*
 * Reads R's named list describing the columns of one big.matrix into the untyped pointers and
 * per-row vectors that the passes with absorbed effects work on, and turns their sums back into R
 * matrices and lists. The constructor checks entry after entry and stops at the first bad one,
 * while parts that some passes can do without are demanded afterwards by the need*() methods. The
 * sizes of effects and per-level results come from the table's levels, so these must be set first.
 * R counts columns and factors from 1, the code here from 0.
 */
#include "absorbed_table_arguments.h"

#include "design_arguments.h"

#include <algorithm>

namespace Kestrova {

void refuse(const std::string& what) { throw Rcpp::exception(what.c_str()); }

// Names are compared in full, without the partial matching of R's $, and the first of two equal
// names wins.
SEXP listField(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    return R_NilValue;
}

namespace {

std::vector<const void*> columnsOf(const BigMatrixHandle& bm, SEXP columns, const char* name) {
    // An entry left out gives no columns rather than an error; the caller decides whether that
    // will do, as it does for fe but not for x.
    if (columns == R_NilValue) return {};
    if (TYPEOF(columns) != INTSXP) refuse(std::string("table$") + name + " must be an integer vector");
    std::vector<const void*> out;
    for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
        const int c = INTEGER(columns)[i];
        // With 5 columns, 5 passes and becomes column(4), while 0 and 6 are refused.
        if (c == NA_INTEGER || c < 1 || c > bm.ncol())
            refuse(std::string("table$") + name + " must hold columns 1..ncol of the big.matrix");
        out.push_back(bm.column(c - 1));
    }
    return out;
}

// The address is read before the constructor's body: a table that is not
// a named list is refused here, before the handle looks at its address.
SEXP addressOf(SEXP list) {
    if (TYPEOF(list) != VECSXP || TYPEOF(Rf_getAttrib(list, R_NamesSymbol)) != STRSXP)
        refuse("table must be a named list");
    return listField(list, "address");
}

}  // namespace

TableArguments::TableArguments(SEXP list) : bm(addressOf(list)) {
    AbsorbedTable& t = table;
    // The columns are kept as const void*, so a pass needs this type to know how to read them.
    t.elementType = bm.elementType();
    t.rows = bm.nrow();
    const RowIndex n = t.rows;
    t.x = columnsOf(bm, listField(list, "x"), "x");
    SEXP y = listField(list, "y");
    if (TYPEOF(y) != INTSXP || Rf_xlength(y) != 1) refuse("table$y must be one whole number");
    // 0 stands for no response and has to bypass columnsOf, which would refuse it; NA is not 0 and
    // is refused there.
    if (INTEGER(y)[0] != 0) t.y = columnsOf(bm, y, "y")[0];
    t.factors = columnsOf(bm, listField(list, "fe"), "fe");
    if (t.factors.empty()) refuse("table$fe must name at least one factor");
    t.weights = rowVector(listField(list, "weights"), n, "table$weights");
    t.offset = rowVector(listField(list, "offset"), n, "table$offset");
    t.mask = rowLogicals(listField(list, "mask"), n, "table$mask");
    t.use = rowLogicals(listField(list, "use"), n, "table$use");
    SEXP missing = listField(list, "missing");
    if (missing != R_NilValue) {
        if (TYPEOF(missing) != LGLSXP || Rf_xlength(missing) != 1 || LOGICAL(missing)[0] == NA_LOGICAL)
            refuse("table$missing must be TRUE or FALSE");
        t.missing = LOGICAL(missing)[0] == TRUE;
    }
    SEXP levels = listField(list, "levels");
    // This return ends the constructor when no levels are given, so the reading of another entry
    // belongs above it.
    if (levels == R_NilValue) return;
    if (TYPEOF(levels) != VECSXP || Rf_xlength(levels) != RowIndex(t.factors.size()))
        refuse("table$levels must hold one vector per factor");
    for (R_xlen_t k = 0; k < Rf_xlength(levels); ++k) {
        SEXP l = VECTOR_ELT(levels, k);
        if (TYPEOF(l) != REALSXP || Rf_xlength(l) < 1) refuse("table$levels must hold non-empty double vectors");
        const double* lv = REAL(l);
        // Written as a negated < so that ties fail as well as descents: 1, 2, 2 stops at i = 2. A
        // comparison with NaN is false too.
        for (R_xlen_t i = 1; i < Rf_xlength(l); ++i)
            if (!(lv[i - 1] < lv[i])) refuse("table$levels must be sorted, increasing, with no missing value");
        t.levels.emplace_back(lv, Rf_xlength(l));
    }
}

void TableArguments::needLevels() const {
    if (table.levels.empty()) refuse("table$levels must be given for this pass");
}

void TableArguments::needResponse() const {
    if (!table.y) refuse("table$y must name the response");
}

void TableArguments::needRegressors() const {
    if (table.x.empty()) refuse("table$x must name at least one regressor");
}

// The pointers lead into R's own matrices, so effects must stay protected for as long as they are
// used.
std::vector<const double*> effectsOf(SEXP effects, const AbsorbedTable& t, RowIndex q, const char* name) {
    if (TYPEOF(effects) != VECSXP || Rf_xlength(effects) != RowIndex(t.levels.size()))
        refuse(std::string(name) + " must be a list of one matrix per factor");
    std::vector<const double*> out;
    for (std::size_t k = 0; k < t.levels.size(); ++k) {
        SEXP a = VECTOR_ELT(effects, k);
        // Without the test for a matrix, a plain vector of G_k values would count as G_k x 1 and
        // pass when q is 1.
        if (!Rf_isMatrix(a) || TYPEOF(a) != REALSXP || Rf_nrows(a) != t.levels[k].count() || Rf_ncols(a) != q)
            refuse(std::string(name) + " must hold a G_k x q double matrix per factor");
        out.push_back(REAL(a));
    }
    return out;
}

Rcpp::NumericMatrix matrixOf(const std::vector<double>& v, RowIndex rows, RowIndex cols) {
    // R's dimensions are ints, so both must fit one. The copy goes by the length of v, which must
    // therefore be exactly rows * cols, column after column.
    Rcpp::NumericMatrix m = Rcpp::NumericMatrix(int(rows), int(cols));
    std::copy(v.begin(), v.end(), m.begin());
    return m;
}

Rcpp::List levelMatrices(const std::vector<std::vector<double>>& m, const AbsorbedTable& t, RowIndex width) {
    Rcpp::List out(m.size());
    for (std::size_t k = 0; k < m.size(); ++k) out[k] = matrixOf(m[k], t.levels[k].count(), width);
    return out;
}

Rcpp::NumericVector totalsOf(const AbsorbedSums& s) {
    return Rcpp::NumericVector::create(Rcpp::Named("n") = s.count, Rcpp::Named("w") = s.weight,
                                       Rcpp::Named("wy") = s.weightedY);
}

SEXP levelPairsList(const std::vector<LevelPairs>& tables, std::size_t K) {
    Rcpp::List out(tables.size());
    std::size_t e = 0;
    // The tables must come in the order of this double loop: for K = 3, e = 0, 1, 2 are the pairs
    // (1, 2), (1, 3), (2, 3) in R's numbering. The test on e keeps a shorter list of tables in
    // bounds.
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t l = k + 1; l < K && e < tables.size(); ++l, ++e) {
            const LevelPairs& t = tables[e];
            out[e] = Rcpp::List::create(Rcpp::Named("first") = int(k + 1), Rcpp::Named("second") = int(l + 1),
                                        Rcpp::Named("start") = Rcpp::wrap(t.start),
                                        Rcpp::Named("level") = Rcpp::wrap(t.second),
                                        Rcpp::Named("weight") = Rcpp::wrap(t.weight));
        }
    return out;
}

}  // namespace Kestrova
