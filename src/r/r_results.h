// Results of the element types as new R vectors and matrices. Values have
// been computed in the element type and are converted last, each type to its
// R type: char to a character vector of one-byte strings (the byte 0 gives
// ""), short and int to integer (sign-extended), float and double to double
// (float widened exactly). The caller holds no other unprotected R object
// while these allocate.
#ifndef KESTROVA_R_RESULTS_H
#define KESTROVA_R_RESULTS_H

#include "../engine/element_arithmetic.h"

namespace Kestrova {

// A new R vector holding values[0], ..., values[count - 1].
template <typename T>
SEXP toR(const T* values, R_xlen_t count);

template <typename T>
SEXP toR(const Vector<T>& values) {
    return toR(values.data(), values.size());
}

// A new p x p R matrix: the entries in column-major order, with dim (p, p).
template <typename T>
SEXP toR(const Matrix<T>& square);

// `result`, a new R vector of rows * cols entries, with dim (rows, cols)
// set; it is protected while the dim is made. Both counts must fit an int.
SEXP withDim(SEXP result, R_xlen_t rows, R_xlen_t cols);

// A new R vector of `count` NAs of the R type that T converts to.
template <typename T>
SEXP missingValues(R_xlen_t count);

}  // namespace Kestrova

#endif
