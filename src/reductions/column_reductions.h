// Column sums, minima and maxima of a matrix view, in its element type.
#ifndef KESTROVA_COLUMN_REDUCTIONS_H
#define KESTROVA_COLUMN_REDUCTIONS_H

#include "../engine/element_arithmetic.h"

namespace Kestrova {

// One sum per column, accumulated in the element type: integer sums wrap
// around, float sums stay in single precision. A column without rows sums
// to 0.
template <typename T>
Vector<T> columnSums(const ConstMatrixView<T>& X);

// One minimum (maximum) per column; integers compare as signed values.
// A float or double column that holds a NaN reports it, as R's min() and
// max() do: R's NA if the column holds one, otherwise the first NaN in row
// order. Requires X.rows() > 0: an empty column has no extreme, and the
// caller decides what stands for it.
template <typename T>
Vector<T> columnMinima(const ConstMatrixView<T>& X);

template <typename T>
Vector<T> columnMaxima(const ConstMatrixView<T>& X);

}  // namespace Kestrova

#endif
