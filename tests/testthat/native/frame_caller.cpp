// Test-only native code around the entry frames and the external pointer.
// [[Rcpp::depends(RcppEigen, BH, bigmemory, Kestrova)]]
#include <Rcpp.h>
#include <Kestrova/entry_frame.h>

#include <stdexcept>

// How deep Rcpp's random-number scope is nested right now.
// [[Rcpp::export(rng = false)]]
int rngDepth() {
    const unsigned long depth = Rcpp::internal::enterRNGScope();
    Rcpp::internal::exitRNGScope();
    return int(depth) - 1;
}

struct NotAStandardException {};

// The two entry frames around work that throws something else than a
// std::exception, or a std::exception.
// [[Rcpp::export(rng = false)]]
SEXP standardFrameThrowing(bool standard) {
    return Kestrova::standardFrame(false, [&]() -> SEXP {
        if (standard) throw std::range_error("out of range");
        throw NotAStandardException();
    });
}

// [[Rcpp::export(rng = false)]]
SEXP forwardingFrameThrowing(bool standard) {
    return Kestrova::forwardingFrame([&]() -> SEXP {
        if (standard) throw std::range_error("out of range");
        throw NotAStandardException();
    });
}

// [[Rcpp::export(rng = false)]]
Rcpp::List pointerExtras(SEXP p) {
    return Rcpp::List::create(R_ExternalPtrTag(p), R_ExternalPtrProtected(p));
}

// [[Rcpp::export(rng = false)]]
void setPointerExtras(SEXP p, SEXP tag, SEXP prot) {
    R_SetExternalPtrTag(p, tag);
    R_SetExternalPtrProtected(p, prot);
}
