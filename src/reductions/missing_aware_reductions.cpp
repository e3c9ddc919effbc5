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

// A sum kept as an unevaluated pair hi + lo of doubles (double-double):
// Knuth's two-sum gives each addition's rounding error exactly, and the
// errors are summed apart, so that a column's sum carries about twice the
// digits of a double, more than base R's long double sum, without x87.
struct TwoDouble {
    double hi = 0, lo = 0;

    // hi + lo <- hi + lo + x: the error of hi + x is exact, lo collects it.
    void add(double x) {
        const double t = hi + x, z = t - hi;
        lo += (hi - (t - z)) + (x - z);
        hi = t;
    }
    void add(const TwoDouble& other) {
        add(other.hi);
        lo += other.lo;
    }
    double value() const { return hi + lo; }
};

// The total of a column over a range of rows. Ranges are totalled apart
// and combined in row order, so that what base R's single long double sum
// in row order reports can be told from the ranges alone: a kept NA or NaN
// gives the first one met, counting the NaN that the sum itself becomes
// once it has met both +Inf and -Inf.
struct Total {
    TwoDouble sum;
    Eigen::Index count = 0;  // values taken into the sum
    // Rows, counted from the column's start, of the first NA or NaN value
    // and of the first +Inf and -Inf; -1 for none. Only looked for when
    // missing values are kept.
    Eigen::Index missingRow = -1, positiveRow = -1, negativeRow = -1;
    double missingValue = 0;
    // A range whose double sum is not finite: an infinity, a NaN, or an
    // overflow that base R's long double would not have met. Its column is
    // summed again in long double (see longDoubleSum()).
    bool nonFinite = false;

    void follow(const Total& later) {
        sum.add(later.sum);
        count += later.count;
        nonFinite = nonFinite || later.nonFinite;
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
// overflow 64 bits, and the sum is exact; so is its split into hi + lo.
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
    total.sum.hi = static_cast<double>(partial);
    total.sum.lo = static_cast<double>(partial - static_cast<std::int64_t>(total.sum.hi));
    total.count = (last - first) - missing;
    total.missingRow = firstMissing;
    total.missingValue = NA_REAL;
    return total;
}

// Four double-double sums side by side keep the additions from waiting on
// one another; they are combined in a fixed order. A range whose sum is
// finite held only finite values; only another range is looked at value by
// value, for where its NA, NaN and infinities stand.
template <typename T>
Total floatingTotal(const T* x, Eigen::Index first, Eigen::Index last, bool naRm) {
    Total total;
    double hi[4] = {0, 0, 0, 0}, lo[4] = {0, 0, 0, 0};
    Eigen::Index i = first, kept = 0;
    const auto step = [&](int l, double v) {
        const double t = hi[l] + v, z = t - hi[l];
        lo[l] += (hi[l] - (t - z)) + (v - z);
        hi[l] = t;
    };
    if (!naRm) {
        for (; i + 4 <= last; i += 4)
            for (int l = 0; l < 4; ++l) step(l, asBaseDouble(x[i + l]));
        for (; i < last; ++i) step(0, asBaseDouble(x[i]));
        kept = last - first;
    } else {
        // Row i goes to sum i mod 4. Unrolled by four from a row that is a
        // multiple of 4, each sum is a register of its own; indexed by i & 3
        // in one loop they lived in memory, each addition waiting on the
        // store of the last (summary() spent three quarters of its time here).
        const auto take = [&](int l, Eigen::Index row) {
            const double value = asBaseDouble(x[row]);
            const bool present = !std::isnan(value);
            kept += present;
            step(l, present ? value : 0.0);
        };
        for (; i < last && (i & 3); ++i) take(int(i & 3), i);
        for (; i + 4 <= last; i += 4) {
            take(0, i);
            take(1, i + 1);
            take(2, i + 2);
            take(3, i + 3);
        }
        for (; i < last; ++i) take(int(i & 3), i);
    }
    for (int l = 0; l < 4; ++l) total.sum.add(TwoDouble{hi[l], lo[l]});
    total.count = kept;
    if (std::isfinite(total.sum.hi) && std::isfinite(total.sum.lo)) return total;
    total.nonFinite = true;
    if (naRm) return total;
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

// A column whose double sums met an infinity or overflowed, summed as base R
// sums it, in long double in row order (which cannot overflow for doubles),
// on the calling thread: the rare column, and the same on any threads.
template <typename T>
long double longDoubleSum(const T* x, Eigen::Index n, bool naRm) {
    long double s = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double value = asBaseDouble(x[i]);
        if (!(naRm && std::isnan(value))) s += value;
    }
    return s;
}

// The mean of a column of n values from its total: NaN without values, the
// long double sum of base R for a column whose double sums were not finite,
// else the quotient of the double-double sum, corrected by its remainder
// (exact by fma) and the low part: rounded about once.
template <typename T>
double meanOf(const Total& total, const T* column, Eigen::Index n, bool naRm) {
    if (total.count == 0) return R_NaN;
    if (total.nonFinite)
        return static_cast<double>(longDoubleSum(column, n, naRm) / static_cast<long double>(total.count));
    const double count = static_cast<double>(total.count);
    const double q = total.sum.hi / count;
    const double remainder = std::fma(-q, count, total.sum.hi) + total.sum.lo;
    return q + remainder / count;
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
        if (!naRm && total.missing())
            sums(j) = total.reported();
        else if (total.nonFinite)
            sums(j) = static_cast<double>(longDoubleSum(X.col(j).data(), X.rows(), naRm));
        else
            sums(j) = total.sum.value();
    }
    return sums;
}

