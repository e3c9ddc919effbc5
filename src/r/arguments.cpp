/*
 * Checks the type and length of .Call arguments and hands them on as C++ values, vectors or views.
 * Scalars and double vectors may be coerced by R, whereas mapped vectors must already have the
 * right type, since a view owns no memory and could not keep a coerced copy alive.
 */
#include "arguments.h"

#include <stdexcept>

namespace Kestrova {

namespace {

bool isNumericType(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return true;
    default:
        return false;
    }
}

void requireNumericType(SEXP x) {
    if (!isNumericType(x)) throw Rcpp::not_compatible("not compatible with requested type");
}

template <typename T> struct RType;
template <> struct RType<int> { static const int value = INTSXP; };
template <> struct RType<double> { static const int value = REALSXP; };

template <typename T> const T* elements(SEXP x);
template <> const int* elements<int>(SEXP x) { return INTEGER(x); }
template <> const double* elements<double>(SEXP x) { return REAL(x); }

}  // namespace

int asInt(SEXP x) {
    if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
    requireNumericType(x);
    if (TYPEOF(x) == INTSXP) return INTEGER(x)[0];
    // The coerced value is a new R object, shielded from the garbage collector until it has been
    // read.
    Rcpp::Shield<SEXP> coerced(Rf_coerceVector(x, INTSXP));
    return INTEGER(coerced)[0];
}

Rcpp::NumericVector asNumeric(SEXP x) {
    requireNumericType(x);
    if (TYPEOF(x) == REALSXP) return Rcpp::NumericVector(x);
    Rcpp::Shield<SEXP> coerced(Rf_coerceVector(x, REALSXP));
    return Rcpp::NumericVector(static_cast<SEXP>(coerced));
}

template <typename T>
Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>> mappedVector(SEXP x) {
    // Two failures, two messages: a character vector is not compatible at all, an integer vector
    // asked for as double has the wrong type.
    if (TYPEOF(x) != RType<T>::value) {
        requireNumericType(x);
        throw std::invalid_argument("Wrong R type for mapped vector");
    }
    return Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>>(elements<T>(x), Rf_xlength(x));
}

// The template's body is visible in this source alone, so each element type used elsewhere needs
// an instantiation here.
template Eigen::Map<const Eigen::VectorXi> mappedVector<int>(SEXP);
template Eigen::Map<const Eigen::VectorXd> mappedVector<double>(SEXP);

std::string singleString(SEXP value, const char* name) {
    if (TYPEOF(value) != STRSXP || Rf_xlength(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
        throw Rcpp::exception((std::string(name) + " must be a single string").c_str());
    return CHAR(STRING_ELT(value, 0));
}

}  // namespace Kestrova
