# The engine's targets, measured side by side in one run with the machine's
# limits: fits and their thread scaling against the bound, a wide fit
# against OpenBLAS, X'X against p, the narrow fit, the column kernels and
# products against the bandwidth and matrixStats, a fit's extra memory at
# two n, and the cost of summary(). Not part of the test command.
#
#   Rscript bench/engine.R            writes bench/engine.md, two CSVs and two plots
#   Rscript bench/engine.R --quick    smaller sizes, to try the script
#
# The timer, the child processes, OpenBLAS and the limits are those of
# bench/engine_limits.R (its conventions are written there and in the
# report). The bound of a fit at t threads is
#   max(8 n p / bandwidth(t), n (p + 1)^2 / DGEMM(t)),
# one read of X at the bandwidth measured on t threads, or the Gram of
# [X y] (n (p + 1)^2 flops, DGEMM's count of two per multiply-add over the
# symmetric half) at OpenBLAS's DGEMM rate measured on t threads. A fit with
# residuals reads X twice, so 2x the bound is its floor.

argv <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% argv
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
work <- file.path(tempdir(), "engine-bench")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
source(file.path(bench_dir, "engine_limits.R"))
threads_max <- 8L
thread_counts <- c(1L, 2L, 4L, 8L)
cores <- parallel::detectCores()
load_at <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
loads <- character()
note_load <- function(what) loads[[what]] <<- load_at()

## ---- the machine -----------------------------------------------------------------
say("machine: %d cores, kernel set %s", cores, .Call("kernel_set_big", NULL, PACKAGE = "Kestrova"))
limits <- machineLimits(thread_counts)
note_load("limits")
bw <- function(t) limits$bandwidth[match(t, limits$threads)]
gemm <- function(t) limits$dgemm[match(t, limits$threads)]
bound <- function(n, p, t) max(8 * n * p / bw(t) / 1e9, n * (p + 1)^2 / gemm(t) / 1e9)
fill_big <- function(n, p, seed) {
    set.seed(seed)
    x <- big.matrix(n, p, type = "double")
    for (j in seq_len(p)) x[, j] <- rnorm(n)
    x
}

## ---- fits against threads -------------------------------------------------------------
sizes <- if (quick) list(c(2e5, 50), c(2e4, 120)) else list(c(1e6, 100), c(1e5, 250))
fit_rows <- list()
for (s in sizes) {
    n <- s[1]; p <- s[2]
    set.seed(42)
    X <- matrix(rnorm(n * p), n)
    y <- drop(X %*% rnorm(p)) + rnorm(n)
    x <- as.big.matrix(X)
    fast <- timed(function() RcppEigen::fastLmPure(X, y, method = 2L))
    for (t in thread_counts) {
        k <- timed(function() bigLm(x, y, method = "llt", threads = t))
        fit_rows[[length(fit_rows) + 1]] <- data.frame(n = n, p = p, threads = t, kestrova = k, fastLmPure = fast,
                                                       speedup = fast / k, bound = bound(n, p, t),
                                                       over_bound = k / bound(n, p, t))
        say("fit %gx%d, %d threads: %.4f s; fastLmPure %.3f s; bound %.4f s (%.2fx)", n, p, t, k, fast,
            bound(n, p, t), k / bound(n, p, t))
    }
    rm(X, x); invisible(gc())
}
fits <- do.call(rbind, fit_rows)
note_load("fits")

## ---- the wide fit against OpenBLAS, and summary() at p = 1000 ---------------------------
n_w <- if (quick) 2e4 else 2e5
p_w <- if (quick) 300 else 1000
x <- fill_big(n_w, p_w, 5)
y <- rnorm(n_w)
wide_fit <- timed(function() bigLm(x, y, method = "llt", threads = threads_max))
fit <- bigLm(x, y, method = "llt", threads = threads_max)
wide_summary <- timed(function() summary(fit))
rm(x, fit); invisible(gc())
wide_openblas <- child(c(sprintf("set.seed(5); n <- %d; p <- %d; X <- matrix(rnorm(n * p), n); y <- rnorm(n)", n_w, p_w),
                         "cat(timed(function() { R <- chol(crossprod(X)); backsolve(R, forwardsolve(t(R), crossprod(X, y))) }), '\\n')"),
                       env = blasEnv(threads_max))
