// Long passes look for a user interrupt between batches of tiles, on the
// calling thread only, and show their progress. R's check may jump out of
// the function that calls it; it is run under R_ToplevelExec, which catches
// the jump, and the interrupt becomes a C++ exception that unwinds every
// frame before the entry frame hands it back to R.
#ifndef KESTROVA_INTERRUPT_H
#define KESTROVA_INTERRUPT_H

#include "../engine/poll.h"

namespace Kestrova {

// A poll that throws Rcpp's interrupt exception once the user has
// interrupted, looking at most every 50 ms. It also drives a cli progress
// bar, which cli shows once the pass has run for two seconds, when
// getOption("Kestrova.progress", interactive()) is TRUE.
Poll interruptPoll();

}  // namespace Kestrova

#endif
