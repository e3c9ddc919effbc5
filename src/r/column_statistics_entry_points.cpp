// The .Call entry points behind colRanges, colVars, colSds, colAnyNAs,
// colCounts and summary() for big.matrix. The R methods turn rows and cols
// into a window (1-based columns, the first row and the number of rows of
// the range the rows lie in, and how often each row of it is taken) and
// name the results; what is checked here keeps a direct call in bounds.
#include <Kestrova/big_matrix_handle.h>

#include "arguments.h"
#include "design_arguments.h"
#include "../data/element_type.h"
#include "interrupt.h"
#include <Kestrova/entry_frame.h>
#include "../reductions/column_statistics.h"

#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

namespace Kestrova {

namespace {

// Doubles are accepted because a row number may exceed R's integers. The type is tested first,
// since Rf_asReal would also convert strings and logicals. An integer NA becomes a NaN there and
// fails the test for a finite number; 3 passes, 2.5 and -1 do not.
Eigen::Index asIndex(SEXP value, const char* name) {
    if (TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP) throw Rcpp::exception((std::string(name) + " must be a number").c_str());
    if (Rf_xlength(value) != 1) throw Rcpp::exception((std::string(name) + " must be a single number").c_str());
    const double number = Rf_asReal(value);
    if (!std::isfinite(number) || number < 0 || number != std::floor(number))
        throw Rcpp::exception((std::string(name) + " must be a whole number of at least 0").c_str());
    return Eigen::Index(number);
}

// Turns R's 1-based window into 0-based offsets and checks it against the matrix before a pass
// reads anything.
ColumnWindow windowOf(const BigMatrixHandle& bm, SEXP columns, SEXP first, SEXP rows, SEXP times) {
    ColumnWindow window;
    if (TYPEOF(columns) != INTSXP) throw Rcpp::exception("columns must be an integer vector");
    const int* picked = INTEGER(columns);
    for (R_xlen_t k = 0; k < Rf_xlength(columns); ++k) {
        // Order and repeats are kept: columns 2, 2, 1 become 1, 1, 0 and give three results.
        if (picked[k] == NA_INTEGER || picked[k] < 1 || picked[k] > bm.ncol())
            throw Rcpp::exception("columns must be columns of the big.matrix");
        window.columns.push_back(picked[k] - 1);
    }
    const Eigen::Index start = asIndex(first, "first");
    window.rows = asIndex(rows, "rows");
    // An empty range needs no valid start: with rows = 0 the window begins at 0 whatever first
    // says. With first = 3 and rows = 4 it begins at 2 and the matrix needs at least 6 rows.
    if (start < 1 && window.rows > 0) throw Rcpp::exception("first must be a row of the big.matrix");
    window.first = window.rows > 0 ? start - 1 : 0;
    if (window.first + window.rows > bm.nrow()) throw Rcpp::exception("the rows must be rows of the big.matrix");
    if (times != R_NilValue) {
        // The i-th count belongs to the i-th row of the range, not of the matrix, so the length
        // must equal window.rows.
        if (TYPEOF(times) != INTSXP || Rf_xlength(times) != window.rows)
            throw Rcpp::exception("times must be an integer vector with one value per row");
        const int* t = INTEGER(times);
        for (Eigen::Index i = 0; i < window.rows; ++i)
            if (t[i] == NA_INTEGER || t[i] < 0) throw Rcpp::exception("times must be counts of at least 0");
        // Points into R's vector without a copy, so the window must not outlive the .Call that
        // holds times.
        window.times = t;
    }
    return window;
}

// Opens the matrix, checks the window and calls work with a view of the actual element type. work
// must finish its reading before it returns, because the handle lives only as long as this call.
// The element tag is passed on for results whose R type depends on it.
template <typename Work>
SEXP onWindow(SEXP x, SEXP columns, SEXP first, SEXP rows, SEXP times, Work&& work) {
    const BigMatrixHandle bm(x);
    const ColumnWindow window = windowOf(bm, columns, first, rows, times);
    return withElementType(bm.elementType(), [&](auto element) -> SEXP {
        using T = typename decltype(element)::type;
        return work(bm.view<T>(), window, element);
    });
}

// A p x 2 matrix of minima and maxima: integers for the integer types, as
// matrixStats gives them for x[,], unless a column was left empty, whose
// (Inf, -Inf) makes the whole matrix double.
template <typename T>
SEXP rangesToR(const ColumnRanges& ranges) {
    const R_xlen_t p = R_xlen_t(ranges.minima.size());
    bool anyEmpty = false;
    // One empty column is enough to turn the whole matrix double, as R's integers have no
    // infinity.
    for (char empty : ranges.empty) anyEmpty = anyEmpty || empty;
    if (std::is_integral_v<T> && !anyEmpty) {
        Rcpp::IntegerMatrix result(p, 2);
        for (R_xlen_t k = 0; k < p; ++k) {
            // The missing flag is tested before the conversion, because a NaN has no int value.
            result(k, 0) = ranges.missing[k] ? NA_INTEGER : int(ranges.minima[k]);
            result(k, 1) = ranges.missing[k] ? NA_INTEGER : int(ranges.maxima[k]);
        }
        return result;
    }
    // The values are copied as they stand, without a look at ranges.missing.
    Rcpp::NumericMatrix result(p, 2);
    for (R_xlen_t k = 0; k < p; ++k) {
        result(k, 0) = ranges.minima[k];
        result(k, 1) = ranges.maxima[k];
    }
    return result;
}

// Counts as integers while they fit, as matrixStats gives them; a count of
// more than 2^31 - 1 rows makes the result double.
SEXP countsToR(const std::vector<std::int64_t>& counts) {
    // A negative count marks a missing result. It is below INT_MAX, so it does not force doubles,
    // and becomes the NA of whichever type is chosen. A single count of 2147483648 makes the whole
    // vector double.
    bool fits = true;
    for (std::int64_t count : counts) fits = fits && count <= INT_MAX;
    if (fits) {
        Rcpp::IntegerVector result(counts.size());
        for (std::size_t k = 0; k < counts.size(); ++k) result[k] = counts[k] < 0 ? NA_INTEGER : int(counts[k]);
        return result;
    }
    Rcpp::NumericVector result(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) result[k] = counts[k] < 0 ? NA_REAL : double(counts[k]);
    return result;
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

extern "C" SEXP colranges_big(SEXP x, SEXP columns, SEXP first, SEXP rows, SEXP times, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        // Flags and thread count are read before onWindow, so a bad one is refused before the
        // matrix is opened.
        const bool naRm = asFlagArgument(na_rm, "na_rm");
        const int count = threadCount(threads);
        return onWindow(x, columns, first, rows, times, [&](const auto& X, const ColumnWindow& window, auto element) {
            using T = typename decltype(element)::type;
            // T decides between an integer and a double matrix; the other entry points leave the
            // element tag unnamed because their result does not depend on it.
            return rangesToR<T>(columnRanges(X, window, naRm, count, interruptPoll()));
        });
    });
}

extern "C" SEXP colvars_big(SEXP x, SEXP columns, SEXP first, SEXP rows, SEXP times, SEXP na_rm, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const bool naRm = asFlagArgument(na_rm, "na_rm");
        const int count = threadCount(threads);
        // The return type is spelled out because the body yields an Rcpp object or a wrapped
        // value, while onWindow has to return a SEXP.
        return onWindow(x, columns, first, rows, times, [&](const auto& X, const ColumnWindow& window, auto) -> SEXP {
            return Rcpp::wrap(columnVariances(X, window, naRm, count, interruptPoll()));
        });
    });
}

