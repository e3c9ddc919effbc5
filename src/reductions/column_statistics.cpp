#include "column_statistics.h"

#include "../data/base_r_values.h"
#include "../engine/group_order.h"

#include <R_ext/Arith.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrova {

namespace {

// The rows a group covers, as offsets into the window, and how often each
// is taken: every row once unless the window says otherwise.
struct Rows {
    Eigen::Index first, end;
    const int* times;
    int weight(Eigen::Index i) const { return times ? times[i] : 1; }
};

// Reduces every chosen column of every group of the window's rows to a
// Partial, on `threads` threads, and folds the partials of each column in
// row order: reduce(column pointer at the window's first row, rows) and
// follow(total, partial of the next rows).
template <typename Partial, typename T, typename Reduce, typename Follow>
std::vector<Partial> overGroups(const ConstMatrixView<T>& X, const ColumnWindow& window, int threads,
                                const Poll& poll, Reduce&& reduce, Follow&& follow) {
    const Eigen::Index p = Eigen::Index(window.columns.size());
    for (Eigen::Index j : window.columns)
        if (j < 0 || j >= X.cols()) throw std::invalid_argument("a column is out of range of the big.matrix");
    if (window.first < 0 || window.rows < 0 || window.first + window.rows > X.rows())
        throw std::invalid_argument("the rows are out of range of the big.matrix");
    std::vector<Partial> totals(p);
    if (p == 0) return totals;
    const RowTiles tiles(window.rows, 1);
    const PassSlots plan = slotsFor(tiles, threads);
    std::vector<std::vector<Partial>> partials(plan.count, std::vector<Partial>(p));
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            const Rows rows{tiles.groupFirst(g), tiles.groupEnd(g), window.times};
            for (Eigen::Index k = 0; k < p; ++k)
                partials[slot][k] = reduce(X.col(window.columns[k]).data() + window.first, rows);
        },
        [&](RowIndex, int slot) {
            for (Eigen::Index k = 0; k < p; ++k) follow(totals[k], partials[slot][k]);
        });
    return totals;
}

struct Range {
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    bool sawNA = false, sawNaN = false;
};

// Count, mean and sum of squared deviations from the mean; `missing` for a
// kept NA or NaN. The mean is held as a value of the rows (`shift`, exact)
// plus a long double offset from it: values far from zero (1e9 + noise) have
// means whose double rounding would swamp the differences of means that the
// merge of two groups squares.
struct Moments {
    double count = 0, shift = 0;
    long double offset = 0, m2 = 0;
    bool missing = false;
};

struct Count {
    std::int64_t count = 0;
    bool missing = false;
};

template <typename T>
Range rangeOf(const T* x, const Rows& rows) {
    Range range;
    for (Eigen::Index i = rows.first; i < rows.end; ++i) {
        if (rows.weight(i) == 0) continue;
        const double value = asBaseDouble(x[i]);
        if (std::isnan(value)) {
            (R_IsNA(value) ? range.sawNA : range.sawNaN) = true;
            continue;
        }
        range.minimum = std::min(range.minimum, value);
        range.maximum = std::max(range.maximum, value);
    }
    return range;
}

// Two sweeps over rows that the cache holds: the mean, then the deviations
// from it, whose sum (zero but for rounding) corrects both the mean and the
// sum of squares. Both sweeps work on differences from the group's first
// value, which are exact for values close to it.
template <typename T>
Moments momentsOneByOne(const T* x, const Rows& rows, bool naRm) {
    Moments moments;
    double count = 0, sum = 0, shift = 0;
    bool shifted = false;
    for (Eigen::Index i = rows.first; i < rows.end; ++i) {
        const int weight = rows.weight(i);
        if (weight == 0) continue;
        const double value = asBaseDouble(x[i]);
        if (std::isnan(value)) {
            if (naRm) continue;
            moments.missing = true;
            return moments;
        }
        if (!shifted) shift = value, shifted = true;
        count += weight;
        sum += weight * (value - shift);
    }
    if (count == 0) return moments;
    const double offset = sum / count;
    double deviations = 0, squares = 0;
    for (Eigen::Index i = rows.first; i < rows.end; ++i) {
        const int weight = rows.weight(i);
        if (weight == 0) continue;
        const double value = asBaseDouble(x[i]);
        if (std::isnan(value)) continue;
        const double d = (value - shift) - offset;
        deviations += weight * d;
        squares += weight * d * d;
    }
    moments.count = count;
    moments.shift = shift;
    moments.offset = static_cast<long double>(offset) + static_cast<long double>(deviations) / count;
    moments.m2 = static_cast<long double>(squares) - static_cast<long double>(deviations) * deviations / count;
    return moments;
}

// The two sweeps of momentsOf() over rows [first, end), each taken once:
// the sum of x - shift, and the sums of d and d^2 for d = (x - shift) -
// offset. Several sums side by side keep the additions from waiting on one
// another (one chain of dependent additions made colVars compute-bound at
// about 0.6 of the read bandwidth); they are combined in a fixed order. A
// double column is read eight values at a time into SSE2's two-lane
// registers (every x86-64 has them), any other four at a time.
#if defined(__SSE2__)
inline double laneTotal(__m128d a, __m128d b, __m128d c, __m128d d) {
    const __m128d s = _mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(c, d));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
