#include "interrupt.h"

#include "../data/mapping_guard.h"

#include <Rcpp.h>
#include <cli/progress.h>

#include <chrono>
#include <memory>

namespace Kestrova {

namespace {

void checkInterrupt(void*) { R_CheckUserInterrupt(); }

bool progressWanted() {
    SEXP call = PROTECT(Rf_lang3(Rf_install("getOption"), Rf_mkString("Kestrova.progress"),
                                 Rf_lang1(Rf_install("interactive"))));
    int failed = 0;
    SEXP value = R_tryEvalSilent(call, R_BaseEnv, &failed);
    const bool wanted = !failed && TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 && LOGICAL(value)[0] == 1;
    UNPROTECT(1);
    return wanted;
}

// The bar lives from the first poll of a pass to its end, on the calling
// thread; every call into cli is made under R_ToplevelExec, so that nothing
// it does can jump over C++ frames.
struct Progress {
    bool wanted = false;
    SEXP bar = R_NilValue;
    double total = 0, done = 0;
    std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();

    static void create(void* self) {
        Progress& p = *static_cast<Progress*>(self);
        p.bar = cli_progress_bar(p.total, nullptr);
        R_PreserveObject(p.bar);
    }
    static void set(void* self) {
        Progress& p = *static_cast<Progress*>(self);
        cli_progress_set(p.bar, p.done);
    }
    static void finish(void* self) { cli_progress_done(static_cast<Progress*>(self)->bar); }

    ~Progress() {
        if (bar == R_NilValue) return;
        R_ToplevelExec(finish, this);
        R_ReleaseObject(bar);
    }
};

}  // namespace

Poll interruptPoll() {
    auto progress = std::make_shared<Progress>();
    progress->wanted = progressWanted();
    return [progress](RowIndex done, RowIndex total) {
        Progress& p = *progress;
        checkWatchedFiles();  // a backing file cut short stops the pass at once
        if (p.wanted) {
            p.done = double(done);
            if (p.bar == R_NilValue && done < total) {
                p.total = double(total);
                if (!R_ToplevelExec(Progress::create, &p)) p.wanted = false;
            } else if (p.bar != R_NilValue) {
                R_ToplevelExec(Progress::set, &p);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - p.lastCheck < std::chrono::milliseconds(50)) return;
        p.lastCheck = now;
        if (!R_ToplevelExec(checkInterrupt, nullptr)) throw Rcpp::internal::InterruptedException();
    };
}

}  // namespace Kestrova
