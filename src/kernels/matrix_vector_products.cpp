#include "matrix_vector_products.h"

namespace Kestrova {

// Both products run Eigen's matrix-vector kernel over X's memory in place:
// Xv column by column (axpy), v'X as one dot product per column.

template <typename T>
Vector<T> timesVector(const ConstMatrixView<T>& X, const ConstVectorView<T>& v) {
    Vector<T> r(X.rows());
    auto product = inArithmetic(r);
    product.setZero();
    product.noalias() += inArithmetic(X) * inArithmetic(v);
    return r;
}

template <typename T>
Vector<T> vectorTimes(const ConstVectorView<T>& v, const ConstMatrixView<T>& X) {
    Vector<T> r(X.cols());
    auto product = inArithmetic(r);
    product.setZero();
    product.noalias() += inArithmetic(X).transpose() * inArithmetic(v);
    return r;
}

template Vector<int> timesVector<int>(const ConstMatrixView<int>&, const ConstVectorView<int>&);
template Vector<int> vectorTimes<int>(const ConstVectorView<int>&, const ConstMatrixView<int>&);

}  // namespace Kestrova
