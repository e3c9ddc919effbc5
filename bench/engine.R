# The engine's targets, measured side by side in one run: fits against
# RcppEigen's fastLmPure, thread scaling, X'X against OpenBLAS, narrow
# designs against the read-bandwidth bound, the column summaries and
# products against the all-core bandwidth, a fit's extra memory at two n,
# and the cost of summary(). Not part of the test command.
#
#   Rscript bench/engine.R            writes bench/engine.md and two plots
#   Rscript bench/engine.R --quick    smaller sizes, to try the script
#
# OpenBLAS is used for its own cases only, in a child process: its Debian
# package is unpacked into a folder of the run (apt-get download, dpkg -x),
# so the system's BLAS is never changed. R finds it only when both
# LD_LIBRARY_PATH and R_LD_LIBRARY_PATH point at that folder.

argv <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% argv
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
work <- file.path(tempdir(), "engine-bench")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }
rscript <- file.path(R.home("bin"), "Rscript")
threads_max <- 8L
cores <- parallel::detectCores()

# system.time() counts milliseconds: a call shorter than about 50 ms is
# timed as a batch of calls that lasts at least that long, divided by the
# batch's size, so that no figure sits at the timer's resolution.
median_time <- function(expr_fun, runs = 5) {
    first <- system.time(expr_fun())[["elapsed"]]  # also the warm-up
    batch <- if (first >= 0.05) 1L else as.integer(min(1000, ceiling(0.05 / max(first, 1e-4))))
    median(vapply(seq_len(runs), function(i)
        system.time(for (k in seq_len(batch)) expr_fun())[["elapsed"]] / batch, 0))
}

## ---- helpers: bandwidth and OpenBLAS ------------------------------------------
shlib <- file.path(work, paste0("bandwidth", .Platform$dynlib.ext))
file.copy(file.path(bench_dir, "src", "bandwidth.c"), work, overwrite = TRUE)
withr_env <- Sys.getenv(c("PKG_CFLAGS", "PKG_LIBS"))
Sys.setenv(PKG_CFLAGS = "-fopenmp", PKG_LIBS = "-fopenmp")
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(shlib), shQuote(file.path(work, "bandwidth.c"))),
        stdout = FALSE, stderr = FALSE)
do.call(Sys.setenv, as.list(withr_env))
dyn.load(shlib)
bandwidth <- function(threads, gb = if (quick) 0.4 else 2) {
    a <- rnorm(gb * 1e9 / 8)
    t <- median_time(function() .Call("bench_parallel_sum", a, as.integer(threads)), 5)
    length(a) * 8 / t / 1e9
}

openblas_dir <- local({
    dir <- file.path(work, "openblas")
    lib <- list.files(dir, pattern = "^libblas\\.so\\.3$", recursive = TRUE, full.names = TRUE)
    if (!length(lib)) {
        dir.create(dir, showWarnings = FALSE)
        old <- setwd(dir)
        system("apt-get download libopenblas0-pthread >/dev/null 2>&1")
        for (deb in list.files(dir, pattern = "\\.deb$")) system2("dpkg", c("-x", deb, "."))
        setwd(old)
        lib <- list.files(dir, pattern = "^libblas\\.so\\.3$", recursive = TRUE, full.names = TRUE)
    }
    if (length(lib)) dirname(lib[1]) else NA_character_
})

# Runs R code in a child process with OpenBLAS on `threads` threads; returns
# what the code prints (one number per line).
with_openblas <- function(code, threads) {
    if (is.na(openblas_dir)) return(NA_real_)
    script <- tempfile(fileext = ".R")
    writeLines(c("cat(extSoftVersion()[['BLAS']], '\\n')", code), script)
    env <- c(sprintf("LD_LIBRARY_PATH=%s", openblas_dir), sprintf("R_LD_LIBRARY_PATH=%s", openblas_dir),
             sprintf("OPENBLAS_NUM_THREADS=%d", threads))
    out <- system2(rscript, script, stdout = TRUE, stderr = FALSE, env = env)
    blas_used <<- c(blas_used, out[1])
    as.numeric(out[length(out)])
}
blas_used <- character()