template <typename T>
Eigen::VectorXd missingAwareMeans(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    const std::vector<Total> totals = columnTotals(X, naRm, threads, poll);
    Eigen::VectorXd means(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const Total& total = totals[j];
        if (!naRm && total.missing()) {
            means(j) = total.reported();
        } else {
            means(j) = meanOf(total, X.col(j).data(), X.rows(), naRm);
        }
    }
    return means;
}

namespace {

// The extremes of every column over the engine's row split: each group's
// extreme per column, folded in row order with the same step as within a
// column, so that ties (0 and -0), NA before NaN and the first NaN come
// out as one sweep in row order gives them, on any number of threads.
template <typename Better, typename T>
ColumnExtremes threadedExtremes(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    using extremes::ColumnExtreme;
    const Eigen::Index p = X.cols();
    const RowTiles tiles(X.rows(), 1);
    const PassSlots plan = slotsFor(tiles, threads);
    std::vector<std::vector<ColumnExtreme<double>>> partials(plan.count, std::vector<ColumnExtreme<double>>(p));
    std::vector<ColumnExtreme<double>> best(p, ColumnExtreme<double>{extremes::identity<Better, double>(), 0});
    const extremes::MissingWins<double, Better> step;
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            const Eigen::Index first = tiles.groupFirst(g), rows = tiles.groupEnd(g) - first;
            for (Eigen::Index j = 0; j < p; ++j) {
                const T* column = X.col(j).data() + first;
                if constexpr (std::is_integral_v<T>)
                    partials[slot][j] = extremes::integerExtreme<Better>(column, rows, naRm);
                else
                    partials[slot][j] = extremes::floatingExtreme<extremes::Reading::BASE_R, Better>(column, rows, naRm);
            }
        },
        [&](RowIndex, int slot) {
            for (Eigen::Index j = 0; j < p; ++j) {
                const ColumnExtreme<double>& later = partials[slot][j];
                best[j].numbers += later.numbers;
                // A group without numbers (all missing and dropped) holds the
                // identity, which changes nothing.
                if (later.numbers > 0 || std::isnan(later.value)) best[j].value = step(best[j].value, later.value);
            }
        });
    ColumnExtremes result;
    result.values.resize(p);
    for (Eigen::Index j = 0; j < p; ++j) {
        double value = best[j].value;
        // Base R reports a NaN that is not NA as its own NaN.
        if (std::isnan(value) && !R_IsNA(value)) value = R_NaN;
        result.values(j) = value;
        result.empty += best[j].numbers == 0 && !std::isnan(value);
    }
    return result;
}

}  // namespace

template <typename T>
ColumnExtremes missingAwareMinima(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    return threadedExtremes<std::less<>>(X, naRm, threads, poll);
}

template <typename T>
ColumnExtremes missingAwareMaxima(const ConstMatrixView<T>& X, bool naRm, int threads, const Poll& poll) {
    return threadedExtremes<std::greater<>>(X, naRm, threads, poll);
}

