// The fit of y = Xb + e on a double big.matrix, as R receives it.
#ifndef KESTROVA_FIT_DRIVER_H
#define KESTROVA_FIT_DRIVER_H

#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/solver_base.h>

namespace lmsol {

// Fits by lmsol::Llt (type 0) or lmsol::Ldlt (type 1) over `blocks` row
// blocks, reading X in place, and returns the list "coefficients", "se",
// "rank", "df.residual", "residuals", "s", "fitted.values". Throws on a bad
// handle, a matrix not of doubles, a y of another length than X's rows and an
// unknown type, in that order.
Rcpp::List fastLm(Rcpp::XPtr<BigMatrix> handle, Rcpp::NumericVector y, int type, int blocks);

}  // namespace lmsol

#endif
