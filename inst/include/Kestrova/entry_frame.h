// The frame around every .Call entry point: it runs the entry point's work
// and turns whatever the work throws into an R error.
//
// R's errors are longjmps, which skip C++ destructors. The frames therefore
// raise an error only after the try block and the catch clause have been
// left, when every C++ object of the call is gone; what survives the catch
// is an R object (the condition), kept protected until R takes over.
#ifndef KESTROVA_ENTRY_FRAME_H
#define KESTROVA_ENTRY_FRAME_H

#include <Rcpp.h>

#include <exception>
#include <optional>
#include <utility>

namespace Kestrova {

// What the catch clause of a frame saw, carried out of it.
struct Failure {
    enum Kind { NONE, INTERRUPT, STANDARD, UNKNOWN } kind = NONE;
    SEXP condition = R_NilValue;  // protected once, for STANDARD only
};

// Records a std::exception as the R condition that R code will see: list of
// "message", "call" (the R call that invoked the entry point) and
// "cppstack", classed (demangled exception class, "C++Error", "error",
// "condition").
Failure standardFailure(const std::exception& e);

// Throws the failure of a backing file truncated during the call (defined
// with the mapping guard, src/data/mapping_guard.cpp).
void raiseEndedWatchFailure();

// Raise a failure in R: stop(condition) for a std::exception; "c++ exception
// (unknown reason)" for any other; an interrupt is handed to R, and R_NilValue
// is returned should R resume.
SEXP raiseStandard(const Failure& failure);

// The same for crossprod_big's frame, whose unknown exceptions, interrupts
// included, are reported by Rf_error as "C++ exception (unknown reason)".
void raiseForwarding(const Failure& failure);

// Rcpp's random-number scope for the length of a C++ scope, left on every
// way out, so that a failing fit still leaves it exactly once.
class RandomNumberScope {
public:
    RandomNumberScope() { Rcpp::internal::enterRNGScope(); }
    ~RandomNumberScope() { Rcpp::internal::exitRNGScope(); }
    RandomNumberScope(const RandomNumberScope&) = delete;
    RandomNumberScope& operator=(const RandomNumberScope&) = delete;
};

// The standard frame. `work` converts the arguments, does the work and
// returns the new R result. With `randomScope` the work runs inside the
// random-number scope, which is left before any error is raised.
template <typename Work>
SEXP standardFrame(bool randomScope, Work&& work) {
    Failure failure;
    {
        std::optional<RandomNumberScope> scope;
        try {
            if (randomScope) scope.emplace();
            SEXP result = std::forward<Work>(work)();
            raiseEndedWatchFailure();  // its handles are gone: a file cut short during the call
            return result;
        } catch (Rcpp::internal::InterruptedException&) {
            failure.kind = Failure::INTERRUPT;
        } catch (const std::exception& e) {
            failure = standardFailure(e);
        } catch (...) {
            failure.kind = Failure::UNKNOWN;
        }
    }
    return raiseStandard(failure);
}

// The forwarding frame: no random-number scope, and every exception that is
// not a std::exception is reported alike.
template <typename Work>
SEXP forwardingFrame(Work&& work) {
    Failure failure;
    try {
        SEXP result = std::forward<Work>(work)();
        raiseEndedWatchFailure();
        return result;
    } catch (const std::exception& e) {
        failure = standardFailure(e);
    } catch (...) {
        failure.kind = Failure::UNKNOWN;
    }
    raiseForwarding(failure);
    return R_NilValue;  // not reached: raiseForwarding does not return
}

}  // namespace Kestrova

#endif
