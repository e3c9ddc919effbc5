// The one column minimum and maximum of the package, read two ways: as
// stored, in the element type (colmin_big, colmax_big), or as base R sees the
// column on x[,], in double with bigmemory's markers as NA (colmin_na_big,
// colmax_na_big). Both follow R's min() and max(): a NaN beats every number
// and R's NA beats any other NaN, unless missing values are dropped.
#ifndef KESTROVA_COLUMN_EXTREMES_H
#define KESTROVA_COLUMN_EXTREMES_H

#include "../data/base_r_values.h"
#include "../engine/element_arithmetic.h"

#include <R_ext/Arith.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

namespace Kestrova {

namespace extremes {

// How a column's values are read.
enum class Reading {
    STORED,  // in the element type; integers have no missing value
    BASE_R   // as base R reads x[,]: in double, each type's marker is NA
};

template <typename Better, typename V>
constexpr V identity() {
    return std::is_same_v<Better, std::less<>> ? std::numeric_limits<V>::infinity()
                                               : -std::numeric_limits<V>::infinity();
}

// A reduction step for floating values that lets a NaN win over every
// number and R's NA over any other NaN, as in R's min() and max(). Eigen's
// vectorised minCoeff() and maxCoeff() give no such guarantee: which operand
// a SIMD min returns when one is NaN depends on the lane the NaN lands in,
// so the value reported would depend on the row count and the alignment.
template <typename V, typename Better>
struct MissingWins {
    using result_type = V;

    V operator()(V best, V x) const {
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

template <typename V>
struct ColumnExtreme {
    V value;
    Eigen::Index numbers;  // values that are not NA or NaN
};

// The extreme of a floating column of n values, starting from the
// identity of the reduction. Read as stored, the vectorised kernels are used
// wherever they are exact: a segment whose sum is not NaN holds no NaN, so
// its vectorised extreme is its extreme, and only a segment with a NaN (or
// with infinities of both signs) is reduced step by step; the matrix memory
// is read from main memory once and the second pass over a segment hits the
// cache. Read as base R, the values are compared one by one in row order, as
// R's min() compares them (so that of 0 and -0 the first is kept), and with
// `dropMissing` every NA and NaN is passed over.
template <Reading reading, typename Better, typename T>
auto floatingExtreme(const T* x, Eigen::Index n, bool dropMissing) {
    using V = std::conditional_t<reading == Reading::STORED, T, double>;
    const MissingWins<V, Better> step;
    ColumnExtreme<V> result{identity<Better, V>(), 0};
    if constexpr (reading == Reading::STORED) {
        const Eigen::Map<const Vector<T>> column(x, n);
        for (Eigen::Index first = 0; first < n; first += rowsPerSegment) {
            const auto segment = column.segment(first, std::min(rowsPerSegment, n - first));
            const T sum = segment.sum();
            const T extreme = sum == sum ? vectorisedExtreme<Better>(segment) : segment.redux(step);
            result.value = first == 0 ? extreme : step(result.value, extreme);
        }
        result.numbers = n;  // not asked for when read as stored
    } else {
        // Blocks of rows are first reduced without a branch, four extremes
        // side by side and a sum to tell a NaN by. That is the one-by-one
        // result whenever the block holds no NaN (its sum is not NaN) and its
        // extreme is not a zero, whose sign the row order would decide; any
        // other block is compared one by one.
        const Better better;
        constexpr Eigen::Index block = 512;
        for (Eigen::Index first = 0; first < n; first += block) {
            const Eigen::Index end = std::min(n, first + block);
            double m[4] = {identity<Better, double>(), identity<Better, double>(), identity<Better, double>(),
                           identity<Better, double>()};
            double s[4] = {0, 0, 0, 0};
            Eigen::Index i = first;
            for (; i + 4 <= end; i += 4)
                for (int l = 0; l < 4; ++l) {
                    const double value = asBaseDouble(x[i + l]);
                    s[l] += value;
                    m[l] = better(value, m[l]) ? value : m[l];
                }
            for (; i < end; ++i) {
                const double value = asBaseDouble(x[i]);
                s[0] += value;
                m[0] = better(value, m[0]) ? value : m[0];
            }
            const double sum = (s[0] + s[1]) + (s[2] + s[3]);
            double best = m[0];
            for (int l = 1; l < 4; ++l) best = better(m[l], best) ? m[l] : best;
            if (sum == sum && best != 0) {
                result.numbers += end - first;
                if (result.value == result.value && better(best, result.value)) result.value = best;
                continue;
            }
            for (i = first; i < end; ++i) {
                const double value = asBaseDouble(x[i]);
                if (std::isnan(value)) {
                    if (!dropMissing) result.value = step(result.value, value);
                    continue;
                }
                ++result.numbers;
                if (result.value == result.value && better(value, result.value)) result.value = value;
            }
        }
    }
    return result;
}

// The extreme of an integer column read as base R reads it, with its
// marker as NA. The marker is replaced by the identity of the reduction,
// which it cannot beat, so that the loop has no branch; whether the column
// had a value at all is told by the count of markers, not by the result.
template <typename Better, typename T>
ColumnExtreme<double> integerExtreme(const T* x, Eigen::Index n, bool dropMissing) {
    constexpr bool minimum = std::is_same_v<Better, std::less<>>;
    const T marker = missingMarker<T>();
    const T none = minimum ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
    T best = none;
    Eigen::Index missing = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const bool absent = x[i] == marker;
        missing += absent;
        const T value = absent ? none : x[i];
        best = minimum ? std::min(best, value) : std::max(best, value);
    }
    if (missing > 0 && !dropMissing) return {NA_REAL, n - missing};
    if (missing == n) return {identity<Better, double>(), 0};
    return {static_cast<double>(best), n - missing};
}

// Per column, the extreme and, read as base R, whether the column was left
// without values (no rows, or only missing values dropped): such a column
// gets +Inf (minima) or -Inf (maxima), as R's min() and max() of nothing do.
// Read as stored, X has at least one row: the caller decides what stands for
// the extreme of an empty column.
template <typename V>
struct Extremes {
    Vector<V> values;
    Eigen::Index empty = 0;
};

template <Reading reading, typename Better, typename T>
auto columnExtremes(const ConstMatrixView<T>& X, bool dropMissing) {
    using V = std::conditional_t<reading == Reading::STORED, T, double>;
    Extremes<V> result;
    if constexpr (reading == Reading::STORED && std::is_integral_v<T>) {
        result.values = vectorisedExtreme<Better>(X.colwise()).transpose();
    } else {
        result.values.resize(X.cols());
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            const T* column = X.col(j).data();
            ColumnExtreme<V> extreme;
            if constexpr (std::is_integral_v<T>) {
                extreme = integerExtreme<Better>(column, X.rows(), dropMissing);
            } else {
                extreme = floatingExtreme<reading, Better>(column, X.rows(), dropMissing);
                // Base R reports a NaN that is not NA as its own NaN.
                if (reading == Reading::BASE_R && std::isnan(double(extreme.value)) && !R_IsNA(double(extreme.value)))
                    extreme.value = V(R_NaN);
            }
            result.values(j) = extreme.value;
            result.empty += extreme.numbers == 0 && !std::isnan(double(extreme.value));
        }
    }
    return result;
}

}  // namespace extremes

}  // namespace Kestrova

#endif
