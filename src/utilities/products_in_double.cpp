#include "products_in_double.h"

#include "base_r_values.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Kestrova {

namespace {

// Elements in one block buffer: 1 MiB of doubles.
constexpr Eigen::Index bufferElements = Eigen::Index(1) << 17;

// A rank update over fewer rows than this spends its time rewriting the
// p x p result rather than multiplying; with p that large the result, not
// the buffer, is what dominates the memory.
constexpr Eigen::Index minimumUpdateRows = 256;

Eigen::Index defaultBlockRows(Eigen::Index p, Eigen::Index minimum) {
    return std::max(minimum, bufferElements / std::max<Eigen::Index>(p, 1));
}

// Calls use(first, block) for consecutive blocks of rows of X, each read
// into one reused buffer as the doubles base R would see.
template <typename T, typename Use>
void inRowBlocks(const ConstMatrixView<T>& X, Eigen::Index blockRows, Use&& use) {
    const Eigen::Index height = std::min(blockRows, X.rows());
    Eigen::MatrixXd buffer(height, X.cols());
    for (Eigen::Index first = 0; first < X.rows(); first += height) {
        const Eigen::Index rows = std::min(height, X.rows() - first);
        buffer.topRows(rows) = X.middleRows(first, rows).unaryExpr([](T value) { return asBaseDouble(value); });
        use(first, buffer.topRows(rows));
    }
}

// Base R forms a product with NA or NaN about as a plain double sum in
// order. Which of NA and NaN it ends as is then the first NaN met: on x86-64
// an operation on a NaN returns its left NaN operand, so the left factor's
// NaN wins over the right one's, and a NaN term or a NaN partial sum (Inf +
// -Inf) stays. That is written out here, not left to the arithmetic, because
// the compiler is free to swap the operands of a product or a sum.
template <typename Left, typename Right>
double sumOfProducts(Eigen::Index count, Left left, Right right) {
    double sum = 0;
    for (Eigen::Index k = 0; k < count; ++k) {
        const double a = left(k), b = right(k);
        const double term = std::isnan(a) ? a : std::isnan(b) ? b : a * b;
        if (std::isnan(term)) return term;
        sum += term;
        if (std::isnan(sum)) return sum;
    }
    return sum;
}

}  // namespace

template <typename T>
Eigen::MatrixXd crossProductInDouble(const ConstMatrixView<T>& X, Eigen::Index blockRows) {
    const Eigen::Index n = X.rows(), p = X.cols();
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(p, p);
    if (n > 0 && p > 0) {
        if constexpr (std::is_same_v<T, double>) {
            S.selfadjointView<Eigen::Upper>().rankUpdate(X.transpose());
        } else {
            const Eigen::Index height = blockRows > 0 ? blockRows : defaultBlockRows(p, minimumUpdateRows);
            inRowBlocks(X, height, [&S](Eigen::Index, const auto& block) {
                S.selfadjointView<Eigen::Upper>().rankUpdate(block.transpose());
            });
        }
    }
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = 0; i <= j; ++i) {
            if (!std::isnan(S(i, j))) {
                S(j, i) = S(i, j);
                continue;
            }
            // Entry (a, b) of base R's crossprod() sums column a times column b.
            const auto entry = [&X, n](Eigen::Index a, Eigen::Index b) {
                return sumOfProducts(
                    n, [&](Eigen::Index r) { return asBaseDouble(X(r, a)); },
                    [&](Eigen::Index r) { return asBaseDouble(X(r, b)); });
            };
            S(i, j) = entry(i, j);
            S(j, i) = entry(j, i);
        }
    }
    return S;
}

template <typename T>
Eigen::VectorXd timesVectorInDouble(const ConstMatrixView<T>& X, const ConstDoubleVectorView& y) {
    Eigen::VectorXd product = Eigen::VectorXd::Zero(X.rows());
    if constexpr (std::is_same_v<T, double>) {
        product.noalias() += X * y;
    } else {
        inRowBlocks(X, defaultBlockRows(X.cols(), 1), [&](Eigen::Index first, const auto& block) {
            product.segment(first, block.rows()).noalias() += block * y;
        });
    }
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (std::isnan(product(i)))
            product(i) = sumOfProducts(
                X.cols(), [&](Eigen::Index j) { return asBaseDouble(X(i, j)); }, [&](Eigen::Index j) { return y(j); });
    }
    return product;
}

template <typename T>
Eigen::VectorXd vectorTimesInDouble(const ConstDoubleVectorView& y, const ConstMatrixView<T>& X) {
    Eigen::VectorXd product = Eigen::VectorXd::Zero(X.cols());
    if constexpr (std::is_same_v<T, double>) {
        product.noalias() += X.transpose() * y;
    } else {
        inRowBlocks(X, defaultBlockRows(X.cols(), 1), [&](Eigen::Index first, const auto& block) {
            product.noalias() += block.transpose() * y.segment(first, block.rows());
        });
    }
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        if (std::isnan(product(j)))
            product(j) = sumOfProducts(
                X.rows(), [&](Eigen::Index i) { return y(i); }, [&](Eigen::Index i) { return asBaseDouble(X(i, j)); });
    }
    return product;
}

#define KESTROVA_PRODUCTS_IN_DOUBLE(T)                                                                   \
    template Eigen::MatrixXd crossProductInDouble<T>(const ConstMatrixView<T>&, Eigen::Index);           \
    template Eigen::VectorXd timesVectorInDouble<T>(const ConstMatrixView<T>&, const ConstDoubleVectorView&); \
    template Eigen::VectorXd vectorTimesInDouble<T>(const ConstDoubleVectorView&, const ConstMatrixView<T>&);

KESTROVA_PRODUCTS_IN_DOUBLE(signed char)
KESTROVA_PRODUCTS_IN_DOUBLE(short)
KESTROVA_PRODUCTS_IN_DOUBLE(int)
KESTROVA_PRODUCTS_IN_DOUBLE(float)
KESTROVA_PRODUCTS_IN_DOUBLE(double)

}  // namespace Kestrova
