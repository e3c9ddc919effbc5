// The cross product X'X and the products Xy and y'X of a matrix view, formed
// in double from the values base R sees on x[,] (bigmemory's NA markers read
// as NA), as base R's crossprod() and %*% form them on x[,].
//
// Entries are formed by Eigen's blocked kernels, whose order of summation is
// not base R's: on inexact data the two agree to rounding. An entry that comes
// out NaN is formed again as base R forms it when NA or NaN is about, in
// order, so that it is NA or NaN as base R's is (on x86-64, where base R's
// entry is the first NA or NaN met, the left factor's before the right's).
#ifndef KESTROVA_PRODUCTS_IN_DOUBLE_H
#define KESTROVA_PRODUCTS_IN_DOUBLE_H

#include "../engine/element_arithmetic.h"
#include "../engine/poll.h"

namespace Kestrova {

using ConstDoubleVectorView = Eigen::Map<const Eigen::VectorXd>;

// All three read X through the tile engine on `threads` threads, so the
// extra memory is that of a few tiles, never of X.

// X'X. Entries (i, j) and (j, i) are equal unless NA or NaN make them
// differ, as they can in base R.
template <typename T>
Eigen::MatrixXd crossProductInDouble(const ConstMatrixView<T>& X, int threads, const Poll& poll);

// Xy, one entry per row; y has one entry per column.
template <typename T>
Eigen::VectorXd timesVectorInDouble(const ConstMatrixView<T>& X, const ConstDoubleVectorView& y, int threads,
                                    const Poll& poll);

// The same, written into `out` (X.rows() values), which it need not clear.
template <typename T>
void timesVectorInDouble(const ConstMatrixView<T>& X, const ConstDoubleVectorView& y, double* out, int threads,
                         const Poll& poll);

// y'X as a vector, one entry per column; y has one entry per row.
template <typename T>
Eigen::VectorXd vectorTimesInDouble(const ConstDoubleVectorView& y, const ConstMatrixView<T>& X, int threads,
                                    const Poll& poll);

}  // namespace Kestrova

#endif