extern "C" SEXP colanynas_big(SEXP x, SEXP columns, SEXP first, SEXP rows, SEXP times, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const int count = threadCount(threads);
        return onWindow(x, columns, first, rows, times, [&](const auto& X, const ColumnWindow& window, auto) -> SEXP {
            const std::vector<char> flags = columnAnyMissing(X, window, count, interruptPoll());
            Rcpp::LogicalVector result(flags.size());
            // The flags are chars and R's logicals are ints, so each is compared with 0 to give
            // plain TRUE or FALSE.
            for (std::size_t k = 0; k < flags.size(); ++k) result[k] = flags[k] != 0;
            return result;
        });
    });
}

extern "C" SEXP colcounts_big(SEXP x, SEXP columns, SEXP first, SEXP rows, SEXP times, SEXP value, SEXP na_rm,
                              SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const bool naRm = asFlagArgument(na_rm, "na_rm");
        const int count = threadCount(threads);
        // The value is taken as a double whatever the element type of the matrix, and is not
        // coerced: 1 passes, 1L is refused.
        if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1) throw Rcpp::exception("value must be one double");
        const double target = REAL(value)[0];
        return onWindow(x, columns, first, rows, times, [&](const auto& X, const ColumnWindow& window, auto) -> SEXP {
            // The counts arrive as 64-bit integers, and countsToR picks the R type once all of
            // them are known.
            return countsToR(columnCounts(X, window, target, naRm, count, interruptPoll()));
        });
    });
}
