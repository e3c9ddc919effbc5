// Results of the element types as new R vectors and matrices. Values have
// been computed in the element type and are converted last, each type to its
// R type: char to a character vector of one-byte strings (the byte 0 gives
// ""), short and int to integer (sign-extended), float and double to double
// (float widened exactly). The caller holds no other unprotected R object
// while these allocate.
#ifndef KESTROVA_R_RESULTS_H
#define KESTROVA_R_RESULTS_H

#include "../engine/element_arithmetic.h"
#include "../engine/row_tiles.h"

#include <Kestrova/gram_accumulator.h>

#include <vector>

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

// A new R double vector of the values.
SEXP doubles(const std::vector<double>& values);

// The widest p x p result an entry point returns: its p * p entries are
// counted in an R integer, 2147483647 at most.
constexpr RowIndex maxSquareColumns = 46340;

// Throws "at most 46340 columns can be accumulated" for a design wider than
// maxSquareColumns, before a pass over it starts.
void checkAccumulatedWidth(RowIndex width);

// Throws "<what> supports at most 46340 columns: ..." for a cross product
// of more than maxSquareColumns columns.
void checkCrossProductColumns(RowIndex columns, const char* what);

// A Gram accumulator as R receives it from every entry point that returns
// one: list(gram = the q x q matrix, sums, count, weight.sum), to which the
// caller adds what its pass found besides.
Rcpp::List gramToR(const GramAccumulator& gram);

}  // namespace Kestrova

#endif
