// The .Call entry points of the tile engine, behind bigLm, crossprod and
// %*% for big.matrix and the R-level statistics. Their arguments are checked
// by the R functions and again in designOf(), so that a direct call cannot
// read out of bounds.
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "r_results.h"
#include "../passes/design_passes.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace Kestrova;

namespace {

// The Gram pass of gram_big and gram_offset_big over `rows` of the design,
// with the count of rows it dropped, as R's.
SEXP gramPassToR(const Design& design, SEXP rows, SEXP threads) {
    const auto range = rowRange(rows, design.rows);
    checkAccumulatedWidth(design.width());
    const GramPass pass = accumulateGram(design, range.first, range.second, threadCount(threads), interruptPoll());
    Rcpp::List out = gramToR(pass.gram);
    out.push_back(double(pass.dropped), "dropped");
    return out;
}

}  // namespace

extern "C" SEXP gram_big(SEXP x, SEXP columns, SEXP intercept, SEXP response_column, SEXP response, SEXP offset,
                         SEXP mask, SEXP weights, SEXP drop_incomplete, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const Design design =
            designOf(bm, {columns, intercept, response_column, response, offset, mask, weights, drop_incomplete});
        return gramPassToR(design, rows, threads);
    });
}

// gram_big's pass with the offset packed as a column before the response:
// the Gram of [X o (y - o)] (engine/design.h, offsetColumn).
extern "C" SEXP gram_offset_big(SEXP x, SEXP columns, SEXP intercept, SEXP response_column, SEXP response,
                                SEXP offset, SEXP mask, SEXP weights, SEXP drop_incomplete, SEXP rows,
                                SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        Design design =
            designOf(bm, {columns, intercept, response_column, response, offset, mask, weights, drop_incomplete});
        if (!design.offset || !design.hasResponse())
            throw Rcpp::exception("gram_offset_big needs an offset and a response");
        design.offsetColumn = true;
        return gramPassToR(design, rows, threads);
    });
}

extern "C" SEXP rowprod_big(SEXP x, SEXP columns, SEXP intercept, SEXP b, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const Design design = productDesign(bm, columns, intercept, b);
        const auto range = rowRange(rows, design.rows);
        const int count = threadCount(threads);
        // Filled by the pass, row for row, on the threads that read the rows.
        Rcpp::NumericVector out(Rcpp::no_init(R_xlen_t(range.second - range.first)));
        multiplyRows(design, range.first, range.second, REAL(b), out.begin(), count, interruptPoll());
        return out;
    });
}

extern "C" SEXP colprod_big(SEXP x, SEXP columns, SEXP v, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        Rcpp::Shield<SEXP> none(Rf_ScalarLogical(FALSE));
        const Design design = designOf(bm, {columns, none, R_NilValue, v, R_NilValue, R_NilValue, R_NilValue,
                                            R_NilValue});
        if (!design.response) throw Rcpp::exception("v must be a double vector with one value per row");
        const int count = threadCount(threads);
        return doubles(multiplyColumns(design, count, interruptPoll()));
    });
}
