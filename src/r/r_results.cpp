/*
 * Copies finished C++ values into newly allocated R objects. One compile-time mapping from element
 * type to R type decides both what is allocated and which branch fills it, so the value and NA
 * conversions agree. Matrices are built as plain vectors first and then given a dim attribute.
 * Results are returned unprotected, so a caller must protect one before its next R allocation. The
 * two width checks throw before an oversized square result is attempted.
 */
#include "r_results.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace Kestrova {

namespace {

template <typename T>
constexpr SEXPTYPE rTypeOf() {
    // Tested before the integral case because signed char is integral too and would otherwise map
    // to INTSXP.
    if constexpr (std::is_same_v<T, signed char>)
        return STRSXP;
    else if constexpr (std::is_integral_v<T>)
        return INTSXP;
    else
        return REALSXP;
}

}  // namespace

template <typename T>
SEXP toR(const T* values, R_xlen_t count) {
    // Protected because the character branch allocates again: Rf_mkChar may trigger a collection
    // on each pass of its loop.
    SEXP result = PROTECT(Rf_allocVector(rTypeOf<T>(), count));
    if constexpr (std::is_same_v<T, signed char>) {
        for (R_xlen_t i = 0; i < count; ++i) {
            const char text[2] = {static_cast<char>(values[i]), '\0'};
            SET_STRING_ELT(result, i, Rf_mkChar(text));
        }
    } else if constexpr (std::is_integral_v<T>) {
        std::copy(values, values + count, INTEGER(result));
    } else {
        std::copy(values, values + count, REAL(result));
    }
    UNPROTECT(1);
    return result;
}

SEXP withDim(SEXP result, R_xlen_t rows, R_xlen_t cols) {
    PROTECT(result);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(cols);
    Rf_setAttrib(result, R_DimSymbol, dim);
    UNPROTECT(2);
    return result;
}

template <typename T>
SEXP toR(const Matrix<T>& square) {
    // The inner vector arrives unprotected, and withDim protects it before allocating the dim.
    return withDim(toR(square.data(), square.size()), square.rows(), square.cols());
}

template <typename T>
SEXP missingValues(R_xlen_t count) {
    SEXP result = PROTECT(Rf_allocVector(rTypeOf<T>(), count));
    if constexpr (std::is_same_v<T, signed char>) {
        for (R_xlen_t i = 0; i < count; ++i) SET_STRING_ELT(result, i, NA_STRING);
    } else if constexpr (std::is_integral_v<T>) {
        std::fill_n(INTEGER(result), count, NA_INTEGER);
    } else {
        std::fill_n(REAL(result), count, NA_REAL);
    }
    UNPROTECT(1);
    return result;
}

// The template bodies are visible only here, so an element type without a line below would fail to
// link.
#define KESTROVA_R_RESULTS(T)                            \
    template SEXP toR<T>(const T*, R_xlen_t);            \
    template SEXP toR<T>(const Matrix<T>&);              \
    template SEXP missingValues<T>(R_xlen_t);

KESTROVA_R_RESULTS(signed char)
KESTROVA_R_RESULTS(short)
KESTROVA_R_RESULTS(int)
KESTROVA_R_RESULTS(float)
KESTROVA_R_RESULTS(double)

SEXP doubles(const std::vector<double>& values) {
    // Needs no PROTECT, as nothing allocates between here and the return.
    SEXP out = Rf_allocVector(REALSXP, R_xlen_t(values.size()));
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!values.empty()) std::memcpy(REAL(out), values.data(), values.size() * sizeof(double));
    return out;
}

void checkAccumulatedWidth(RowIndex width) {
    // 46340 * 46340 = 2147395600 fits an int, while 46341 * 46341 = 2147488281 does not.
    if (width > maxSquareColumns)
        throw Rcpp::exception(
            ("at most " + std::to_string(maxSquareColumns) + " columns can be accumulated").c_str());
}

void checkCrossProductColumns(RowIndex columns, const char* what) {
    if (columns > maxSquareColumns)
        throw Rcpp::exception((std::string(what) + " supports at most " + std::to_string(maxSquareColumns) +
                               " columns: the p x p result would have more than 2147483647 entries")
                                  .c_str());
}

Rcpp::List gramToR(const GramAccumulator& gram) {
    const RowIndex q = gram.width();
    // Shielded because the sums, and then the list itself, allocate while the matrix is still
    // needed.
    Rcpp::Shield<SEXP> matrix(withDim(doubles(gram.symmetric()), q, q));
    Rcpp::Shield<SEXP> sums(doubles(gram.sums()));
    return Rcpp::List::create(Rcpp::Named("gram") = static_cast<SEXP>(matrix),
                              Rcpp::Named("sums") = static_cast<SEXP>(sums),
                              Rcpp::Named("count") = gram.count(),
                              Rcpp::Named("weight.sum") = gram.weightSum());
}

}  // namespace Kestrova
