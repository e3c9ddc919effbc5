# The rows that the residual pass with weights and subset, and the recheck
# of a column near lm's tolerance, change: before and after, each case in a
# child process on one of two builds, the two alternating so that the
# machine's other load falls on both alike. Not part of the test command.
#
#   Rscript bench/residuals_and_aliasing.R BEFORE_LIB AFTER_LIB
#
# prints a markdown table. A timing is the median of 5 samples, each a loop
# of the call repeated until it has run at least 0.25 s, divided by its
# repeats (the convention of bench/engine_changes.R).

argv <- commandArgs(trailingOnly = TRUE)
stopifnot(length(argv) == 2)
libs <- c(before = argv[1], after = argv[2])
rscript <- file.path(R.home("bin"), "Rscript")

timer <- c(
    "timed <- function(f) { f(); one <- function() { k <- 0; t0 <- proc.time()[[3]];",
    "  repeat { f(); k <- k + 1; t <- proc.time()[[3]] - t0; if (t >= 0.25) return(t / k) } }",
    "  median(vapply(1:5, function(i) one(), 0)) }")

run <- function(lib, code) {
    file <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
                 "suppressPackageStartupMessages({library(Kestrova); library(bigmemory)})", timer, code), file)
    out <- system2(rscript, file, stdout = TRUE, stderr = FALSE)
    as.numeric(out[length(out)])
}

fitCase <- function(args, threads) c(
    "set.seed(1); n <- 1e6; p <- 10",
    "X <- matrix(rnorm(n * p), n); colnames(X) <- paste0('x', 1:p)",
    "bm <- as.big.matrix(cbind(y = rnorm(n), w = runif(n) + 0.5, X))",
    sprintf("cat(timed(function() bigLm(y ~ . - w, data = bm, threads = %d%s)), '\\n')", threads, args))

solveCase <- c(
    "set.seed(1); n <- 3000; p <- 1000",
    "X <- matrix(rnorm(n * p), n); X[, 500:999] <- X[, 1:500] + X[, 2:501]",
    "s <- list(kind = 'gram', gram = crossprod(cbind(X, rnorm(n))), count = n)",
    "cat(timed(function() Kestrova:::solveStats(s, 1:p)), '\\n')")

cases <- list(
    list(name = "fit 1e6 x 10, weights", threads = 8L, code = fitCase(", weights = w", 8L)),
    list(name = "fit 1e6 x 10, subset (half the rows)", threads = 8L, code = fitCase(", subset = w > 1", 8L)),
    list(name = "fit 1e6 x 10, weights", threads = 1L, code = fitCase(", weights = w", 1L)),
    list(name = "solveStats, p = 1000, 500 aliased columns", threads = 1L, code = solveCase))

rows <- lapply(cases, function(case) {
    t <- c(before = run(libs[["before"]], case$code), after = run(libs[["after"]], case$code))
    sprintf("| %s | %d | %.3g | %.3g | %.2f |", case$name, case$threads, t[["before"]], t[["after"]],
            t[["after"]] / t[["before"]])
})
cat(sprintf("Load average at the end: %s\n\n", paste(readLines("/proc/loadavg"), collapse = "")))
cat("| case | threads | before (s) | after (s) | after / before |\n| --- | --- | --- | --- | --- |\n")
cat(unlist(rows), sep = "\n")
