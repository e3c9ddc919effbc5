#include "column_reductions.h"

#include <R_ext/Arith.h>

#include <algorithm>
#include <functional>
#include <type_traits>

namespace Kestrova {

namespace {

// A reduction step for floating columns that lets a NaN win over every
// number and R's NA over any other NaN, as in R's min() and max(). Eigen's
// vectorised minCoeff() and maxCoeff() give no such guarantee: which operand
// a SIMD min returns when one is NaN depends on the lane the NaN lands in,
// so the value reported would depend on the row count and the alignment.
template <typename T, typename Better>
struct MissingWins {
    using result_type = T;

    T operator()(T best, T x) const {
        // A number never displaces a NaN: every comparison with NaN is false.
        if (x == x) return Better()(x, best) ? x : best;
        return best == best || R_IsNA(double(x)) ? x : best;
    }
};

template <typename Better, typename Segment>
auto vectorisedExtreme(const Segment& segment) {
    if constexpr (std::is_same_v<Better, std::less<>>)
        return segment.minCoeff();
    else
        return segment.maxCoeff();
}

// Rows of a floating column taken at a time: 16 KiB of doubles, small enough
// to be still in the first-level cache for the second look at them.
constexpr Eigen::Index rowsPerSegment = 2048;

// The vectorised kernels wherever they are exact: a segment whose sum is
// not NaN holds no NaN, so its vectorised extreme is its extreme. Only a
// segment with a NaN (or with infinities of both signs) is reduced step by
// step. The matrix memory is read from main memory once; the second pass
// over a segment hits the cache.
template <typename T, typename Better>
T floatingExtreme(const Eigen::Ref<const Vector<T>>& column) {
    const MissingWins<T, Better> step;
    T best = T();
    for (Eigen::Index first = 0; first < column.size(); first += rowsPerSegment) {
        const auto segment = column.segment(first, std::min(rowsPerSegment, column.size() - first));
        const T sum = segment.sum();
        const T extreme = sum == sum ? vectorisedExtreme<Better>(segment) : segment.redux(step);
        best = first == 0 ? extreme : step(best, extreme);
    }
    return best;
}

template <typename T, typename Better>
Vector<T> columnExtremes(const ConstMatrixView<T>& X) {
    if constexpr (std::is_floating_point_v<T>) {
        Vector<T> extremes(X.cols());
        for (Eigen::Index j = 0; j < X.cols(); ++j) extremes(j) = floatingExtreme<T, Better>(X.col(j));
        return extremes;
    } else {
        return vectorisedExtreme<Better>(X.colwise()).transpose();
    }
}

}  // namespace

template <typename T>
Vector<T> columnSums(const ConstMatrixView<T>& X) {
    Vector<T> sums(X.cols());
    inArithmetic(sums) = inArithmetic(X).colwise().sum().transpose();
    return sums;
}

template <typename T>
Vector<T> columnMinima(const ConstMatrixView<T>& X) {
    return columnExtremes<T, std::less<>>(X);
}

template <typename T>
Vector<T> columnMaxima(const ConstMatrixView<T>& X) {
    return columnExtremes<T, std::greater<>>(X);
}

#define KESTROVA_COLUMN_REDUCTIONS(T)                          \
    template Vector<T> columnSums<T>(const ConstMatrixView<T>&);   \
    template Vector<T> columnMinima<T>(const ConstMatrixView<T>&); \
    template Vector<T> columnMaxima<T>(const ConstMatrixView<T>&);

KESTROVA_COLUMN_REDUCTIONS(signed char)
KESTROVA_COLUMN_REDUCTIONS(short)
KESTROVA_COLUMN_REDUCTIONS(int)
KESTROVA_COLUMN_REDUCTIONS(float)
KESTROVA_COLUMN_REDUCTIONS(double)

}  // namespace Kestrova
