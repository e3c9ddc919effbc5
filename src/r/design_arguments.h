// A design from the arguments of the engine's entry points: the columns
// and the response are 1-based R indices, the vectors have one entry per
// row of the view. Everything is checked here, so that the packer can read
// without bounds checks.
#ifndef KESTROVA_DESIGN_ARGUMENTS_H
#define KESTROVA_DESIGN_ARGUMENTS_H

#include <Kestrova/big_matrix_handle.h>

#include "../engine/design.h"

#include <utility>
#include <vector>

namespace Kestrova {

struct DesignArguments {
    SEXP columns = R_NilValue;     // integer vector of 1-based columns, or NULL for none
    SEXP intercept = R_NilValue;   // TRUE or FALSE
    SEXP responseColumn = R_NilValue;  // 0 for none, or a 1-based column
    SEXP response = R_NilValue;    // NULL or a double vector
    SEXP offset = R_NilValue;      // NULL or a double vector
    SEXP mask = R_NilValue;        // NULL or a logical vector
    SEXP weights = R_NilValue;     // NULL or a double vector
    SEXP dropIncomplete = R_NilValue;  // TRUE or FALSE, or NULL for FALSE
};

Design designOf(const BigMatrixHandle& bm, const DesignArguments& args);

// A vector of one double per row of a pass: NULL gives nullptr; anything
// else that is not a double vector of `rows` values is refused by name.
const double* rowVector(SEXP x, RowIndex rows, const char* name);

// A vector of one logical per row of a pass, as rowVector() checks doubles.
const int* rowLogicals(SEXP x, RowIndex rows, const char* name);

// The same for a vector the pass cannot do without.
const double* requiredRowVector(SEXP x, RowIndex rows, const char* name);

// The design of a product X b over the columns (and the intercept) of a
// big.matrix, with b checked to hold one value per column of it: the
// arguments of x %*% b and of the residual pass.
Design productDesign(const BigMatrixHandle& bm, SEXP columns, SEXP intercept, SEXP b);

// A thread count of at least 1.
int threadCount(SEXP threads);

bool asFlagArgument(SEXP value, const char* name);

// The rows [first, end) of a pass: NULL for all of the n, or c(first, end).
std::pair<RowIndex, RowIndex> rowRange(SEXP rows, RowIndex n);

}  // namespace Kestrova

#endif
