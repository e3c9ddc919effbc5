# The rows of the engine's bench that the C++ solve, the threaded column
# extremes, the double-double sums and the residual pass change, before and
# after, with the machine's limits measured in the same run at each thread
# count. Not part of the test command.
#
#   Rscript bench/engine_changes.R BEFORE_LIB AFTER_LIB
#
# writes its figures into bench/engine.md, as the section "Changed rows,
# before and after" (replaced on each run; the rest of the file is
# bench/engine.R's).
#
# BEFORE_LIB and AFTER_LIB are R libraries holding the two builds of
# Kestrova; each case runs in a child process on one of them, the two
# alternating, so that the machine's other load falls on both alike.
#
# Conventions. A timing is the median of 5 samples, each a loop of the call
# repeated until it has run at least 0.25 s, divided by its repeats. The
# bound of a pass at t threads is max(8np / bandwidth(t), flops / DGEMM(t)),
# bandwidth(t) from an eight-accumulator OpenMP sum over 2 GB, DGEMM(t) the
# rate of OpenBLAS's 4000 x 4000 product on t threads (its Debian package
# unpacked into a folder of the run; the system's BLAS is never changed).

argv <- commandArgs(trailingOnly = TRUE)
stopifnot(length(argv) == 2)
libs <- c(before = argv[1], after = argv[2])
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
work <- file.path(tempdir(), "engine-changes")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
threads <- c(1L, 8L)
source(file.path(bench_dir, "engine_limits.R"))

## ---- limits ------------------------------------------------------------------
limits <- machineLimits(threads)
bandwidth <- limits$bandwidth
dgemm <- limits$dgemm
bound <- function(n, p, t, flops = 0) {
    i <- match(t, threads)
    max(8 * n * p / bandwidth[i] / 1e9, flops / dgemm[i] / 1e9)
}

## ---- cases: each prints its seconds ----------------------------------------------
setup <- "suppressPackageStartupMessages({library(bigmemory); library(Kestrova)}); options(bigmemory.allow.dimnames = TRUE)"
cases <- list()
add <- function(name, n, p, t, flops, code) cases[[length(cases) + 1]] <<- list(name = name, n = n, p = p, t = t, flops = flops, code = code)
for (p in c(200, 1000)) {
    add(sprintf("solveStats, p = %d", p), NA, p, 1L, p^3 / 3,
        c(sprintf("set.seed(1); p <- %d; X <- matrix(rnorm(3 * p * p), 3 * p); G <- crossprod(cbind(X, rnorm(3 * p)))", p),
          "s <- list(kind = 'gram', gram = G, count = 3 * p)",
          "cat(timed(function() Kestrova:::solveStats(s, seq_len(p))), '\\n')"))
    add(sprintf("cov.unscaled (keptCovariance), p = %d", p), NA, p, 1L, p^3 / 3,
        c(sprintf("set.seed(1); p <- %d; X <- matrix(rnorm(3 * p * p), 3 * p); G <- crossprod(cbind(X, rnorm(3 * p)))", p),
          "sol <- Kestrova:::solveStats(list(kind = 'gram', gram = G, count = 3 * p), seq_len(p))",
          "cat(timed(function() Kestrova:::keptCovariance(sol, NULL)), '\\n')"))
}
narrow <- "set.seed(10); n <- 1e6; X <- matrix(rnorm(n * 10), n); y <- rnorm(n); x <- as.big.matrix(X)"
cols <- "set.seed(11); W <- matrix(rnorm(1e7 * 20), ncol = 20); w <- as.big.matrix(W); v <- rnorm(20)"
for (t in threads) {
    add("fit 1e6 x 10, llt, residuals", 1e6, 10, t, 1e6 * 11^2,
        c(narrow, sprintf("cat(timed(function() bigLm(x, y, threads = %d)), '\\n')", t)))
    add("x %*% b (residual product), 1e6 x 10", 1e6, 10, t, 0,
        c(narrow, sprintf("cat(timed(function() Kestrova:::rowProducts(x, 1:10, TRUE, rnorm(11), %d)), '\\n')", t)))
    for (f in c("colSums", "colMeans", "colMins", "colMaxs"))
        add(sprintf("%s, 1e7 x 20", f), 1e7, 20, t, 0,
            c(cols, sprintf("options(Kestrova.threads = %d); cat(timed(function() %s(w)), '\\n')", t, f)))
    add("x %*% v, 1e7 x 20", 1e7, 20, t, 0,
        c(cols, sprintf("options(Kestrova.threads = %d); cat(timed(function() w %%*%% v), '\\n')", t)))
}
oracles <- c(colSums = "colSums2", colMeans = "colMeans2", colMins = "colMins", colMaxs = "colMaxs")
ms <- vapply(names(oracles), function(f)
    child(c(setup, cols, sprintf("cat(timed(function() matrixStats::%s(W)), '\\n')", oracles[[f]]))), 0)

rows <- list()
for (case in cases) {
    code <- c(setup, case$code)
    t_before <- child(code, libs[["before"]])
    t_after <- child(code, libs[["after"]])
    b <- if (is.na(case$n)) case$flops / dgemm[match(case$t, threads)] / 1e9 else bound(case$n, case$p, case$t, case$flops)
    rows[[length(rows) + 1]] <- data.frame(case = case$name, threads = case$t, before = t_before, after = t_after,
                                           bound = b, after_over_bound = t_after / b)
    say("%s, %d threads: before %.5f s, after %.5f s, bound %.5f s", case$name, case$t, t_before, t_after, b)
}
table <- do.call(rbind, rows)

fmt <- function(x) ifelse(is.na(x), "–", formatC(x, digits = 3, format = "g"))
md <- c("## Changed rows, before and after",
    "",
    sprintf("Measured %s by `Rscript bench/engine_changes.R`, on %d cores, load average at the end %s.",
            format(Sys.Date()), parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = " ")),
    "",
    "### Limits, measured in the same run",
    "",
    "| threads | read bandwidth (GB/s, 8 accumulators) | OpenBLAS DGEMM (GFLOP/s) |",
    "| --- | --- | --- |",
    sprintf("| %d | %.1f | %.1f |", threads, bandwidth, dgemm),
    "",
    "A pass's bound at t threads is max(8np / bandwidth(t), flops / DGEMM(t)); the bound of a",
    "solve is its p^3/3 flops at the one-thread DGEMM rate (the solve runs on one thread).",
    "Each time is the median of 5 samples of a loop repeated to at least 0.25 s.",
    "",
    "| case | threads | before (s) | after (s) | bound (s) | after / bound |",
    "| --- | --- | --- | --- | --- | --- |",
    sprintf("| %s | %d | %s | %s | %s | %s |", table$case, table$threads, fmt(table$before), fmt(table$after),
            fmt(table$bound), fmt(table$after_over_bound)),
    "",
    "matrixStats on `x[,]` (in RAM, one thread), 1e7 x 20:",
    "",
    sprintf("- `%s`: %s s", oracles, fmt(ms)))
target <- file.path(bench_dir, "engine.md")
old <- readLines(target)
start <- match("## Changed rows, before and after", old)
if (!is.na(start)) old <- old[seq_len(start - 1L)]
while (length(old) && old[length(old)] == "") old <- old[-length(old)]
writeLines(c(old, "", md), target)