#endif

template <typename T>
double shiftedSum(const T* x, Eigen::Index first, Eigen::Index end, double shift) {
    Eigen::Index i = first;
    double sum = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
        const __m128d h = _mm_set1_pd(shift);
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (; i + 8 <= end; i += 8) {
            s0 = _mm_add_pd(s0, _mm_sub_pd(_mm_loadu_pd(x + i), h));
            s1 = _mm_add_pd(s1, _mm_sub_pd(_mm_loadu_pd(x + i + 2), h));
            s2 = _mm_add_pd(s2, _mm_sub_pd(_mm_loadu_pd(x + i + 4), h));
            s3 = _mm_add_pd(s3, _mm_sub_pd(_mm_loadu_pd(x + i + 6), h));
        }
        sum = laneTotal(s0, s1, s2, s3);
    } else
#endif
    {
        double s[4] = {0, 0, 0, 0};
        for (; i + 4 <= end; i += 4)
            for (int l = 0; l < 4; ++l) s[l] += asBaseDouble(x[i + l]) - shift;
        sum = (s[0] + s[1]) + (s[2] + s[3]);
    }
    for (; i < end; ++i) sum += asBaseDouble(x[i]) - shift;
    return sum;
}

template <typename T>
void deviationSums(const T* x, Eigen::Index first, Eigen::Index end, double shift, double offset,
                   double& deviations, double& squares) {
    Eigen::Index i = first;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
        const __m128d h = _mm_set1_pd(shift), o = _mm_set1_pd(offset);
        __m128d e0 = _mm_setzero_pd(), e1 = e0, e2 = e0, e3 = e0, q0 = e0, q1 = e0, q2 = e0, q3 = e0;
        for (; i + 8 <= end; i += 8) {
            const __m128d d0 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(x + i), h), o);
            const __m128d d1 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(x + i + 2), h), o);
            const __m128d d2 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(x + i + 4), h), o);
            const __m128d d3 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(x + i + 6), h), o);
            e0 = _mm_add_pd(e0, d0), q0 = _mm_add_pd(q0, _mm_mul_pd(d0, d0));
            e1 = _mm_add_pd(e1, d1), q1 = _mm_add_pd(q1, _mm_mul_pd(d1, d1));
            e2 = _mm_add_pd(e2, d2), q2 = _mm_add_pd(q2, _mm_mul_pd(d2, d2));
            e3 = _mm_add_pd(e3, d3), q3 = _mm_add_pd(q3, _mm_mul_pd(d3, d3));
        }
        deviations = laneTotal(e0, e1, e2, e3);
        squares = laneTotal(q0, q1, q2, q3);
    } else
#endif
    {
        double e[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
        for (; i + 4 <= end; i += 4)
            for (int l = 0; l < 4; ++l) {
                const double d = (asBaseDouble(x[i + l]) - shift) - offset;
                e[l] += d;
                q[l] += d * d;
            }
        deviations = (e[0] + e[1]) + (e[2] + e[3]);
        squares = (q[0] + q[1]) + (q[2] + q[3]);
    }
    for (; i < end; ++i) {
        const double d = (asBaseDouble(x[i]) - shift) - offset;
        deviations += d;
        squares += d * d;
    }
}

// momentsOneByOne() for a group whose rows are each taken once, by the
// sweeps above. A group whose sum is not finite holds a NaN, NA or
// infinity and is read again one by one, for what those make of the
// variance.
template <typename T>
Moments momentsOf(const T* x, const Rows& rows, bool naRm) {
    if (rows.times || rows.end <= rows.first) return momentsOneByOne(x, rows, naRm);
    const Eigen::Index first = rows.first, end = rows.end;
    const double shift = asBaseDouble(x[first]);
    const double sum = shiftedSum(x, first, end, shift);
    if (!std::isfinite(sum)) return momentsOneByOne(x, rows, naRm);
    const double count = double(end - first);
    const double offset = sum / count;
    double deviations = 0, squares = 0;
    deviationSums(x, first, end, shift, offset, deviations, squares);
    if (!std::isfinite(squares)) return momentsOneByOne(x, rows, naRm);
    Moments moments;
    moments.count = count;
    moments.shift = shift;
    moments.offset = static_cast<long double>(offset) + static_cast<long double>(deviations) / count;
    moments.m2 = static_cast<long double>(squares) - static_cast<long double>(deviations) * deviations / count;
    return moments;
}

void followMoments(Moments& total, const Moments& later) {
    if (total.missing || later.missing) {
        total.missing = true;
        return;
    }
    if (later.count == 0) return;
    if (total.count == 0) {
        total = later;
        return;
    }
    const long double count = static_cast<long double>(total.count) + later.count;
    const long double delta =
        (static_cast<long double>(later.shift) - total.shift) + (later.offset - total.offset);
    total.offset += delta * (later.count / count);
    total.m2 += later.m2 + delta * delta * (total.count * (later.count / count));
    total.count += later.count;
}

