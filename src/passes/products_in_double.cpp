#include "products_in_double.h"

#include "../data/base_r_values.h"
#include "../engine/view_design.h"
#include "design_passes.h"
#include "tile_pass.h"

#include "../kernels/tile_kernels.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Kestrova {

namespace {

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
Eigen::MatrixXd crossProductInDouble(const ConstMatrixView<T>& X, int threads, const Poll& poll) {
    const Eigen::Index n = X.rows(), p = X.cols();
    const GramPass pass = accumulateGram(viewDesign(X), 0, n, threads, poll);
    Eigen::MatrixXd S = Eigen::Map<const Eigen::MatrixXd>(pass.gram.lower().data(), p, p);
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = 0; i <= j; ++i) {
            if (!std::isnan(S(j, i))) {
                S(i, j) = S(j, i);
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
void timesVectorInDouble(const ConstMatrixView<T>& X, const ConstDoubleVectorView& y, double* out, int threads,
                         const Poll& poll) {
    threads = checkedThreads(threads);
    if (X.rows() == 0) return;
    const Design design = viewDesign(X);
    const RowIndex width = design.width();
    // Each tile writes its own rows and forms again, from X itself, those
    // that came out NaN, on the thread that read them: no loop over n is
    // left on the calling thread.
    runTilePass(
        design, 0, RowTiles(design.rows, width), threads, poll, [] { return Nothing{}; }, [] { return Nothing{}; },
        [&](Tile& tile, Nothing&, Nothing&, RowIndex r) {
            double* o = out + r;
            rowProducts(tile.columns.data(), tile.rows, width, y.data(), o);
            for (RowIndex k = 0; k < tile.rows; ++k) {
                if (!std::isnan(o[k])) continue;
                const Eigen::Index i = Eigen::Index(r + k);
                o[k] = sumOfProducts(
                    X.cols(), [&](Eigen::Index j) { return asBaseDouble(X(i, j)); },
                    [&](Eigen::Index j) { return y(j); });
            }
        },
        [](const Nothing&) {});
}

template <typename T>
Eigen::VectorXd timesVectorInDouble(const ConstMatrixView<T>& X, const ConstDoubleVectorView& y, int threads,
                                    const Poll& poll) {
    Eigen::VectorXd product(X.rows());
    timesVectorInDouble(X, y, product.data(), threads, poll);
    return product;
}

template <typename T>
Eigen::VectorXd vectorTimesInDouble(const ConstDoubleVectorView& y, const ConstMatrixView<T>& X, int threads,
                                    const Poll& poll) {
    Design d = viewDesign(X);
    d.response = y.data();
    const std::vector<double> columns = multiplyColumns(d, threads, poll);
    Eigen::VectorXd product = Eigen::Map<const Eigen::VectorXd>(columns.data(), X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        if (std::isnan(product(j)))
            product(j) = sumOfProducts(
                X.rows(), [&](Eigen::Index i) { return y(i); }, [&](Eigen::Index i) { return asBaseDouble(X(i, j)); });
    }
    return product;
}

#define KESTROVA_PRODUCTS_IN_DOUBLE(T)                                                                   \
    template Eigen::MatrixXd crossProductInDouble<T>(const ConstMatrixView<T>&, int, const Poll&);            \
    template Eigen::VectorXd timesVectorInDouble<T>(const ConstMatrixView<T>&, const ConstDoubleVectorView&, int, \
                                                    const Poll&);                                                \
    template void timesVectorInDouble<T>(const ConstMatrixView<T>&, const ConstDoubleVectorView&, double*, int,  \
                                         const Poll&);                                                           \
    template Eigen::VectorXd vectorTimesInDouble<T>(const ConstDoubleVectorView&, const ConstMatrixView<T>&, int, \
                                                    const Poll&);

KESTROVA_PRODUCTS_IN_DOUBLE(signed char)
KESTROVA_PRODUCTS_IN_DOUBLE(short)
KESTROVA_PRODUCTS_IN_DOUBLE(int)
KESTROVA_PRODUCTS_IN_DOUBLE(float)
KESTROVA_PRODUCTS_IN_DOUBLE(double)

}  // namespace Kestrova
