// The residual pass of a linear fit: one pass over the design that writes
// the fitted values Xb (+ offset) and the residuals y - fitted straight into
// the caller's vectors, and counts the rows whose fitted value or response
// is NA or NaN, so that a fit without such rows needs no further loop over
// n. Each tile writes its own rows; the counts are folded in group order.
#ifndef KESTROVA_RESIDUAL_PASS_H
#define KESTROVA_RESIDUAL_PASS_H

#include "../engine/design.h"
#include "../engine/poll.h"

namespace Kestrova {

// Rows [0, design.rows) of a design that selects no rows and has no
// response; y (and offset, weights, keep, when not null) have one value per
// row. Returns the number of rows out of the fit: a missing fitted value,
// response or weight, or keep not 1 (a subset's FALSE or NA).
RowIndex residualPass(const Design& design, const double* b, const double* y, const double* offset, double* fitted,
                      double* residuals, int threads, const Poll& poll, const double* weights = nullptr,
                      const int* keep = nullptr);

}  // namespace Kestrova

#endif
