# Runs a testthat directory against the installed package and ends with a
# plain count line; exits non-zero on any failure or error.
args <- commandArgs(TRUE)
suppressPackageStartupMessages({
    library(testthat)
    library(Kestrova)
})
results <- as.data.frame(test_dir(args[[1]], reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