wide_bound <- bound(n_w, p_w, threads_max)
say("wide fit %gx%d, 8 threads: %.3f s (%.2fx the bound %.3f s); OpenBLAS crossprod + chol + solves %.3f s; summary %.4f s",
    n_w, p_w, wide_fit, wide_fit / wide_bound, wide_bound, wide_openblas, wide_summary)
note_load("wide")

## ---- X'X against p ----------------------------------------------------------------------
n_p <- if (quick) 5e4 else 2e5
p_values <- c(10, 25, 50, 100, 200, 400)
p_rows <- list()
for (p in p_values) {
    set.seed(p)
    X <- matrix(rnorm(n_p * p), n_p)
    x <- as.big.matrix(X)
    saveRDS(X, xfile <- file.path(work, "X.rds"), compress = FALSE)
    k1 <- timed(function() { old <- options(Kestrova.threads = 1); on.exit(options(old)); crossprod(x) })
    k8 <- timed(function() { old <- options(Kestrova.threads = 8); on.exit(options(old)); crossprod(x) })
    ob <- child(c(sprintf("X <- readRDS('%s')", xfile), "cat(timed(function() crossprod(X)), '\\n')"),
                env = blasEnv(threads_max))
    fl <- timed(function() RcppEigen::fastLmPure(X, rnorm(n_p), method = 2L))
    p_rows[[length(p_rows) + 1]] <- data.frame(p = p, kestrova1 = k1, kestrova8 = k8, openblas8 = ob, fastLmPure = fl)
    say("crossprod %gx%d: Kestrova %.4f s (1 thread) %.4f s (8); OpenBLAS (8) %.4f s; fastLmPure fit %.4f s",
        n_p, p, k1, k8, ob, fl)
    rm(X, x); invisible(gc())
}
by_p <- do.call(rbind, p_rows)
note_load("by p")

## ---- the narrow fit ----------------------------------------------------------------------
n_narrow <- if (quick) 2e5 else 1e6
set.seed(10)
X <- matrix(rnorm(n_narrow * 10), n_narrow)
y <- rnorm(n_narrow)
x <- as.big.matrix(X)
narrow <- do.call(rbind, lapply(c(1L, threads_max), function(t) {
    gram <- timed(function() Kestrova:::accumulateGram(x, 1:10, FALSE, y, threads = t))
    whole <- timed(function() bigLm(x, y, threads = t))
    bare <- timed(function() bigLm(x, y, threads = t, residuals = FALSE))
    data.frame(threads = t, gram = gram, fit = whole, fit_without_residuals = bare, bound = bound(n_narrow, 10, t))
}))
for (i in seq_len(nrow(narrow)))
    say("p = 10, %d threads: X'X + X'y %.4f s, fit %.4f s (%.2fx the bound %.4f s), without residuals %.4f s",
        narrow$threads[i], narrow$gram[i], narrow$fit[i], narrow$fit[i] / narrow$bound[i], narrow$bound[i],
        narrow$fit_without_residuals[i])
small <- local({
    set.seed(9)
    xs <- as.big.matrix(matrix(rnorm(1e4 * 5), 1e4))
    ys <- rnorm(1e4)
    c(fit1 = timed(function() bigLm(xs, ys, threads = 1)), fit8 = timed(function() bigLm(xs, ys, threads = 8)),
      gram8 = timed(function() Kestrova:::accumulateGram(xs, 1:5, FALSE, ys, threads = 8L)))
})
say("1e4 x 5: fit %.3f ms (1 thread), %.3f ms (8); its X'X pass %.3f ms", 1e3 * small[["fit1"]],
    1e3 * small[["fit8"]], 1e3 * small[["gram8"]])
