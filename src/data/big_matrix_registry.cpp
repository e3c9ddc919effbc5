#include "big_matrix_registry.h"

#include <Kestrova/entry_frame.h>

#include <unordered_map>

namespace Kestrova {

namespace {

// Touched only from R's main thread: by the entry points before any
// parallel work starts, and by R's finalizers.
std::unordered_map<SEXP, void*>& registry() {
    static std::unordered_map<SEXP, void*> known;
    return known;
}

void forget(SEXP pointer) { registry().erase(pointer); }

bool isBigMatrixObject(SEXP x) {
    static const char* classes[] = {"big.matrix", ""};
    return Rf_isS4(x) && R_check_class_etc(x, classes) >= 0;
}

}  // namespace

bool isRegisteredBigMatrix(SEXP pointer) {
    const auto found = registry().find(pointer);
    return found != registry().end() && found->second == R_ExternalPtrAddr(pointer);
}

}  // namespace Kestrova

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
        auto& known = Kestrova::registry();
        const auto found = known.find(pointer);
        if (found == known.end()) {
            known.emplace(pointer, address);
            R_RegisterCFinalizer(pointer, Kestrova::forget);
        } else {
            found->second = address;
        }
        return Rf_ScalarLogical(TRUE);
    });
}
