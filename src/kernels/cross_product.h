// The cross product X'X of a matrix view, in its element type.
#ifndef KESTROVA_CROSS_PRODUCT_H
#define KESTROVA_CROSS_PRODUCT_H

#include "../engine/element_arithmetic.h"

namespace Kestrova {

// The p x p matrix X'X, every entry formed, accumulated and stored in the
// element type (integer entries wrap around). It is exactly symmetric: each
// off-diagonal entry is computed once and stored on both sides. Without
// rows it is the zero matrix.
template <typename T>
Matrix<T> crossProduct(const ConstMatrixView<T>& X);

}  // namespace Kestrova

#endif
