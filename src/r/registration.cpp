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
