// The arguments shared by the entry points of the passes with absorbed
// effects (absorbed_effects_entry_points.cpp, absorbed_poisson_entry_points.cpp):
// R's table of the columns of one big.matrix, lists of per-factor matrices
// and the results made R's. One reader, so that both kinds of fit refuse a
// bad table with the same message.
#ifndef KESTROVA_ABSORBED_TABLE_ARGUMENTS_H
#define KESTROVA_ABSORBED_TABLE_ARGUMENTS_H

#include <Rcpp.h>
#include <Kestrova/big_matrix_handle.h>

#include "../passes/absorbed_columns_pass.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Kestrova {

// Throws `what` as the message R's caller sees.
[[noreturn]] void refuse(const std::string& what);

// The entry `name` of a named list, or NULL when it has none (or no names).
SEXP listField(SEXP list, const char* name);

// The table a pass reads, from R's named list(address, x, y, fe, weights,
// offset, mask, use, missing, levels): 1-based columns (y 0 for none),
// vectors of one entry per row or NULL (the mask and use logical), whether
// a row of the mask may miss a value of x or y (TRUE when not said), and
// the factors' sorted levels or NULL. A pass that cannot do without a part
// says so by the need*() below.
struct TableArguments {
    BigMatrixHandle bm;
    AbsorbedTable table;
    explicit TableArguments(SEXP list);
    void needLevels() const;
    void needResponse() const;
    void needRegressors() const;
};

// The table of a pass over the rows of a fit once its levels are known,
// which cannot do without the response and the levels.
struct FitTable : TableArguments {
    explicit FitTable(SEXP list) : TableArguments(list) {
        needLevels();
        needResponse();
    }
};

// A list of K G_k x q double matrices (`name` the argument's), as pointers.
std::vector<const double*> effectsOf(SEXP effects, const AbsorbedTable& t, RowIndex q, const char* name);

Rcpp::NumericMatrix matrixOf(const std::vector<double>& v, RowIndex rows, RowIndex cols);

// Per factor k, a G_k x width matrix of m[k] (column-major), G_k the
// count of the table's levels.
Rcpp::List levelMatrices(const std::vector<std::vector<double>>& m, const AbsorbedTable& t, RowIndex width);

// c(n, w, wy): the count, the sum of the weights and of the weighted response.
Rcpp::NumericVector totalsOf(const AbsorbedSums& s);

// The tables of level pairs in R: per pair of factors (k < l), list(first =
// k, second = l (1-based), start (G_k + 1 offsets), level (the second
// factor's 0-based level of each pair), weight).
SEXP levelPairsList(const std::vector<LevelPairs>& tables, std::size_t K);

}  // namespace Kestrova

#endif