## ---- the machine -----------------------------------------------------------------
say("machine: %d cores, kernel set %s", cores, .Call("kernel_set_big", NULL, PACKAGE = "Kestrova"))
bw1 <- bandwidth(1); bw8 <- bandwidth(threads_max)
say("read bandwidth: %.1f GB/s on 1 thread, %.1f GB/s on %d", bw1, bw8, threads_max)
gemm_code <- c("set.seed(1); A <- matrix(rnorm(4000^2), 4000)", "invisible(A %*% A)",
               "t <- median(replicate(3, system.time(A %*% A)[['elapsed']]))", "cat(2 * 4000^3 / t / 1e9, '\\n')")
gemm1 <- with_openblas(gemm_code, 1); gemm8 <- with_openblas(gemm_code, threads_max)
say("OpenBLAS DGEMM: %.1f GFLOP/s on 1 thread, %.1f on %d", gemm1, gemm8, threads_max)

## ---- fits ------------------------------------------------------------------------
sizes <- if (quick) list(c(2e5, 50), c(2e4, 120)) else list(c(1e6, 100), c(1e5, 250))
thread_counts <- c(1L, 2L, 4L, 8L)
fit_rows <- list()
for (s in sizes) {
    n <- s[1]; p <- s[2]
    set.seed(42)
    X <- matrix(rnorm(n * p), n)
    y <- drop(X %*% rnorm(p)) + rnorm(n)
    x <- as.big.matrix(X)
    fast <- median_time(function() RcppEigen::fastLmPure(X, y, method = 2L))
    for (t in thread_counts) {
        k <- median_time(function() bigLm(x, y, method = "llt", threads = t))
        flops <- n * (p + 1)^2
        bound <- max(8 * n * p / (if (t == 1) bw1 else bw8 * min(t, threads_max) / threads_max) / 1e9,
                     flops / ((if (is.na(gemm1)) 40 else gemm1) * t) / 1e9)
        fit_rows[[length(fit_rows) + 1]] <- data.frame(n = n, p = p, threads = t, kestrova = k,
                                                       fastLmPure = fast, speedup = fast / k, bound = bound)
        say("fit %gx%d, %d threads: %.3f s; fastLmPure %.3f s (%.1fx); compute bound %.3f s",
            n, p, t, k, fast, fast / k, bound)
    }
    rm(X, x); invisible(gc())
}
fits <- do.call(rbind, fit_rows)

## ---- X'X against OpenBLAS, and time against p -------------------------------------
n_p <- if (quick) 5e4 else 2e5
p_values <- c(10, 25, 50, 100, 200, 400)
p_rows <- list()
for (p in p_values) {
    set.seed(p)
    X <- matrix(rnorm(n_p * p), n_p)
    x <- as.big.matrix(X)
    saveRDS(X, xfile <- file.path(work, "X.rds"))
    k1 <- median_time(function() { old <- options(Kestrova.threads = 1); on.exit(options(old)); crossprod(x) })
    k8 <- median_time(function() { old <- options(Kestrova.threads = 8); on.exit(options(old)); crossprod(x) })
    ob <- with_openblas(c(sprintf("X <- readRDS('%s')", xfile), "invisible(crossprod(X))",
                          "cat(median(replicate(5, system.time(crossprod(X))[['elapsed']])), '\\n')"), threads_max)
    fl <- median_time(function() RcppEigen::fastLmPure(X, rnorm(n_p), method = 2L), 3)
    p_rows[[length(p_rows) + 1]] <- data.frame(p = p, kestrova1 = k1, kestrova8 = k8, openblas8 = ob, fastLmPure = fl)
    say("crossprod %gx%d: Kestrova %.4f s (1 thread) %.4f s (8); OpenBLAS (8) %.4f s; fastLmPure fit %.4f s",
        n_p, p, k1, k8, ob, fl)
    rm(X, x); invisible(gc())
}
by_p <- do.call(rbind, p_rows)

## ---- narrow designs and the column summaries ------------------------------------
n_narrow <- if (quick) 2e5 else 1e6
set.seed(10)
X <- matrix(rnorm(n_narrow * 10), n_narrow)
y <- rnorm(n_narrow)
x <- as.big.matrix(X)
options(Kestrova.threads = threads_max)
narrow_gram <- median_time(function() Kestrova:::accumulateGram(x, 1:10, TRUE, y), 9)
narrow_fit <- median_time(function() bigLm(x, y, threads = threads_max), 9)
narrow_bound <- 8 * n_narrow * 11 / bw8 / 1e9
say("p = 10: X'X + X'y %.4f s (%.1fx the bound %.4f s), fit with residuals %.4f s (%.1fx)",
    narrow_gram, narrow_gram / narrow_bound, narrow_bound, narrow_fit, narrow_fit / narrow_bound)
