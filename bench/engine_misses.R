# The targets of bench/engine.md that a run missed, measured one case at a
# time with the machine's limits beside them, for two builds in turn (old,
# new), each case in a child process of its own, the builds alternating:
#
#   Rscript bench/engine_misses.R OLD_LIB NEW_LIB [ROUNDS]
#
# It writes the section "## Causes of the misses" of bench/engine.md (which
# bench/engine.R keeps when it rewrites the report) and prints every figure.
# The timer, the child processes, OpenBLAS and the limits are those of
# bench/engine_limits.R.

argv <- commandArgs(trailingOnly = TRUE)
if (length(argv) < 2) stop("usage: Rscript bench/engine_misses.R OLD_LIB NEW_LIB [ROUNDS]")
libs <- c(old = normalizePath(argv[1]), new = normalizePath(argv[2]))
rounds <- if (length(argv) >= 3) as.integer(argv[3]) else 2L
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
work <- file.path(tempdir(), "engine-misses")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
source(file.path(bench_dir, "engine_limits.R"))
load_at <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
header <- "suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })"

# Each case prints its figures, one a line, in the order of `names`.
cases <- list(
    wide = list(
        names = c("fit", "summary", "factor_inverse", "gram_pass"),
        code = c(header,
                 "set.seed(5); n <- 2e5; p <- 1000",
                 "x <- big.matrix(n, p, type = 'double'); for (j in 1:p) x[, j] <- rnorm(n); y <- rnorm(n)",
                 "fit <- bigLm(x, y, method = 'llt', threads = 8)",
                 "once <- function(f) median(vapply(1:3, function(i) system.time(f())[[3]], 0))",
                 "cat(once(function() bigLm(x, y, method = 'llt', threads = 8)), '\\n')",
                 "cat(timed(function() summary(fit)), '\\n')",
                 "U <- fit$solution$factor",
                 "cat(timed(function() .Call('factor_inverse', U, PACKAGE = 'Kestrova')), '\\n')",
                 "cat(once(function() Kestrova:::accumulateGram(x, 1:p, FALSE, y, threads = 8L)), '\\n')")),
    columns = list(
        names = c("colVars8", "summary8", "colMeans8", "colVars1", "summary1", "colMeans1"),
        code = c(header,
                 "set.seed(11); w <- big.matrix(1e7, 20, type = 'double'); for (j in 1:20) w[, j] <- rnorm(1e7)",
                 "for (t in c(8, 1)) { options(Kestrova.threads = t)",
                 "  cat(timed(function() colVars(w)), '\\n'); cat(timed(function() summary(w)), '\\n')",
                 "  cat(timed(function() colMeans(w)), '\\n') }")),
    narrow = list(
        names = c("fit", "fit_without_residuals", "gram", "two_vectors"),
        code = c(header,
                 "set.seed(10); X <- matrix(rnorm(1e7), 1e6); y <- rnorm(1e6); x <- as.big.matrix(X); rm(X)",
                 "cat(timed(function() bigLm(x, y, threads = 8)), '\\n')",
                 "cat(timed(function() bigLm(x, y, threads = 8, residuals = FALSE)), '\\n')",
                 "cat(timed(function() Kestrova:::accumulateGram(x, 1:10, FALSE, y, threads = 8L)), '\\n')",
                 "cat(timed(function() { a <- numeric(1e6); b <- numeric(1e6); a[1] <- b[1] <- 1 }), '\\n')")))

limits <- machineLimits(c(1L, 8L))
limit_load <- load_at()
results <- list()
for (r in seq_len(rounds)) for (case in names(cases)) for (build in names(libs)) {
    v <- child(cases[[case]]$code, lib = libs[[build]])
    if (length(v) != length(cases[[case]]$names)) v <- rep(NA_real_, length(cases[[case]]$names))
    results[[length(results) + 1]] <- data.frame(round = r, case = case, build = build,
                                                 figure = cases[[case]]$names, seconds = v, load = load_at())
    say("round %d, %s, %s: %s (load %s)", r, case, build,
        paste(sprintf("%s %.4g", cases[[case]]$names, v), collapse = ", "), load_at())
}
results <- do.call(rbind, results)
write.csv(results, file.path(work, "engine-misses.csv"), row.names = FALSE)
med <- function(case, figure, build) median(results$seconds[results$case == case & results$figure == figure &
                                                            results$build == build], na.rm = TRUE)
loads <- unique(results$load)

# The OpenBLAS side of the wide fit: its crossprod alone and with chol and
# the two solves, on 8 threads, in a child of its own.
blas <- child(c("set.seed(5); n <- 2e5; p <- 1000; X <- matrix(rnorm(n * p), n); y <- rnorm(n)",
                "cat(timed(function() crossprod(X)), '\\n')",
                "cat(timed(function() { R <- chol(crossprod(X)); backsolve(R, forwardsolve(t(R), crossprod(X, y))) }), '\\n')"),
              env = blasEnv(8L))

bw <- function(t) limits$bandwidth[match(t, limits$threads)]
gemm <- function(t) limits$dgemm[match(t, limits$threads)]
row <- function(what, case, figure, note = "")
    data.frame(what = what, old = med(case, figure, "old"), new = med(case, figure, "new"), note = note)