template <typename T>
Count countOf(const T* x, const Rows& rows, double value, bool naRm) {
    Count count;
    const bool ofMissing = std::isnan(value);
    for (Eigen::Index i = rows.first; i < rows.end; ++i) {
        const int weight = rows.weight(i);
        if (weight == 0) continue;
        const double element = asBaseDouble(x[i]);
        if (ofMissing) {
            if (std::isnan(element)) count.count += weight;
        } else if (element == value) {
            count.count += weight;
        } else if (!naRm && std::isnan(element)) {
            count.missing = true;
        }
    }
    return count;
}

}  // namespace

template <typename T>
ColumnRanges columnRanges(const ConstMatrixView<T>& X, const ColumnWindow& window, bool naRm, int threads,
                          const Poll& poll) {
    const std::vector<Range> ranges = overGroups<Range>(
        X, window, threads, poll, [](const T* x, const Rows& rows) { return rangeOf(x, rows); },
        [](Range& total, const Range& later) {
            total.minimum = std::min(total.minimum, later.minimum);
            total.maximum = std::max(total.maximum, later.maximum);
            total.sawNA = total.sawNA || later.sawNA;
            total.sawNaN = total.sawNaN || later.sawNaN;
        });
    ColumnRanges result;
    const std::size_t p = ranges.size();
    result.minima.resize(p), result.maxima.resize(p), result.missing.resize(p), result.empty.resize(p);
    for (std::size_t k = 0; k < p; ++k) {
        const Range& range = ranges[k];
        result.minima[k] = range.minimum;
        result.maxima[k] = range.maximum;
        result.missing[k] = naRm ? 0 : range.sawNA ? 1 : range.sawNaN ? 2 : 0;
        result.empty[k] = !result.missing[k] && range.minimum > range.maximum;
        if (result.missing[k] == 1) result.minima[k] = result.maxima[k] = NA_REAL;
        if (result.missing[k] == 2) result.minima[k] = result.maxima[k] = R_NaN;
    }
    return result;
}

template <typename T>
std::vector<double> columnVariances(const ConstMatrixView<T>& X, const ColumnWindow& window, bool naRm,
                                    int threads, const Poll& poll) {
    const std::vector<Moments> moments = overGroups<Moments>(
        X, window, threads, poll, [naRm](const T* x, const Rows& rows) { return momentsOf(x, rows, naRm); },
        followMoments);
    std::vector<double> variances(moments.size());
    for (std::size_t k = 0; k < moments.size(); ++k) {
        const Moments& m = moments[k];
        // An infinity leaves m2 NaN, which std::max(0, NaN) would have made 0;
        // matrixStats and var() give NaN.
        variances[k] = m.missing || m.count < 2 ? NA_REAL
                       : std::isnan(m.m2)       ? R_NaN
                                                : static_cast<double>(std::max<long double>(0, m.m2) / (m.count - 1));
    }
    return variances;
}

template <typename T>
std::vector<char> columnAnyMissing(const ConstMatrixView<T>& X, const ColumnWindow& window, int threads,
                                   const Poll& poll) {
    const std::vector<char> flags = overGroups<char>(
        X, window, threads, poll,
        [](const T* x, const Rows& rows) -> char {
            for (Eigen::Index i = rows.first; i < rows.end; ++i)
                if (rows.weight(i) != 0 && std::isnan(asBaseDouble(x[i]))) return 1;
            return 0;
        },
        [](char& total, char later) { total = total || later; });
    return flags;
}

template <typename T>
std::vector<std::int64_t> columnCounts(const ConstMatrixView<T>& X, const ColumnWindow& window, double value,
                                       bool naRm, int threads, const Poll& poll) {
    const std::vector<Count> counts = overGroups<Count>(
        X, window, threads, poll,
        [value, naRm](const T* x, const Rows& rows) { return countOf(x, rows, value, naRm); },
        [](Count& total, const Count& later) {
            total.count += later.count;
            total.missing = total.missing || later.missing;
        });
    std::vector<std::int64_t> result(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) result[k] = counts[k].missing ? -1 : counts[k].count;
    return result;
}

#define KESTROVA_COLUMN_STATISTICS(T)                                                                          \
    template ColumnRanges columnRanges<T>(const ConstMatrixView<T>&, const ColumnWindow&, bool, int,           \
                                          const Poll&);                                                        \
    template std::vector<double> columnVariances<T>(const ConstMatrixView<T>&, const ColumnWindow&, bool, int, \
                                                    const Poll&);                                              \
    template std::vector<char> columnAnyMissing<T>(const ConstMatrixView<T>&, const ColumnWindow&, int,        \
                                                   const Poll&);                                               \
    template std::vector<std::int64_t> columnCounts<T>(const ConstMatrixView<T>&, const ColumnWindow&, double, \
                                                       bool, int, const Poll&);

KESTROVA_COLUMN_STATISTICS(signed char)
KESTROVA_COLUMN_STATISTICS(short)
KESTROVA_COLUMN_STATISTICS(int)
KESTROVA_COLUMN_STATISTICS(float)
KESTROVA_COLUMN_STATISTICS(double)

}  // namespace Kestrova