set.seed(11)
W <- matrix(rnorm((if (quick) 2e6 else 1e7) * 20), ncol = 20)
w <- as.big.matrix(W)
bytes <- length(W) * 8
v <- rnorm(20); u <- rnorm(nrow(W))
summaries <- c(colSums = median_time(function() colSums(w)), colMeans = median_time(function() colMeans(w)),
               `x %*% v` = median_time(function() w %*% v), `v %*% x` = median_time(function() u %*% w))
summary_rates <- bytes / summaries / 1e9
for (nm in names(summaries)) say("%s: %.1f GB/s (%.2f of the all-core bandwidth)", nm, summary_rates[[nm]],
                                 summary_rates[[nm]] / bw8)
rm(W, w, X, x); invisible(gc())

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

## ---- summary() against the fit ---------------------------------------------------------
n_s <- if (quick) 1e5 else 1e6
set.seed(12)
x <- big.matrix(n_s, 200, type = "double")
for (j in 1:200) x[, j] <- rnorm(n_s)
y <- rnorm(n_s)
fit_time <- system.time(fit <- bigLm(x, y, threads = threads_max))[["elapsed"]]
summary_time <- median_time(function() summary(fit), 5)
say("summary after a %gx200 fit: %.4f s against %.3f s (%.2f%%)", n_s, summary_time, fit_time,
    100 * summary_time / fit_time)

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
report <- c(
    "# The engine's targets",
    "",
    sprintf("Measured %s by `Rscript bench/engine.R%s`, on %d cores (`parallel::detectCores()`), kernel set `%s`, load average at the end %s.",
            format(Sys.Date()), if (quick) " --quick" else "", cores, .Call("kernel_set_big", NULL, PACKAGE = "Kestrova"),
            paste(readLines("/proc/loadavg"), collapse = "")),
    sprintf("BLAS of this R: `%s`; the OpenBLAS cases ran with `%s`.", extSoftVersion()[["BLAS"]], paste(unique(blas_used), collapse = ", ")),
    "",
    "## Limits of the machine, measured in the same run",
    "",
    sprintf("- Read bandwidth (a plain OpenMP sum): %.1f GB/s on 1 thread, %.1f GB/s on %d.", bw1, bw8, threads_max),
    sprintf("- OpenBLAS DGEMM (4000 x 4000): %.1f GFLOP/s on 1 thread, %.1f on %d.", gemm1, gemm8, threads_max),
    "- A fit's bound is max(8np / bandwidth, n(p+1)^2 / FLOP rate), with the one-thread DGEMM rate times the threads.",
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
    "## Narrow and memory-bound work, 8 threads",
    "",
    sprintf("- p = 10, %g rows: X'X + X'y in %.4f s, %.2f x the one-pass bandwidth bound (%.4f s); the whole fit with residuals %.4f s, %.2f x.",
            n_narrow, narrow_gram, narrow_gram / narrow_bound, narrow_bound, narrow_fit, narrow_fit / narrow_bound),
    sprintf("- %s", paste(sprintf("`%s`: %.1f GB/s, %.2f x the all-core bandwidth", names(summaries), summary_rates, summary_rates / bw8))),
    "",
    "## Memory of a fit (p = 50, fresh process, 8 threads)",
    "",
    fmt(data.frame(n = memory[, "n"], `resident growth MB` = memory[, "growth"] / 2^20,
                   `R heap peak MB` = memory[, "heap"] / 2^20, `returned MB` = memory[, "returned"] / 2^20,
                   `extra (heap peak - returned) MB` = memory[, "extra"] / 2^20, check.names = FALSE)),
    "",
    "The R heap's peak over the fit (`gc()`'s max used after `gc(reset = TRUE)`) less the fit object holds what the fit allocates in R beyond what it returns; the engine's own buffers (a few tiles and p x p partials per thread) are outside R's heap, in the resident growth, which R's allocator blurs by reusing memory it freed before.",
    "",
    "## summary()",
    "",
    sprintf("After a %g x 200 fit of %.3f s, `summary(fit)` takes %.4f s: %.3f%% of the fit.", n_s, fit_time, summary_time,
            100 * summary_time / fit_time))
writeLines(report, file.path(bench_dir, "engine.md"))
say("wrote %s", file.path(bench_dir, "engine.md"))
