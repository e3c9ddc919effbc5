// The scalar each element type computes in, and views of element memory as
// that scalar. Floating types compute in themselves. An integer type computes
// in Wrapping over its unsigned counterpart, which has the same width and, for
// the two's complement values, the same bits: the views reinterpret the
// memory in place (reading a signed object through its unsigned type is
// permitted aliasing), so nothing is converted or copied on the way in and a
// result written through a view is already the element type's value.
#ifndef KESTROVA_ELEMENT_ARITHMETIC_H
#define KESTROVA_ELEMENT_ARITHMETIC_H

#include <Kestrova/big_matrix_handle.h>

#include "../data/wrapping_integer.h"

#include <type_traits>

namespace Kestrova {

template <typename T, typename = void>
struct Arithmetic {
    using type = T;
};

template <typename T>
struct Arithmetic<T, std::enable_if_t<std::is_integral_v<T>>> {
    using type = Wrapping<std::make_unsigned_t<T>>;
    static_assert(sizeof(type) == sizeof(T) && alignof(type) == alignof(T),
                  "a Wrapping must be laid out as the element it stands for");
};

template <typename T>
using ArithmeticOf = typename Arithmetic<T>::type;

template <typename T>
using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

template <typename T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

template <typename T>
Eigen::Map<const Matrix<ArithmeticOf<T>>, 0, Eigen::OuterStride<>> inArithmetic(const ConstMatrixView<T>& X) {
    using A = ArithmeticOf<T>;
    return {reinterpret_cast<const A*>(X.data()), X.rows(), X.cols(), Eigen::OuterStride<>(X.outerStride())};
}

template <typename T>
Eigen::Map<const Vector<ArithmeticOf<T>>> inArithmetic(const Eigen::Map<const Vector<T>>& v) {
    return {reinterpret_cast<const ArithmeticOf<T>*>(v.data()), v.size()};
}

template <typename T>
Eigen::Map<Vector<ArithmeticOf<T>>> inArithmetic(Vector<T>& v) {
    return {reinterpret_cast<ArithmeticOf<T>*>(v.data()), v.size()};
}

template <typename T>
Eigen::Map<Matrix<ArithmeticOf<T>>> inArithmetic(Matrix<T>& m) {
    return {reinterpret_cast<ArithmeticOf<T>*>(m.data()), m.rows(), m.cols()};
}

}  // namespace Kestrova

#endif
