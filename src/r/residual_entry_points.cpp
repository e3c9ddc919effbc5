// The .Call entry point of the residual pass (passes/residual_pass.h), for
// withResiduals() in R/lm.R.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "../passes/residual_pass.h"

using namespace Kestrova;

// list(fitted, residuals, missing): fitted = (ones, x[, columns]) b + offset,
// residuals = y - fitted, and the count of rows with NA or NaN in either.
// With weights and keep (a subset's logical mask), a row is also out for
// an NA weight or a keep that is not TRUE.
extern "C" SEXP residuals_big(SEXP x, SEXP columns, SEXP intercept, SEXP b, SEXP y, SEXP offset, SEXP threads,
                              SEXP weights, SEXP keep) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const Design design = productDesign(bm, columns, intercept, b);
        const RowIndex n = design.rows;
        const double* yv = requiredRowVector(y, n, "y");
        const double* ov = rowVector(offset, n, "offset");
        const double* wv = rowVector(weights, n, "weights");
        if (keep != R_NilValue && (TYPEOF(keep) != LGLSXP || RowIndex(Rf_xlength(keep)) != n))
            throw Rcpp::exception("keep must be a logical vector with one value per row");
        const int* kv = keep == R_NilValue ? nullptr : LOGICAL(keep);
        const int count = threadCount(threads);
        // Filled by the pass, row for row, on the threads that read the rows.
        Rcpp::NumericVector fitted(Rcpp::no_init(R_xlen_t(n))), residuals(Rcpp::no_init(R_xlen_t(n)));
        const RowIndex missing =
            residualPass(design, REAL(b), yv, ov, fitted.begin(), residuals.begin(), count, interruptPoll(), wv, kv);
        return Rcpp::List::create(Rcpp::Named("fitted") = fitted, Rcpp::Named("residuals") = residuals,
                                  Rcpp::Named("missing") = double(missing));
    });
}
