#include "missing_aware_reductions.h"

#include "../data/base_r_values.h"
#include "../engine/group_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Kestrova {

namespace {

// The total of a column over a range of rows. Ranges are totalled apart
// and combined in row order, so that what base R's single long double sum
// in row order reports can be told from the ranges alone: a kept NA or NaN
// gives the first one met, counting the NaN that the sum itself becomes
// once it has met both +Inf and -Inf (a long double sum of doubles cannot
// overflow, so that is the only way it can become NaN).
struct Total {
    long double sum = 0;
    Eigen::Index count = 0;  // values taken into the sum
    // Rows, counted from the column's start, of the first NA or NaN value
    // and of the first +Inf and -Inf; -1 for none. Only looked for when
    // missing values are kept.
    Eigen::Index missingRow = -1, positiveRow = -1, negativeRow = -1;
    double missingValue = 0;

    void follow(const Total& later) {
        sum += later.sum;
        count += later.count;
        if (missingRow < 0) missingRow = later.missingRow, missingValue = later.missingValue;
        if (positiveRow < 0) positiveRow = later.positiveRow;
        if (negativeRow < 0) negativeRow = later.negativeRow;
    }

    // NA, NaN or the sum.
    bool missing() const { return missingRow >= 0 || (positiveRow >= 0 && negativeRow >= 0); }
    double reported() const {
        const Eigen::Index nanSum = positiveRow >= 0 && negativeRow >= 0 ? std::max(positiveRow, negativeRow) : -1;
        if (missingRow >= 0 && (nanSum < 0 || missingRow < nanSum)) return missingValue;
        return R_NaN;
    }
};

// The marker is counted and replaced by 0 instead of branched on, so that
// the loop has no branch in it and the compiler can vectorise it. A range is
// far shorter than the 2^32 rows of values below 2^31 whose sum could
// overflow 64 bits, and the sum is exact.
template <typename T>
Total integerTotal(const T* x, Eigen::Index first, Eigen::Index last, bool naRm) {
    const T marker = missingMarker<T>();
    Total total;
    Eigen::Index missing = 0, firstMissing = -1;
    std::int64_t partial = 0;
    for (Eigen::Index i = first; i < last; ++i) {
        const bool absent = x[i] == marker;
        missing += absent;
        partial += absent ? 0 : x[i];
    }
    if (missing > 0 && !naRm)
        for (Eigen::Index i = first; i < last && firstMissing < 0; ++i)
            if (x[i] == marker) firstMissing = i;
    total.sum = partial;
    total.count = (last - first) - missing;
    total.missingRow = firstMissing;
    total.missingValue = NA_REAL;
    return total;
}

// Four running sums keep the additions from waiting on one another. A range
// whose sum is finite held only finite values; only another range is
// looked at value by value, for where its NA, NaN and infinities stand.
template <typename T>
Total floatingTotal(const T* x, Eigen::Index first, Eigen::Index last, bool naRm) {
    Total total;
    long double s[4] = {0, 0, 0, 0};
    Eigen::Index i = first;
    if (!naRm) {
        for (; i + 4 <= last; i += 4)
            for (int l = 0; l < 4; ++l) s[l] += asBaseDouble(x[i + l]);
        for (; i < last; ++i) s[0] += asBaseDouble(x[i]);
        total.sum = (s[0] + s[1]) + (s[2] + s[3]);
        total.count = last - first;
        if (std::isfinite(total.sum)) return total;
        for (i = first; i < last; ++i) {
            const double value = asBaseDouble(x[i]);
            if (std::isnan(value)) {
                if (total.missingRow < 0) total.missingRow = i, total.missingValue = value;
            } else if (value == std::numeric_limits<double>::infinity()) {
                if (total.positiveRow < 0) total.positiveRow = i;
            } else if (value == -std::numeric_limits<double>::infinity()) {
                if (total.negativeRow < 0) total.negativeRow = i;
            }
        }
        return total;
    }
    Eigen::Index kept = 0;
    for (; i < last; ++i) {
        const double value = asBaseDouble(x[i]);
        const bool present = !std::isnan(value);
        kept += present;
        s[i & 3] += present ? value : 0.0;
    }
    total.sum = (s[0] + s[1]) + (s[2] + s[3]);
    total.count = kept;
    return total;
}

// The totals of every column of X, over the engine's row split: one group
// of rows per thread at a time, combined in row order.
template <typename T>
std::vector<Total> columnTotals(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    const Eigen::Index p = X.cols();
    const RowTiles tiles(X.rows(), 1);
    const PassSlots plan = slotsFor(tiles, threads);
    const int slots = plan.count;
    std::vector<std::vector<Total>> partials(slots, std::vector<Total>(p));
    std::vector<Total> totals(p);
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            for (Eigen::Index j = 0; j < p; ++j) {
                const T* column = X.col(j).data();
                if constexpr (std::is_integral_v<T>)
                    partials[slot][j] = integerTotal(column, tiles.groupFirst(g), tiles.groupEnd(g), naRm);
                else
                    partials[slot][j] = floatingTotal(column, tiles.groupFirst(g), tiles.groupEnd(g), naRm);
            }
        },
        [&](RowIndex, int slot) {
            for (Eigen::Index j = 0; j < p; ++j) totals[j].follow(partials[slot][j]);
        });
    return totals;
}

}  // namespace

template <typename T>
Eigen::VectorXd missingAwareSums(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    const std::vector<Total> totals = columnTotals(X, naRm, threads, poll);
    Eigen::VectorXd sums(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const Total& total = totals[j];
        sums(j) = !naRm && total.missing() ? total.reported() : static_cast<double>(total.sum);
    }
    return sums;
}

template <typename T>
Eigen::VectorXd missingAwareMeans(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    const std::vector<Total> totals = columnTotals(X, naRm, threads, poll);
    Eigen::VectorXd means(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const Total& total = totals[j];
        // The quotient is formed in long double and rounded once, as base R
        // forms it.
        if (!naRm && total.missing())
            means(j) = total.reported();
        else if (total.count == 0)
            means(j) = R_NaN;
        else
            means(j) = static_cast<double>(total.sum / static_cast<long double>(total.count));
    }
    return means;
}

template <typename T>
ColumnExtremes missingAwareMinima(const ConstMatrixView<T>& X, bool naRm) {
    return extremes::columnExtremes<extremes::Reading::BASE_R, std::less<>>(X, naRm);
}

template <typename T>
ColumnExtremes missingAwareMaxima(const ConstMatrixView<T>& X, bool naRm) {
    return extremes::columnExtremes<extremes::Reading::BASE_R, std::greater<>>(X, naRm);
}

#define KESTROVA_MISSING_AWARE_REDUCTIONS(T)                                         \
    template Eigen::VectorXd missingAwareSums<T>(const ConstMatrixView<T>&, bool, int, const Poll&);  \
    template Eigen::VectorXd missingAwareMeans<T>(const ConstMatrixView<T>&, bool, int, const Poll&); \
    template ColumnExtremes missingAwareMinima<T>(const ConstMatrixView<T>&, bool);  \
    template ColumnExtremes missingAwareMaxima<T>(const ConstMatrixView<T>&, bool);

KESTROVA_MISSING_AWARE_REDUCTIONS(signed char)
KESTROVA_MISSING_AWARE_REDUCTIONS(short)
KESTROVA_MISSING_AWARE_REDUCTIONS(int)
KESTROVA_MISSING_AWARE_REDUCTIONS(float)
KESTROVA_MISSING_AWARE_REDUCTIONS(double)

}  // namespace Kestrova
