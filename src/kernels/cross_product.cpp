#include "cross_product.h"

namespace Kestrova {

template <typename T>
Matrix<T> crossProduct(const ConstMatrixView<T>& X) {
    using A = ArithmeticOf<T>;
    const Eigen::Index p = X.cols();

    // Only the upper triangle is formed, by Eigen's blocked triangular
    // product kernel straight from X's memory: half the multiply-adds of a
    // full product, and X is not copied.
    Matrix<A> upper = Matrix<A>::Zero(p, p);
    if (X.rows() > 0 && p > 0) upper.template selfadjointView<Eigen::Upper>().rankUpdate(inArithmetic(X).transpose());

    Matrix<T> S(p, p);
    auto s = inArithmetic(S);
    for (Eigen::Index j = 0; j < p; ++j)
        for (Eigen::Index i = 0; i <= j; ++i) s(i, j) = s(j, i) = upper(i, j);
    return S;
}

template Matrix<signed char> crossProduct<signed char>(const ConstMatrixView<signed char>&);
template Matrix<short> crossProduct<short>(const ConstMatrixView<short>&);
template Matrix<int> crossProduct<int>(const ConstMatrixView<int>&);
template Matrix<float> crossProduct<float>(const ConstMatrixView<float>&);

}  // namespace Kestrova
