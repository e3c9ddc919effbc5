// The design of all the columns of a matrix view, in order: what the cross
// product and the matrix-vector products read.
#ifndef KESTROVA_VIEW_DESIGN_H
#define KESTROVA_VIEW_DESIGN_H

#include <Kestrova/big_matrix_handle.h>

#include "design.h"

#include <type_traits>

namespace Kestrova {

template <typename T>
constexpr int elementTypeCode() {
    if constexpr (std::is_same_v<T, signed char>)
        return CHAR_TYPE;
    else if constexpr (std::is_same_v<T, short>)
        return SHORT_TYPE;
    else if constexpr (std::is_same_v<T, int>)
        return INT_TYPE;
    else if constexpr (std::is_same_v<T, float>)
        return FLOAT_TYPE;
    else
        return DOUBLE_TYPE;
}

template <typename T>
Design viewDesign(const ConstMatrixView<T>& X) {
    Design d;
    d.data = X.data();
    d.elementType = elementTypeCode<T>();
    d.rows = X.rows();
    d.stride = X.outerStride();
    for (Eigen::Index j = 0; j < X.cols(); ++j) d.columns.push_back(j);
    return d;
}

}  // namespace Kestrova

#endif
