# The QR pass beside the Gram pass, and beside the peers that reach QR
# accuracy: lm.fit on a copy of X and biglm's Givens rotations. Not run in
# CI; the figures go to bench/qr.md.
#
#   Rscript bench/qr.R [rows] [columns]     # default 1e6 x 100
#
# Kestrova from the library path; biglm where it is installed. Each timing
# is the median of `runs` elapsed times; lm.fit and biglm run once, being
# an order of magnitude slower.
suppressPackageStartupMessages({
    library(Kestrova)
    library(bigmemory)
})
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[[1]] else 1e6
p <- if (length(args) >= 2) args[[2]] else 100
runs <- 5

set.seed(1)
x <- big.matrix(n, p, type = "double")
for (j in seq_len(p)) x[, j] <- rnorm(n)
y <- as.double(x[, 1:5] %*% (1:5) + rnorm(n))

elapsed <- function(f, times = runs) {
    median(vapply(seq_len(times), function(i) {
        gc()
        system.time(f())[["elapsed"]]
    }, 0))
}
row <- function(what, threads, seconds) cat(sprintf("| %s | %d | %.3f |\n", what, threads, seconds))

cat(sprintf("%g x %d, intercept and response: [1 X y] of width %d; kernel set %s\n\n", n, p, p + 2,
            .Call("kernel_set_big", NULL, PACKAGE = "Kestrova")))
cat("| pass | threads | seconds |\n| --- | ---: | ---: |\n")
times <- list()
for (threads in c(8, 1)) {
    times[[paste("qr", threads)]] <- t_qr <-
        elapsed(function() Kestrova:::accumulateQR(x, 1:p, TRUE, y, threads = threads))
    times[[paste("gram", threads)]] <- t_gram <-
        elapsed(function() Kestrova:::accumulateGram(x, 1:p, TRUE, y, threads = threads))
    row("qr_big", threads, t_qr)
    row("gram_big", threads, t_gram)
}
t_lm <- elapsed(function() lm.fit(cbind(1, x[, ]), y), 1)
row("lm.fit(cbind(1, X[, ]), y), copy included", 1, t_lm)
t_biglm <- NA
if (requireNamespace("biglm", quietly = TRUE)) {
    # biglm reads a data frame in chunks, as it is meant to; the chunks'
    # conversion from the big.matrix is part of its cost.
    t_biglm <- elapsed(function() {
        chunk <- 1e5
        form <- as.formula(paste("y ~", paste0("X", seq_len(p), collapse = " + ")))
        fit <- NULL
        for (first in seq(1, n, by = chunk)) {
            rows <- first:min(n, first + chunk - 1)
            df <- data.frame(x[rows, ], y = y[rows])
            fit <- if (is.null(fit)) biglm::biglm(form, df) else update(fit, df)
        }
        fit
    }, 1)
    row("biglm, chunks of 1e5 rows", 1, t_biglm)
}
cat(sprintf("\nqr / gram: %.2f at 8 threads, %.2f at 1 thread\n", times[["qr 8"]] / times[["gram 8"]],
            times[["qr 1"]] / times[["gram 1"]]))
cat(sprintf("lm.fit / qr at 1 thread: %.1f; biglm / qr at 1 thread: %.1f\n", t_lm / times[["qr 1"]],
            t_biglm / times[["qr 1"]]))
