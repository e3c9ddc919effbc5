// Conversions of .Call arguments. Each refuses what it cannot take with the
// message R users of the entry points see, and never copies a vector that
// already has the wanted type.
#ifndef KESTROVA_ARGUMENTS_H
#define KESTROVA_ARGUMENTS_H

#include <Rcpp.h>
#include <Eigen/Core>

#include <string>

namespace Kestrova {

// One integer from a logical, integer, double, complex or raw value of
// length 1, by R's coercion (doubles truncate toward zero; NA and NaN give
// NA_integer_).
int asInt(SEXP x);

// A double vector: the argument itself when it is one, otherwise R's
// coercion of a logical, integer, complex or raw vector.
Rcpp::NumericVector asNumeric(SEXP x);

// One string that is not NA, such as a family's or a link's name; `name`
// is the argument's, for the message.
std::string singleString(SEXP value, const char* name);

// The memory of an R vector that must already be of type `rtype` (INTSXP for
// int, REALSXP for double), viewed in place with R's (possibly long) length.
template <typename T>
Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>> mappedVector(SEXP x);

}  // namespace Kestrova

#endif