rm(X, x); invisible(gc())
note_load("narrow")

## ---- the column kernels and products, 8 threads, against matrixStats on x[,] ---------------
n_c <- if (quick) 2e6 else 1e7
set.seed(11)
W <- matrix(rnorm(n_c * 20), ncol = 20)
w <- as.big.matrix(W)
bytes <- length(W) * 8
v <- rnorm(20); u <- rnorm(nrow(W))
options(Kestrova.threads = threads_max)
kernels <- list(
    colSums = list(function() colSums(w), function() matrixStats::colSums2(W), "matrixStats::colSums2"),
    colMeans = list(function() colMeans(w), function() matrixStats::colMeans2(W), "matrixStats::colMeans2"),
    colMins = list(function() colMins(w), function() matrixStats::colMins(W), "matrixStats::colMins"),
    colMaxs = list(function() colMaxs(w), function() matrixStats::colMaxs(W), "matrixStats::colMaxs"),
    colVars = list(function() colVars(w), function() matrixStats::colVars(W), "matrixStats::colVars"),
    `summary(x)` = list(function() summary(w), function() matrixStats::colRanges(W), "matrixStats::colRanges"),
    `x %*% v` = list(function() w %*% v, function() W %*% v, "W %*% v (R's BLAS)"),
    `v %*% x` = list(function() u %*% w, function() u %*% W, "u %*% W (R's BLAS)"))
columns <- do.call(rbind, lapply(names(kernels), function(nm) {
    k <- timed(kernels[[nm]][[1]])
    o <- timed(kernels[[nm]][[2]])
    data.frame(kernel = nm, seconds = k, rate = bytes / k / 1e9, of_bandwidth = bytes / k / 1e9 / bw(threads_max),
               peer = kernels[[nm]][[3]], peer_seconds = o)
}))
for (i in seq_len(nrow(columns)))
    say("%s: %.4f s, %.1f GB/s (%.2f of the 8-thread bandwidth); %s %.4f s", columns$kernel[i], columns$seconds[i],
        columns$rate[i], columns$of_bandwidth[i], columns$peer[i], columns$peer_seconds[i])
rm(W, w); invisible(gc())
note_load("columns")

## ---- memory of a fit at two n ---------------------------------------------------------
memory_of_fit <- function(n, p = 50) {
    script <- tempfile(fileext = ".R")
    writeLines(c(
        "suppressPackageStartupMessages({library(bigmemory); library(Kestrova)})",
        "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
        sprintf("n <- %d; p <- %d", as.integer(n), p),
        "x <- big.matrix(n, p, type = 'double'); set.seed(1)",
        "for (j in 1:p) x[, j] <- rnorm(n)",
        "rss <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024",
        "y <- rnorm(n)",
        "# R's heap: the peak over the fit, from gc(reset = TRUE); the process:",
        "# writing 5 to clear_refs resets its peak to the current resident size.",
        "heap <- function(g) sum(g[, 'max used'] * c(56, 8))",
        "used0 <- sum(gc(reset = TRUE)[, 'used'] * c(56, 8))",
        "cat('5', file = '/proc/self/clear_refs'); base <- rss()",
        "fit <- bigLm(x, y, threads = 8)",
        "peak <- heap(gc()) - used0",
        "returned <- as.numeric(object.size(fit))",
        "cat(hwm() - base, peak, returned, '\\n')"), script)
    out <- as.numeric(strsplit(system2(rscript, script, stdout = TRUE), " ")[[1]])
    c(n = n, growth = out[1], heap = out[2], returned = out[3], extra = out[2] - out[3])
}
memory <- rbind(memory_of_fit(if (quick) 2e5 else 5e5), memory_of_fit(if (quick) 8e5 else 2e6))
say("memory: extra beyond x, y and the fit's vectors: %s", paste(sprintf("n = %g: %.1f MB", memory[, "n"], memory[, "extra"] / 2^20), collapse = "; "))

