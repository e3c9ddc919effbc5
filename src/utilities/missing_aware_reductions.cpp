#include "missing_aware_reductions.h"

#include "base_r_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Kestrova {

namespace {

struct Total {
    long double sum = 0;
    Eigen::Index count = 0;   // values taken into the sum
    bool missing = false;     // a missing value was kept: the result is `reported`
    double reported = 0;      // NA or NaN
};

// 2^32 values below 2^31 in magnitude sum to less than 2^63: partial sums of
// that many rows cannot overflow, and are exact in long double too.
constexpr std::int64_t rowsPerExactSum = std::int64_t(1) << 32;

// The marker is counted and replaced by 0 instead of branched on, so that
// the loop has no branch in it and the compiler can vectorise it.
template <typename T>
Total integerTotal(const T* x, Eigen::Index n, bool naRm) {
    const T marker = missingMarker<T>();
    Total total;
    Eigen::Index missing = 0;
    for (Eigen::Index first = 0; first < n;) {
        const Eigen::Index last = first + static_cast<Eigen::Index>(std::min<std::int64_t>(n - first, rowsPerExactSum));
        std::int64_t partial = 0;
        for (Eigen::Index i = first; i < last; ++i) {
            const bool absent = x[i] == marker;
            missing += absent;
            partial += absent ? 0 : x[i];
        }
        total.sum += partial;
        first = last;
    }
    total.count = n - missing;
    total.missing = missing > 0 && !naRm;
    total.reported = NA_REAL;
    return total;
}

// A kept NA or NaN is reported as the first one met in row order, counting
// a NaN that the sum itself becomes (Inf + -Inf): that is what base R's
// long double sum gives for R's NA and NaN on x86-64, where which operand a
// NaN sum returns is set by the hardware. Tested for explicitly rather than
// left to the arithmetic, so that the answer does not depend on which
// instructions the compiler chooses.
template <typename T>
Total floatingTotal(const T* x, Eigen::Index n, bool naRm) {
    Total total;
    if (!naRm) {
        total.count = n;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double value = asBaseDouble(x[i]);
            if (std::isnan(value)) {
                total.missing = true;
                total.reported = value;
                break;
            }
            total.sum += value;
            if (std::isnan(total.sum)) {
                total.missing = true;
                total.reported = R_NaN;
                break;
            }
        }
        return total;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const double value = asBaseDouble(x[i]);
        if (!std::isnan(value)) {
            total.sum += value;
            ++total.count;
        }
    }
    return total;
}

template <typename T>
Total columnTotal(const ConstMatrixView<T>& X, Eigen::Index j, bool naRm) {
    if constexpr (std::is_integral_v<T>)
        return integerTotal(X.col(j).data(), X.rows(), naRm);
    else
        return floatingTotal(X.col(j).data(), X.rows(), naRm);
}

struct Extreme {
    double value;
    bool empty;
};

template <bool minimum>
constexpr double emptyExtreme() {
    return minimum ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

// A missing value is replaced by the identity of the reduction, which it
// cannot beat, so that the loop has no branch; whether the column had a value
// at all is told by the count of markers, not by the result.
template <bool minimum, typename T>
Extreme integerExtreme(const T* x, Eigen::Index n, bool naRm) {
    const T marker = missingMarker<T>();
    const T identity = minimum ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
    T best = identity;
    Eigen::Index missing = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const bool absent = x[i] == marker;
        missing += absent;
        const T value = absent ? identity : x[i];
        best = minimum ? std::min(best, value) : std::max(best, value);
    }
    if (missing > 0 && !naRm) return {NA_REAL, false};
    if (missing == n) return {emptyExtreme<minimum>(), true};
    return {static_cast<double>(best), false};
}

template <bool minimum, typename T>
Extreme floatingExtreme(const T* x, Eigen::Index n, bool naRm) {
    bool sawNA = false, sawNaN = false;
    Eigen::Index count = 0;
    double best = emptyExtreme<minimum>();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double value = asBaseDouble(x[i]);
        if (std::isnan(value)) {
            (R_IsNA(value) ? sawNA : sawNaN) = true;
            continue;
        }
        ++count;
        if (minimum ? value < best : value > best) best = value;
    }
    if (!naRm && sawNA) return {NA_REAL, false};
    if (!naRm && sawNaN) return {R_NaN, false};
    return {best, count == 0};
}

template <bool minimum, typename T>
ColumnExtremes columnExtremes(const ConstMatrixView<T>& X, bool naRm) {
    ColumnExtremes result;
    result.values.resize(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const T* column = X.col(j).data();
        Extreme extreme;
        if constexpr (std::is_integral_v<T>)
            extreme = integerExtreme<minimum>(column, X.rows(), naRm);
        else
            extreme = floatingExtreme<minimum>(column, X.rows(), naRm);
        result.values(j) = extreme.value;
        result.empty += extreme.empty;
    }
    return result;
}

}  // namespace

template <typename T>
Eigen::VectorXd missingAwareSums(const ConstMatrixView<T>& X, bool naRm) {
    Eigen::VectorXd sums(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const Total total = columnTotal(X, j, naRm);
        sums(j) = total.missing ? total.reported : static_cast<double>(total.sum);
    }
    return sums;
}

template <typename T>
Eigen::VectorXd missingAwareMeans(const ConstMatrixView<T>& X, bool naRm) {
    Eigen::VectorXd means(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const Total total = columnTotal(X, j, naRm);
        // The quotient is formed in long double and rounded once, as base R
        // forms it.
        if (total.missing)
            means(j) = total.reported;
        else if (total.count == 0)
            means(j) = R_NaN;
        else
            means(j) = static_cast<double>(total.sum / static_cast<long double>(total.count));
    }
    return means;
}

template <typename T>
ColumnExtremes missingAwareMinima(const ConstMatrixView<T>& X, bool naRm) {
    return columnExtremes<true>(X, naRm);
}

template <typename T>
ColumnExtremes missingAwareMaxima(const ConstMatrixView<T>& X, bool naRm) {
    return columnExtremes<false>(X, naRm);
}

#define KESTROVA_MISSING_AWARE_REDUCTIONS(T)                                         \
    template Eigen::VectorXd missingAwareSums<T>(const ConstMatrixView<T>&, bool);   \
    template Eigen::VectorXd missingAwareMeans<T>(const ConstMatrixView<T>&, bool);  \
    template ColumnExtremes missingAwareMinima<T>(const ConstMatrixView<T>&, bool);  \
    template ColumnExtremes missingAwareMaxima<T>(const ConstMatrixView<T>&, bool);

KESTROVA_MISSING_AWARE_REDUCTIONS(signed char)
KESTROVA_MISSING_AWARE_REDUCTIONS(short)
KESTROVA_MISSING_AWARE_REDUCTIONS(int)
KESTROVA_MISSING_AWARE_REDUCTIONS(float)
KESTROVA_MISSING_AWARE_REDUCTIONS(double)

}  // namespace Kestrova
