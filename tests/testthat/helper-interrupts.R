# A child R process stopped by a real Ctrl-C at one moment of a call, for
# the tests that nothing is left half done. `fun`, a function of Kestrova's
# namespace, is traced so that its `at`-th call ends by sending the process
# SIGINT, which R handles at its next check, within the 5000 calls that
# follow. The child, working in `dir`, evaluates `call` (R code, as text)
# and sets r to "interrupted" or "finished", then runs `after`, which saves
# what the test checks in result.rds. Returns list(result = what it saved,
# NULL when the child died; log = its output).
interruptAtCall <- function(dir, fun, at, call, after,
                            header = "suppressMessages({library(bigmemory); library(Kestrova)})",
                            env = sprintf("R_LIBS=%s", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))) {
    script <- file.path(dir, "moment.R")
    writeLines(c(header, sprintf("setwd(%s)", deparse(dir)), "calls <- 0",
                 sprintf(paste("invisible(trace(%s, where = asNamespace('Kestrova'), print = FALSE, exit = quote({",
                               "calls <<- calls + 1; if (calls == %d) {",
                               "tools::pskill(Sys.getpid(), tools::SIGINT); for (i in 1:5000) identity(i)}})))"),
                         deparse(fun), at),
                 sprintf("r <- tryCatch({%s; for (i in 1:5000) identity(i); 'finished'},", call),
                 "  interrupt = function(e) 'interrupted')",
                 sprintf("invisible(untrace(%s, where = asNamespace('Kestrova')))", deparse(fun)),
                 after), script)
    log <- file.path(dir, "case.log")
    system(paste(env, shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla", shQuote(script), ">",
                 shQuote(log), "2>&1"))
    result <- file.path(dir, "result.rds")
    list(result = if (file.exists(result)) readRDS(result),
         log = paste(readLines(log, warn = FALSE), collapse = "\n"))
}
