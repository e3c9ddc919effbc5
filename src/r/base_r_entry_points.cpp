// The .Call entry points behind the colSums, colMeans, colMins, colMaxs,
// crossprod and %*% methods for big.matrix: they answer as base R does on
// x[,], in double and with bigmemory's NA markers as NA, where the entry
// points of entry_points.cpp compute in the element type. Names and
// argument checks are left to the R methods; what is checked here only
// keeps a direct call from reading out of bounds.
#include <Kestrova/big_matrix_handle.h>

#include "arguments.h"
#include "design_arguments.h"
#include "../data/element_type.h"
#include "interrupt.h"
#include <Kestrova/entry_frame.h>
#include "../reductions/missing_aware_reductions.h"
#include "../passes/products_in_double.h"
#include "r_results.h"

#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

namespace Kestrova {

namespace {

bool asFlag(SEXP value, const char* name) {
    const int flag = asInt(value);
    if (flag == NA_INTEGER) throw Rcpp::exception((std::string(name) + " must be TRUE or FALSE").c_str());
    return flag != 0;
}

// A new R matrix of doubles, rows x cols. R counts rows in an int.
SEXP doubleMatrix(const Eigen::VectorXd& values, Eigen::Index rows, Eigen::Index cols) {
    if (rows > INT_MAX || cols > INT_MAX)
        throw Rcpp::exception("the product would have more than 2147483647 rows or columns");
    return withDim(toR(values), rows, cols);
}

// The integer types answer in integers, as base R's min() and max() of
// integers do, unless a column was left empty: base R then gives +-Inf for
// it and apply() makes the whole result double.
template <typename T>
SEXP extremesToR(const ColumnExtremes& extremes) {
    if (!std::is_integral_v<T> || extremes.empty > 0) return toR(extremes.values);
    Rcpp::IntegerVector result(extremes.values.size());
    for (Eigen::Index j = 0; j < extremes.values.size(); ++j)
        result[j] = std::isnan(extremes.values(j)) ? NA_INTEGER : static_cast<int>(extremes.values(j));
    return result;
}

enum class Total { SUM, MEAN };

template <Total which>
SEXP columnTotals(SEXP x, SEXP naRm, SEXP threads) {
    const BigMatrixHandle bm(x);
    const bool dropMissing = asFlag(naRm, "na_rm");
    const int count = threadCount(threads);
    return withElementType(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        return toR(which == Total::SUM ? missingAwareSums(bm.view<T>(), dropMissing, count, interruptPoll())
                                       : missingAwareMeans(bm.view<T>(), dropMissing, count, interruptPoll()));
    });
}

enum class Extreme { MIN, MAX };

// list(values, empty): the R method warns once for the empty columns.
template <Extreme which>
SEXP baseRExtremes(SEXP x, SEXP naRm, SEXP threads) {
    const BigMatrixHandle bm(x);
    const bool dropMissing = asFlag(naRm, "na_rm");
    const int count = threadCount(threads);
    return withElementType(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        const ColumnExtremes extremes = which == Extreme::MIN ? missingAwareMinima(bm.view<T>(), dropMissing, count, interruptPoll())
                                                              : missingAwareMaxima(bm.view<T>(), dropMissing, count, interruptPoll());
        Rcpp::Shield<SEXP> values(extremesToR<T>(extremes));
        return Rcpp::List::create(Rcpp::Named("values") = static_cast<SEXP>(values),
                                  Rcpp::Named("empty") = static_cast<double>(extremes.empty));
    });
}

enum class Side { LEFT, RIGHT };

// Xy as an n x 1 matrix (y on the right, one value per column) or y'X as a
// 1 x p matrix (y on the left, one value per row), in double.
template <Side vector>
SEXP productInDouble(SEXP x, SEXP y, SEXP threads) {
    const BigMatrixHandle bm(x);
    const int count = threadCount(threads);
    return withElementType(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        const ConstMatrixView<T> X = bm.view<T>();
        const ConstDoubleVectorView values = mappedVector<double>(y);
        const bool right = vector == Side::RIGHT;
        if (values.size() != (right ? X.cols() : X.rows()))
            throw Rcpp::exception((std::string("y must have one value per ") + (right ? "column" : "row") +
                                   " of the big.matrix").c_str());
        if (!right) return doubleMatrix(vectorTimesInDouble(values, X, count, interruptPoll()), 1, X.cols());
        if (X.rows() > INT_MAX) throw Rcpp::exception("the product would have more than 2147483647 rows or columns");
        // Filled by the pass, row for row, on the threads that read the rows.
        Rcpp::NumericVector out(Rcpp::no_init(R_xlen_t(X.rows())));
        timesVectorInDouble(X, values, out.begin(), count, interruptPoll());
        return withDim(out, X.rows(), 1);
    });
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

extern "C" SEXP colsums_na_big(SEXP x, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return columnTotals<Total::SUM>(x, na_rm, threads); });
}

extern "C" SEXP colmeans_na_big(SEXP x, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return columnTotals<Total::MEAN>(x, na_rm, threads); });
}

extern "C" SEXP colmin_na_big(SEXP x, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return baseRExtremes<Extreme::MIN>(x, na_rm, threads); });
}

extern "C" SEXP colmax_na_big(SEXP x, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return baseRExtremes<Extreme::MAX>(x, na_rm, threads); });
}

extern "C" SEXP crossprod_na_big(SEXP x, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const int count = threadCount(threads);
        checkCrossProductColumns(bm.ncol(), "crossprod");
        return withElementType(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            return toR(crossProductInDouble(bm.view<T>(), count, interruptPoll()));
        });
    });
}

extern "C" SEXP prod_vec_na_big(SEXP x, SEXP y, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return productInDouble<Side::RIGHT>(x, y, threads); });
}

extern "C" SEXP prod_vec_na_big_right(SEXP y, SEXP x, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP { return productInDouble<Side::LEFT>(x, y, threads); });
}

// A p x 4 double matrix of the minimum, maximum, mean (missing values
// dropped) and number of missing values of each column, for summary().
extern "C" SEXP colsummary_big(SEXP x, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const int count = threadCount(threads);
        return withElementType(bm.elementType(), [&](auto element) -> SEXP {
            using T = typename decltype(element)::type;
            const ColumnSummaries s = missingAwareSummaries(bm.view<T>(), count, interruptPoll());
            const R_xlen_t p = R_xlen_t(s.means.size());
            Rcpp::NumericMatrix out(p, 4);
            const Eigen::VectorXd* parts[4] = {&s.minima, &s.maxima, &s.means, &s.missing};
            for (int c = 0; c < 4; ++c)
                for (R_xlen_t k = 0; k < p; ++k) out(k, c) = (*parts[c])(k);
            return out;
        });
    });
}