namespace {

// One group's reading of one column for summary(): the total and both
// extremes, the missing values dropped.
struct SummaryPart {
    Total total;
    extremes::ColumnExtreme<double> minimum{extremes::identity<std::less<>, double>(), 0};
    extremes::ColumnExtreme<double> maximum{extremes::identity<std::greater<>, double>(), 0};
};

// Folds a later group's extreme into the total as threadedExtremes() does.
template <typename Better>
void followExtreme(extremes::ColumnExtreme<double>& best, const extremes::ColumnExtreme<double>& later) {
    best.numbers += later.numbers;
    if (later.numbers > 0) best.value = extremes::MissingWins<double, Better>()(best.value, later.value);
}

}  // namespace

template <typename T>
ColumnSummaries missingAwareSummaries(const ConstMatrixView<T>& X, int threads, const Poll& poll) {
    using extremes::Reading;
    const Eigen::Index p = X.cols();
    const RowTiles tiles(X.rows(), 1);
    const PassSlots plan = slotsFor(tiles, threads);
    std::vector<std::vector<SummaryPart>> partials(plan.count, std::vector<SummaryPart>(p));
    std::vector<SummaryPart> totals(p);
    inGroupOrder(
        tiles, plan, poll,
        [&](RowIndex g, int slot) {
            const Eigen::Index first = tiles.groupFirst(g), end = tiles.groupEnd(g);
            for (Eigen::Index j = 0; j < p; ++j) {
                const T* column = X.col(j).data();
                SummaryPart& part = partials[slot][j];
                // The three sweeps of a group's rows of a column read the
                // cache, not main memory, after the first.
                if constexpr (std::is_integral_v<T>) {
                    part.total = integerTotal(column, first, end, true);
                    part.minimum = extremes::integerExtreme<std::less<>>(column + first, end - first, true);
                    part.maximum = extremes::integerExtreme<std::greater<>>(column + first, end - first, true);
                } else {
                    part.total = floatingTotal(column, first, end, true);
                    part.minimum =
                        extremes::floatingExtreme<Reading::BASE_R, std::less<>>(column + first, end - first, true);
                    part.maximum =
                        extremes::floatingExtreme<Reading::BASE_R, std::greater<>>(column + first, end - first, true);
                }
            }
        },
        [&](RowIndex, int slot) {
            for (Eigen::Index j = 0; j < p; ++j) {
                const SummaryPart& later = partials[slot][j];
                totals[j].total.follow(later.total);
                followExtreme<std::less<>>(totals[j].minimum, later.minimum);
                followExtreme<std::greater<>>(totals[j].maximum, later.maximum);
            }
        });
    ColumnSummaries result;
    result.minima.resize(p), result.maxima.resize(p), result.means.resize(p), result.missing.resize(p);
    for (Eigen::Index j = 0; j < p; ++j) {
        const Total& total = totals[j].total;
        result.minima(j) = totals[j].minimum.value;
        result.maxima(j) = totals[j].maximum.value;
        result.missing(j) = static_cast<double>(X.rows() - total.count);
        result.means(j) = meanOf(total, X.col(j).data(), X.rows(), true);
    }
    return result;
}

#define KESTROVA_MISSING_AWARE_REDUCTIONS(T)                                         \
    template Eigen::VectorXd missingAwareSums<T>(const ConstMatrixView<T>&, bool, int, const Poll&);  \
    template Eigen::VectorXd missingAwareMeans<T>(const ConstMatrixView<T>&, bool, int, const Poll&); \
    template ColumnExtremes missingAwareMinima<T>(const ConstMatrixView<T>&, bool, int, const Poll&); \
    template ColumnExtremes missingAwareMaxima<T>(const ConstMatrixView<T>&, bool, int, const Poll&); \
    template ColumnSummaries missingAwareSummaries<T>(const ConstMatrixView<T>&, int, const Poll&);

KESTROVA_MISSING_AWARE_REDUCTIONS(signed char)
KESTROVA_MISSING_AWARE_REDUCTIONS(short)
KESTROVA_MISSING_AWARE_REDUCTIONS(int)
KESTROVA_MISSING_AWARE_REDUCTIONS(float)
KESTROVA_MISSING_AWARE_REDUCTIONS(double)

}  // namespace Kestrova
