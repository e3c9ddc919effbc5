// The .Call entry point through which every R function of the package hands
// over its big.matrix before anything else (see data/big_matrix_registry.h).
#include "../data/big_matrix_registry.h"

#include <Kestrova/entry_frame.h>

// TRUE once the pointer of the big.matrix `x` is recorded; FALSE when its
// address is null (a big.matrix restored by readRDS or unserialize), which
// the R functions report in their own words.
extern "C" SEXP register_big_matrix(SEXP x) {
    return Kestrova::standardFrame(false, [&]() -> SEXP {
        if (!Kestrova::isBigMatrixObject(x))
            throw Rcpp::exception("x must be a big.matrix (an S4 object of class \"big.matrix\")");
        SEXP pointer = R_do_slot(x, Rf_install("address"));
        if (TYPEOF(pointer) != EXTPTRSXP)
            throw Rcpp::exception("the address slot of the big.matrix x must be an external pointer");
        void* address = R_ExternalPtrAddr(pointer);
        if (address == nullptr) return Rf_ScalarLogical(FALSE);
        Kestrova::recordBigMatrix(pointer, address);
        return Rf_ScalarLogical(TRUE);
    });
}
