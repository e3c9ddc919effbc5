// The .Call entry points of the QR pass: the statistics of a design by
// orthogonal reduction, and the merge of two factors, for accumulateQR()
// and mergeQR(). Arguments are those of gram_big and are checked the same
// way, in designOf().
#include <Kestrova/big_matrix_handle.h>
#include <Kestrova/entry_frame.h>

#include "arguments.h"
#include "design_arguments.h"
#include "interrupt.h"
#include "../passes/qr_pass.h"
#include "r_results.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Kestrova {

namespace {

// KESTROVA_QR_TILE_ROWS, read on every call, forces the tile height, so
// that the tests can show the accuracy of tiles of one row or of a few;
// unset, the engine's split.
RowIndex forcedTileRows() {
    const char* value = std::getenv("KESTROVA_QR_TILE_ROWS");
    if (!value || !*value) return 0;
    char* end = nullptr;
    const long rows = std::strtol(value, &end, 10);
    if (*end != '\0' || rows < 1 || rows > (1L << 24))
        throw Rcpp::exception("KESTROVA_QR_TILE_ROWS must be unset or a whole number of rows of at least 1");
    return RowIndex(rows);
}

// A q x q double matrix, q the width of `name`'s factor.
RowIndex squareWidth(SEXP R, const char* name) {
    SEXP dim = Rf_getAttrib(R, R_DimSymbol);
    if (TYPEOF(R) != REALSXP || Rf_length(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
        throw Rcpp::exception((std::string(name) + " must be a square double matrix").c_str());
    return INTEGER(dim)[0];
}

}  // namespace

}  // namespace Kestrova

using namespace Kestrova;

extern "C" SEXP qr_big(SEXP x, SEXP columns, SEXP intercept, SEXP response_column, SEXP response, SEXP offset,
                       SEXP mask, SEXP weights, SEXP drop_incomplete, SEXP rows, SEXP threads) {
    return standardFrame(false, [&]() -> SEXP {
        const BigMatrixHandle bm(x);
        const Design design =
            designOf(bm, {columns, intercept, response_column, response, offset, mask, weights, drop_incomplete});
        const auto range = rowRange(rows, design.rows);
        checkAccumulatedWidth(design.width());
        const RowIndex tileRows = forcedTileRows();
        const QrPass pass =
            accumulateQR(design, range.first, range.second, threadCount(threads), interruptPoll(), tileRows);
        const RowIndex q = design.width();
        Rcpp::Shield<SEXP> R(withDim(doubles(pass.qr.upper()), q, q));
        Rcpp::Shield<SEXP> sums(doubles(pass.qr.sums()));
        return Rcpp::List::create(Rcpp::Named("R") = static_cast<SEXP>(R),
                                  Rcpp::Named("sums") = static_cast<SEXP>(sums),
                                  Rcpp::Named("count") = pass.qr.count(),
                                  Rcpp::Named("weight.sum") = pass.qr.weightSum(),
                                  Rcpp::Named("dropped") = double(pass.dropped));
    });
}

extern "C" SEXP qr_merge(SEXP R1, SEXP R2) {
    return standardFrame(false, [&]() -> SEXP {
        const RowIndex q = squareWidth(R1, "R1");
        if (squareWidth(R2, "R2") != q) throw Rcpp::exception("R1 and R2 must have the same dimensions");
        return withDim(doubles(mergeFactors(q, REAL(R1), REAL(R2))), q, q);
    });
}
