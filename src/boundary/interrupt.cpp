/*
 * Gives long computations a callable that looks for a pending R interrupt at most once per 50 ms.
 */
#include "interrupt.h"

#include <Rcpp.h>

#include <chrono>
#include <memory>

namespace Kestrova {

namespace {

void checkInterrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

Poll interruptPoll() {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [last]() {
        const auto now = std::chrono::steady_clock::now();
        if (now - *last < std::chrono::milliseconds(50)) return;
        *last = now;
        // R_ToplevelExec contains the long jump of R_CheckUserInterrupt, which would skip C++
        // destructors, and returns FALSE for it.
        if (!R_ToplevelExec(checkInterrupt, nullptr)) throw Rcpp::internal::InterruptedException();
    };
}

}  // namespace Kestrova