## ---- report ------------------------------------------------------------------------------
# The measurements, for the plots and for the figures the README and the
# vignette quote (tools/doc_tables.R writes those from these files).
write.csv(fits, file.path(bench_dir, "engine-fits.csv"), row.names = FALSE)
write.csv(by_p, file.path(bench_dir, "engine-p.csv"), row.names = FALSE)
source(file.path(bench_dir, "engine-plots.R"))
draw_engine_plots(bench_dir, n_p = n_p)

fmt <- function(d) {
    num <- vapply(d, is.numeric, TRUE)
    d[num] <- lapply(d[num], function(v) formatC(v, digits = 4, format = "g"))
    c(paste("|", paste(names(d), collapse = " | "), "|"), paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
      apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
at <- function(n, p, t) fits[fits$n == n & fits$p == p & fits$threads == t, ]
big1 <- at(sizes[[1]][1], sizes[[1]][2], 1); big8 <- at(sizes[[1]][1], sizes[[1]][2], 8)
mid8 <- at(sizes[[2]][1], sizes[[2]][2], 8)
nar8 <- narrow[narrow$threads == threads_max, ]
col_ok <- columns$of_bandwidth >= 0.7 & columns$seconds < columns$peer_seconds
verdict <- function(ok) if (isTRUE(ok)) "met" else "missed"
targets <- data.frame(
    shape = c(sprintf("%g x %d, llt, residuals", big1$n, big1$p), sprintf("%g x %d, llt, residuals", big8$n, big8$p),
              sprintf("%g x %d, llt", n_w, p_w), sprintf("%g x 10, llt, residuals", n_narrow),
              sprintf("%g x %d", mid8$n, mid8$p),
              sprintf("`%s`", columns$kernel),
              sprintf("`summary(fit)` at p = %d", p_w), sprintf("scaling 1 -> 8 threads, %g x %d", big1$n, big1$p)),
    threads = c(1, 8, 8, 8, 8, rep(8, nrow(columns)), NA, NA),
    target = c("<= 1.5x the bound", "<= 1.5x the bound", "<= 1.5x the bound, faster than OpenBLAS",
               "<= 3x the bound", "<= 2x the bound", rep(">= 0.7x the bandwidth, faster than the peer", nrow(columns)),
               "< 1% of the fit", ">= 6.5x"),
    measured = c(sprintf("%.2fx", big1$over_bound), sprintf("%.2fx", big8$over_bound),
                 sprintf("%.2fx; %.3f s against OpenBLAS %.3f s", wide_fit / wide_bound, wide_fit, wide_openblas),
                 sprintf("%.2fx", nar8$fit / nar8$bound), sprintf("%.2fx", mid8$over_bound),
                 sprintf("%.2fx; %.4f s against %s %.4f s", columns$of_bandwidth, columns$seconds, columns$peer,
                         columns$peer_seconds),
                 sprintf("%.3f%% (%.4f s of %.3f s)", 100 * wide_summary / wide_fit, wide_summary, wide_fit),
                 sprintf("%.2fx", big1$kestrova / big8$kestrova)),
    status = c(verdict(big1$over_bound <= 1.5), verdict(big8$over_bound <= 1.5),
               verdict(wide_fit / wide_bound <= 1.5 && wide_fit < wide_openblas),
               verdict(nar8$fit / nar8$bound <= 3), verdict(mid8$over_bound <= 2),
               vapply(col_ok, verdict, ""), verdict(wide_summary / wide_fit < 0.01),
               verdict(big1$kestrova / big8$kestrova >= 6.5)))
targets$threads <- ifelse(is.na(targets$threads), "–", as.character(targets$threads))

# The sections other scripts append (bench/engine_changes.R's and
# bench/engine_misses.R's), from the first of them on, are kept.
target_file <- file.path(bench_dir, "engine.md")
kept <- character()
if (file.exists(target_file)) {
    old <- readLines(target_file)
    start <- suppressWarnings(min(match(c("## Changed rows, before and after", "## Causes of the misses"), old),
                                  na.rm = TRUE))
    if (!is.finite(start)) start <- NA
    if (!is.na(start)) kept <- c("", old[start:length(old)])
}
report <- c(
    "# The engine's targets",
    "",
    sprintf("Measured %s by `Rscript bench/engine.R%s`, on %d cores (`parallel::detectCores()`), kernel set `%s`.",
            format(Sys.Date()), if (quick) " --quick" else "", cores, .Call("kernel_set_big", NULL, PACKAGE = "Kestrova")),
    sprintf("Load average (1, 5, 15 min) after each part: %s.", paste(sprintf("%s %s", names(loads), loads), collapse = "; ")),
    sprintf("BLAS of this R: `%s`; the OpenBLAS cases ran in child processes with its `libblas.so.3`.", extSoftVersion()[["BLAS"]]),
    "",
    "## Conventions",
    "",
    "- Every time is the median of 5 samples, each a loop of the call repeated until it has run at least 0.25 s, divided by its repeats.",
    "- The limits are measured in the same run at each thread count: the read bandwidth by an eight-accumulator OpenMP sum over 2 GB, the FLOP rate by OpenBLAS's 4000 x 4000 DGEMM on the same number of threads.",
    "- The bound of a fit at t threads is max(8np / bandwidth(t), n(p+1)^2 / DGEMM(t)): one read of X, or the Gram of [X y] at DGEMM's rate. A fit with residuals reads X twice, so its floor is 2x the bound when the read dominates.",
    "- A column kernel's rate is the matrix's bytes over its time, against the 8-thread bandwidth.",
    "",
    "## Limits of the machine",
    "",
    fmt(data.frame(threads = limits$threads, `read bandwidth GB/s` = limits$bandwidth,
                   `OpenBLAS DGEMM GFLOP/s` = limits$dgemm, check.names = FALSE)),
    "",
    "## Targets",
    "",
    fmt(targets),
    "",
    "## LLT fits on an in-RAM big.matrix, with residuals, against `RcppEigen::fastLmPure(X[,], y, method = 2)`",
    "",
    fmt(fits),
    "",
    "![time against threads](engine-threads.png)",
    "",
    sprintf("## X'X against p, %g rows", n_p),
    "",
    fmt(by_p),
    "",
    "![time against p](engine-p.png)",
    "",
    "## Narrow fits",
    "",
    fmt(narrow),
    "",
    sprintf("A fit of 1e4 x 5: %.3f ms on 1 thread, %.3f ms on 8; its X'X pass alone %.3f ms on 8.",
            1e3 * small[["fit1"]], 1e3 * small[["fit8"]], 1e3 * small[["gram8"]]),
    "",
    sprintf("## Column kernels and products, %g x 20, 8 threads", n_c),
    "",
    fmt(columns),
    "",
    "## Memory of a fit (p = 50, fresh process, 8 threads)",
    "",
    fmt(data.frame(n = memory[, "n"], `resident growth MB` = memory[, "growth"] / 2^20,
                   `R heap peak MB` = memory[, "heap"] / 2^20, `returned MB` = memory[, "returned"] / 2^20,
                   `extra (heap peak - returned) MB` = memory[, "extra"] / 2^20, check.names = FALSE)),
    "",
    "The R heap's peak over the fit (`gc()`'s max used after `gc(reset = TRUE)`) less the fit object holds what the fit allocates in R beyond what it returns; the engine's own buffers (a few tiles and p x p partials per thread) are outside R's heap, in the resident growth, which R's allocator blurs by reusing memory it freed before.",
    "",
    "## Findings",
    "",
    "<!-- findings: written by hand after the run -->",
    kept)
writeLines(report, target_file)
say("wrote %s", target_file)
