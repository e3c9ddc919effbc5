#include "column_reductions.h"

#include <R_ext/Arith.h>

#include <functional>
#include <type_traits>

namespace Kestrova {

namespace {

// A reduction step for floating columns that lets a NaN win over every
// number and R's NA over any other NaN. Eigen's vectorised minCoeff() and
// maxCoeff() give no such guarantee: which operand a SIMD min returns when
// one is NaN depends on the lane the NaN lands in, so the reported value
// would depend on the row count and the alignment of the memory.
template <typename T, typename Better>
struct MissingWins {
    using result_type = T;

    T operator()(T best, T x) const {
        if (best == best && x == x) return Better()(x, best) ? x : best;
        if (best == best) return x;
        if (x == x) return best;
        return R_IsNA(double(x)) ? x : best;
    }
};

template <typename T, typename Better>
Vector<T> columnExtremes(const ConstMatrixView<T>& X) {
    if constexpr (std::is_floating_point_v<T>)
        return X.colwise().redux(MissingWins<T, Better>()).transpose();
    else if constexpr (std::is_same_v<Better, std::less<>>)
        return X.colwise().minCoeff().transpose();
    else
        return X.colwise().maxCoeff().transpose();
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
