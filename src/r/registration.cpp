// r/ is all that R touches, and the only folder that does: the load hook
// (this file), the entry frame that turns exceptions into R errors, the
// conversions of .Call arguments (arguments.h, design_arguments.h) and of
// results (r_results.h), the interrupt poll, the C callables of
// <Kestrova/api.h>, and every .Call entry point in a *_entry_points file.
// A new entry point goes in the *_entry_points file of its family; the
// fixed-arity entries that no R function calls are in
// fixed_arity_entry_points.cpp.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

void registerCallables();

// No routine tables: R finds each entry point by its exported name, so the
// entry points stay plain extern "C" functions that .Call names directly.
// The C callables of <Kestrova/api.h> are registered for other packages.
extern "C" void R_init_Kestrova(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
    registerCallables();
}
