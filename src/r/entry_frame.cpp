#include <Kestrova/entry_frame.h>

#include <new>
#include <string>
#include <typeinfo>

namespace Kestrova {

namespace {

// The calls of the R function contexts now on the stack, innermost last.
// sys.calls() evaluated straight in the global environment finds no function
// context of its own caller and returns NULL, so it is evaluated inside a
// closure of ours instead; the closure's own call is then the innermost one,
// and the call before it is the R call that entered .Call.
SEXP innermostCall() {
    static SEXP callsOfCaller = [] {
        SEXP body = PROTECT(Rf_lang1(Rf_install("sys.calls")));
        SEXP definition = PROTECT(Rf_lang3(Rf_install("function"), R_NilValue, body));
        SEXP closure = Rf_eval(definition, R_BaseEnv);
        R_PreserveObject(closure);
        UNPROTECT(2);
        return closure;
    }();
    SEXP call = PROTECT(Rf_lang1(callsOfCaller));
    SEXP calls = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    SEXP caller = R_NilValue;
    for (SEXP node = calls; node != R_NilValue && CDR(node) != R_NilValue; node = CDR(node))
        caller = CAR(node);
    return caller;
}

SEXP evalStop(SEXP argument) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), argument));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return R_NilValue;
}

}  // namespace

Failure standardFailure(const std::exception& e) {
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    // A std::bad_alloc that no allocation site described (those of the p x p
    // accumulators and the tiles say what and how big) still says what it is.
    std::string message = e.what();
    if (dynamic_cast<const std::bad_alloc*>(&e) && message == std::bad_alloc().what())
        message = "out of memory: the compiled code could not allocate its working memory (std::bad_alloc)";
    SET_VECTOR_ELT(condition, 0, Rf_mkString(message.c_str()));
    SET_VECTOR_ELT(condition, 1, innermostCall());
    SET_VECTOR_ELT(condition, 2, rcpp_get_stack_trace());
    rcpp_set_stack_trace(R_NilValue);  // a later error must not inherit this trace

    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(condition, R_NamesSymbol, names);

    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(demangle(typeid(e).name()).c_str()));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    UNPROTECT(2);  // `condition` stays protected until R raises it

    Failure failure;
    failure.kind = Failure::STANDARD;
    failure.condition = condition;
    return failure;
}

SEXP raiseStandard(const Failure& failure) {
    switch (failure.kind) {
    case Failure::INTERRUPT:
        Rf_onintr();
        return R_NilValue;
    case Failure::STANDARD:
        return evalStop(failure.condition);
    case Failure::UNKNOWN: {
        SEXP tryError = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
        evalStop(tryError);
        UNPROTECT(1);
        return R_NilValue;
    }
    case Failure::NONE:
        break;
    }
    return R_NilValue;
}

void raiseForwarding(const Failure& failure) {
    if (failure.kind == Failure::STANDARD) evalStop(failure.condition);
    Rf_error("C++ exception (unknown reason)");
}

}  // namespace Kestrova
