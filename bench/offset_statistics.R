# The cost of a fit with an offset that keeps no residuals (its R-squared
# needs the offset's sums X'Wo, o'Wo, sum wo): 2e6 x 10, 8 threads. Run with
# the library to measure first on R_LIBS; prints the median of `reps` fits.
#   R_LIBS=<lib> Rscript bench/offset_statistics.R [reps]
suppressMessages({library(Kestrova); library(bigmemory)})
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1L]]) else 7L
n <- 2e6
p <- 10
set.seed(1)
X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
o <- rnorm(n)
y <- drop(X %*% seq_len(p)) + o + rnorm(n)
bm <- as.big.matrix(cbind(y = y, X))
f <- stats::reformulate(colnames(X), "y")
time <- function(expr) system.time(expr)[["elapsed"]]
invisible(bigLm(f, bm, offset = o, residuals = FALSE, threads = 8))  # warm the pages
withOffset <- replicate(reps, time(bigLm(f, bm, offset = o, residuals = FALSE, threads = 8)))
without <- replicate(reps, time(bigLm(f, bm, residuals = FALSE, threads = 8)))
cat(sprintf("offset, residuals = FALSE: %.3f s; no offset: %.3f s (median of %d; load %s)\n",
            median(withOffset), median(without), reps,
            paste(utils::tail(strsplit(readLines("/proc/loadavg"), " ")[[1L]], -2L)[1L], collapse = "")))
