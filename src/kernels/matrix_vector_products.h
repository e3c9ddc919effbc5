// The products Xv and v'X of a matrix view and a vector, in the element type.
#ifndef KESTROVA_MATRIX_VECTOR_PRODUCTS_H
#define KESTROVA_MATRIX_VECTOR_PRODUCTS_H

#include "../engine/element_arithmetic.h"

namespace Kestrova {

template <typename T>
using ConstVectorView = Eigen::Map<const Vector<T>>;

// Xv, one value per row of X; v has one value per column. Integer sums and
// products wrap around.
template <typename T>
Vector<T> timesVector(const ConstMatrixView<T>& X, const ConstVectorView<T>& v);

// v'X as a vector, one value per column of X; v has one value per row.
template <typename T>
Vector<T> vectorTimes(const ConstVectorView<T>& v, const ConstMatrixView<T>& X);

}  // namespace Kestrova

#endif
