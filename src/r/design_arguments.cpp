/*
 * Turns the R arguments of a pass into a Design that points into existing memory instead of
 * copying it. designOf takes the element type, row count, first element and stride from the
 * big.matrix, then checks each argument against that shape, and productDesign builds on it for a
 * product with b. The row vectors are borrowed from R, so the caller must keep them protected for
 * as long as the Design is used. An argument that does not fit ends in an Rcpp::exception.
 */
#include "design_arguments.h"

#include "arguments.h"

#include <cmath>
#include <cstring>
#include <string>

namespace Kestrova {

namespace {

const void* firstElementOf(const BigMatrixHandle& bm) {
    switch (bm.elementType()) {
    case CHAR_TYPE:
        return bm.view<signed char>().data();
    case SHORT_TYPE:
        return bm.view<short>().data();
    case INT_TYPE:
        return bm.view<int>().data();
    case FLOAT_TYPE:
        return bm.view<float>().data();
    case DOUBLE_TYPE:
        return bm.view<double>().data();
    default:
        throw Rcpp::exception("Undefined type for provided big.matrix");
    }
}

// The default here is double, without a throw: designOf calls firstElementOf first, which has
// already refused an unknown type. Keep that order, and add a new type to both switches.
index_type strideOf(const BigMatrixHandle& bm) {
    switch (bm.elementType()) {
    case CHAR_TYPE:
        return bm.view<signed char>().outerStride();
    case SHORT_TYPE:
        return bm.view<short>().outerStride();
    case INT_TYPE:
        return bm.view<int>().outerStride();
    case FLOAT_TYPE:
        return bm.view<float>().outerStride();
    default:
        return bm.view<double>().outerStride();
    }
}

}  // namespace

// Type and length are checked, the values are not, so NA and NaN pass through. An integer vector
// is refused, not converted, because the result points straight into x.
const double* rowVector(SEXP x, RowIndex rows, const char* name) {
    if (Rf_isNull(x)) return nullptr;
    if (TYPEOF(x) != REALSXP || RowIndex(Rf_xlength(x)) != rows)
        throw Rcpp::exception((std::string(name) + " must be NULL or a double vector with one value per row").c_str());
    return REAL(x);
}

const int* rowLogicals(SEXP x, RowIndex rows, const char* name) {
    if (Rf_isNull(x)) return nullptr;
    // NA entries are let through, as the int NA_LOGICAL, so a reader of the mask can meet three
    // values.
    if (TYPEOF(x) != LGLSXP || RowIndex(Rf_xlength(x)) != rows)
        throw Rcpp::exception((std::string(name) + " must be NULL or a logical vector with one value per row").c_str());
    return LOGICAL(x);
}

const double* requiredRowVector(SEXP x, RowIndex rows, const char* name) {
    if (TYPEOF(x) != REALSXP || RowIndex(Rf_xlength(x)) != rows)
        throw Rcpp::exception((std::string(name) + " must be a double vector with one value per row").c_str());
    return REAL(x);
}

Design productDesign(const BigMatrixHandle& bm, SEXP columns, SEXP intercept, SEXP b) {
    // The fields are filled by position and all are SEXP, so the compiler would not notice a
    // changed order in DesignArguments.
    Design design = designOf(bm, {columns, intercept, R_NilValue, R_NilValue, R_NilValue, R_NilValue, R_NilValue,
                                  R_NilValue});
    if (TYPEOF(b) != REALSXP || RowIndex(Rf_xlength(b)) != design.width())
        throw Rcpp::exception("b must be a double vector with one value per column of the product");
    return design;
}

std::pair<RowIndex, RowIndex> rowRange(SEXP rows, RowIndex n) {
    if (Rf_isNull(rows)) return {0, n};
    if (TYPEOF(rows) != REALSXP || Rf_xlength(rows) != 2)
        throw Rcpp::exception("rows must be NULL or a double vector c(first, end)");
    const double first = REAL(rows)[0], end = REAL(rows)[1];
    // Written as a negated conjunction so that NA and NaN, which fail every comparison, are
    // refused too. With n = 10, c(0, 10) is all rows, c(3, 3) an empty range, and c(0, 2.5) is
    // refused.
    if (!(first >= 0 && end >= first && end <= double(n) && first == std::floor(first) && end == std::floor(end)))
        throw Rcpp::exception("rows must give 0 <= first <= end <= the row count");
    return {RowIndex(first), RowIndex(end)};
}

bool asFlagArgument(SEXP value, const char* name) {
    // NA_LOGICAL is a nonzero int and would read as TRUE below if not refused here.
    if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
        throw Rcpp::exception((std::string(name) + " must be TRUE or FALSE").c_str());
    return LOGICAL(value)[0] != 0;
}

int threadCount(SEXP threads) {
    const int count = asInt(threads);
    if (count == NA_INTEGER || count < 1) throw Rcpp::exception("threads must be a whole number of at least 1");
    return count;
}

Design designOf(const BigMatrixHandle& bm, const DesignArguments& args) {
    Design d;
    d.elementType = bm.elementType();
    d.rows = bm.nrow();
    const index_type p = bm.ncol();
    d.data = firstElementOf(bm);
    d.stride = strideOf(bm);

    if (!Rf_isNull(args.columns)) {
        if (TYPEOF(args.columns) != INTSXP) throw Rcpp::exception("columns must be an integer vector");
        const int* c = INTEGER(args.columns);
        for (R_xlen_t i = 0; i < Rf_xlength(args.columns); ++i) {
            // Order and repeats are kept: c(3, 1, 3) is stored as 2, 0, 2.
            if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > p)
                throw Rcpp::exception("columns must be column numbers of the big.matrix");
            d.columns.push_back(RowIndex(c[i]) - 1);
        }
    }
    d.intercept = asFlagArgument(args.intercept, "intercept");
    if (!Rf_isNull(args.responseColumn)) {
        const int y = asInt(args.responseColumn);
        if (y == NA_INTEGER || y < 0 || y > p)
            throw Rcpp::exception("response_column must be 0 or a column number of the big.matrix");
        // 0 becomes -1, which the test for two responses below takes as no column.
        d.responseColumn = RowIndex(y) - 1;
    }
    d.response = rowVector(args.response, d.rows, "response");
    if (d.response && d.responseColumn >= 0)
        throw Rcpp::exception("give the response as a column or as a vector, not both");
    d.offset = rowVector(args.offset, d.rows, "offset");
    d.weights = rowVector(args.weights, d.rows, "weights");
    d.mask = rowLogicals(args.mask, d.rows, "mask");
    // NULL is settled before asFlagArgument, which would refuse it, as it does for intercept.
    d.dropIncomplete = !Rf_isNull(args.dropIncomplete) && asFlagArgument(args.dropIncomplete, "drop_incomplete");
    return d;
}

}  // namespace Kestrova
