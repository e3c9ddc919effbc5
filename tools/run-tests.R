# Runs a testthat directory against the installed package and ends with a
# plain count line; exits non-zero on any failure or error.
args <- commandArgs(TRUE)
suppressPackageStartupMessages({
    library(testthat)
    library(Kestrova)
})
# Every failure is shown, not the first ten: a CI log is read once.
# Not CRAN: the tests that skip_on_cran() (a child process sent SIGINT) run.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
options(testthat.summary.max_reports = Inf)
run <- test_dir(args[[1]], reporter = "summary", stop_on_failure = FALSE)
results <- as.data.frame(run)
failed <- sum(results$failed) + sum(results$error)
# Why each skip skipped, before the count: a count of skips alone would not
# tell a run without NIST's data from one that checked against them.
for (t in run) for (e in t$results) if (inherits(e, "expectation_skip"))
    cat(sprintf("skipped in %s, \"%s\": %s\n", t$file, t$test, conditionMessage(e)))
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
