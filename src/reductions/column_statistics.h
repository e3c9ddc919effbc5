// Column ranges, variances, missing-value flags and counts of values of a
// matrix view, as matrixStats gives them on x[,]: bigmemory's NA markers are
// missing values, and a kept missing value gives NA. Each reads the chosen
// columns over a window of rows in place, once, in the engine's row groups,
// and folds the groups' partials in row order, so that a result is the same
// to the bit on any number of threads.
//
// reductions/ is the one family of column statistics: sums, means and
// extremes (missing_aware_reductions.h, column_extremes.h, and in the
// element type column_reductions.h), ranges, variances, missing-value flags
// and counts (this file). They read a view's columns in place, in the
// engine's group order, without the design and its packer. A new column
// statistic goes here, its entry point in r/column_statistics_entry_points.cpp.
#ifndef KESTROVA_COLUMN_STATISTICS_H
#define KESTROVA_COLUMN_STATISTICS_H

#include "../engine/poll.h"

#include <Kestrova/big_matrix_handle.h>

#include <cstdint>
#include <vector>

namespace Kestrova {

// What a statistic reads: the columns (0-based, any order, repeats allowed)
// over the rows first .. first + rows - 1 of the view. `times`, when not
// null, holds for each of those rows how often it is taken (0 to leave it
// out), so that any pick of rows, repeats included, is read in place.
struct ColumnWindow {
    std::vector<Eigen::Index> columns;
    Eigen::Index first = 0;
    Eigen::Index rows = 0;
    const int* times = nullptr;
};

// Minimum and maximum per column. `missing` is 1 for a kept NA (which wins),
// 2 for a kept NaN without NA, else 0; `empty` marks a column left without
// values, whose range is (Inf, -Inf).
struct ColumnRanges {
    std::vector<double> minima, maxima;
    std::vector<char> missing, empty;
};

template <typename T>
ColumnRanges columnRanges(const ConstMatrixView<T>& X, const ColumnWindow& window, bool naRm, int threads,
                          const Poll& poll);

// Sample variances (denominator n - 1): NA for a kept NA or NaN and for
// fewer than two values. Each group of rows is reduced to (count, mean, sum
// of squared deviations) by two sweeps over it while it is in cache, and the
// groups are merged in row order by the formula of Chan, Golub and LeVeque,
// so the result does not suffer the cancellation of a sum of squares.
template <typename T>
std::vector<double> columnVariances(const ConstMatrixView<T>& X, const ColumnWindow& window, bool naRm,
                                    int threads, const Poll& poll);

template <typename T>
std::vector<char> columnAnyMissing(const ConstMatrixView<T>& X, const ColumnWindow& window, int threads,
                                   const Poll& poll);

// How many values equal `value` (compared as doubles, as x[,] holds them);
// a NaN `value` counts the missing values. With a value that is not NaN, a
// kept missing value makes the count NA, which is -1 here.
template <typename T>
std::vector<std::int64_t> columnCounts(const ConstMatrixView<T>& X, const ColumnWindow& window, double value,
                                       bool naRm, int threads, const Poll& poll);

}  // namespace Kestrova

#endif
