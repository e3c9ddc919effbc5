// Column sums, means, minima and maxima of a matrix view that give what base
// R's colSums(), colMeans() and apply(, 2, min / max) give on x[,]: bigmemory's
// NA markers are missing values, results are doubles formed without wrap-around,
// and `naRm` drops the missing values.
#ifndef KESTROVA_MISSING_AWARE_REDUCTIONS_H
#define KESTROVA_MISSING_AWARE_REDUCTIONS_H

#include "../engine/element_arithmetic.h"
#include "column_extremes.h"
#include "../engine/poll.h"

namespace Kestrova {

// Integer columns are summed exactly in 64-bit integers (base R's long double
// sum of them is exact too, so the two round to the same double); an NA gives
// NA unless dropped. Floating columns are summed in double-double (two-sum,
// each addition's error kept), at least as exactly as base R's long double
// sum, and a kept NA or NaN gives the first of them in row order, as base R
// gives on x86-64; a column with an infinity or whose double sum overflows
// is summed again as base R sums it, in long double in row order. Without
// rows a sum is 0 and a mean NaN. The rows are read in the engine's groups,
// on `threads` threads, and the groups' partial sums added in row order.
template <typename T>
Eigen::VectorXd missingAwareSums(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll);

template <typename T>
Eigen::VectorXd missingAwareMeans(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll);

// Per column: NA when a value is missing and kept (NA before NaN, as in base
// R's min()), otherwise the extreme, widened exactly. A column left without
// values (no rows, or only missing values dropped) gets +Inf (minima) or -Inf
// (maxima) and is counted in `empty`, for the caller to warn of as R does.
// Read in the engine's groups on `threads` threads, folded in row order.
using ColumnExtremes = extremes::Extremes<double>;

template <typename T>
ColumnExtremes missingAwareMinima(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll);

template <typename T>
ColumnExtremes missingAwareMaxima(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll);

// What summary() of a big.matrix shows, per column, from one read of it:
// the minimum, maximum and mean of the values that are not missing (the
// same doubles as the minima, maxima and means above with missing values
// dropped; +Inf, -Inf and NaN for a column without such values), and the
// count of missing values. Each group of rows of a column is reduced for
// all four while it is in cache, so the matrix is read from memory once.
struct ColumnSummaries {
    Eigen::VectorXd minima, maxima, means, missing;
};

template <typename T>
ColumnSummaries missingAwareSummaries(const ConstMatrixView<T>& X, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