bytes_c <- 1e7 * 20 * 8
gram_flops <- 2e5 * 1001^2
table <- rbind(
    row("summary(fit), 2e5 x 1000 (s)", "wide", "summary",
        sprintf("%.2f%% of the fit (new), %.2f%% (old)", 100 * med("wide", "summary", "new") / med("wide", "fit", "new"),
                100 * med("wide", "summary", "old") / med("wide", "fit", "old"))),
    row("  of which (X'X)^-1 from the factor (s)", "wide", "factor_inverse",
        sprintf("%.1f GFLOP/s on 1 thread (2p^3/3 flops); DGEMM %.1f", 2 * 1000^3 / 3 / med("wide", "factor_inverse", "new") / 1e9, gemm(1))),
    row("the fit, 2e5 x 1000, llt, 8 threads (s)", "wide", "fit"),
    row("  its X'X pass (s)", "wide", "gram_pass",
        sprintf("%.0f GFLOP/s (n(p+1)^2 flops) against OpenBLAS crossprod %.0f and its 4000^2 DGEMM %.0f",
                gram_flops / med("wide", "gram_pass", "new") / 1e9, gram_flops / blas[1] / 1e9, gemm(8))),
    row("colVars, 1e7 x 20, 8 threads (s)", "columns", "colVars8",
        sprintf("%.2f of the 8-thread bandwidth (new), %.2f (old)", bytes_c / med("columns", "colVars8", "new") / 1e9 / bw(8),
                bytes_c / med("columns", "colVars8", "old") / 1e9 / bw(8))),
    row("summary(x), 1e7 x 20, 8 threads (s)", "columns", "summary8",
        sprintf("%.2f of the 8-thread bandwidth (new), %.2f (old)", bytes_c / med("columns", "summary8", "new") / 1e9 / bw(8),
                bytes_c / med("columns", "summary8", "old") / 1e9 / bw(8))),
    row("colMeans, 1e7 x 20, 8 threads (s)", "columns", "colMeans8",
        sprintf("%.2f of the 8-thread bandwidth", bytes_c / med("columns", "colMeans8", "new") / 1e9 / bw(8))),
    row("colVars, 1 thread (s)", "columns", "colVars1",
        sprintf("%.2f of the 1-thread bandwidth (new)", bytes_c / med("columns", "colVars1", "new") / 1e9 / bw(1))),
    row("summary(x), 1 thread (s)", "columns", "summary1",
        sprintf("%.2f of the 1-thread bandwidth (new)", bytes_c / med("columns", "summary1", "new") / 1e9 / bw(1))),
    row("colMeans, 1 thread (s)", "columns", "colMeans1",
        sprintf("%.2f of the 1-thread bandwidth (new)", bytes_c / med("columns", "colMeans1", "new") / 1e9 / bw(1))),
    row("fit 1e6 x 10, llt, residuals, 8 threads (s)", "narrow", "fit",
        sprintf("%.2fx the bound %.5f s (new)", med("narrow", "fit", "new") / (8e7 / bw(8) / 1e9), 8e7 / bw(8) / 1e9)),
    row("  without residuals (s)", "narrow", "fit_without_residuals"),
    row("  its X'X + X'y pass alone (s)", "narrow", "gram",
        sprintf("%.2fx one read of X at the 8-thread bandwidth", med("narrow", "gram", "new") / (8e7 / bw(8) / 1e9))),
    row("  two fresh vectors of 1e6 doubles, allocated and written by R (s)", "narrow", "two_vectors"))

fmt <- function(d) {
    num <- vapply(d, is.numeric, TRUE)
    d[num] <- lapply(d[num], function(v) formatC(v, digits = 4, format = "g"))
    c(paste("|", paste(names(d), collapse = " | "), "|"), paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
      apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
section <- c(
    "## Causes of the misses",
    "",
    sprintf(paste("Measured %s by `Rscript bench/engine_misses.R OLD NEW %d`: each case in a child process, the two",
                  "builds in turn, %d rounds, the median of the rounds (each figure itself the median of 5 samples of",
                  "a loop of at least 0.25 s, or for a fit of seconds the median of 3 calls). Limits measured in the",
                  "same run (load %s): read bandwidth %.1f GB/s on 1 thread, %.1f on 8; OpenBLAS DGEMM %.1f GFLOP/s",
                  "on 1 thread, %.1f on 8. OpenBLAS on 8 threads: crossprod of 2e5 x 1000 %.3f s, with chol and the",
                  "two solves %.3f s. Load averages over the cases: %s."),
            format(Sys.Date()), rounds, rounds, limit_load, bw(1), bw(8), gemm(1), gemm(8), blas[1], blas[2],
            paste(range(as.numeric(sub(" .*", "", loads))), collapse = " to ")),
    "",
    fmt(table),
    "",
    "<!-- causes: the figures above come from the script; what follows is read from them -->")

target_file <- file.path(bench_dir, "engine.md")
old <- readLines(target_file)
start <- match("## Causes of the misses", old)
end <- if (is.na(start)) NA else {
    nxt <- which(grepl("^## ", old) & seq_along(old) > start)
    if (length(nxt)) nxt[1] - 1 else length(old)
}
notes <- if (is.na(start)) character() else {
    mark <- grep("^<!-- causes:", old)
    mark <- mark[mark > start & mark <= end]
    if (length(mark)) old[(mark[1] + 1):end] else character()
}
body <- c(section, notes)
new <- if (is.na(start)) c(old, "", body) else c(old[seq_len(start - 1)], body, old[-seq_len(end)])
writeLines(new, target_file)
say("wrote the causes section of %s", target_file)
