# Residuals in a file against residuals in R: time and R's memory of one fit
# on a file-backed matrix. Run by hand: Rscript bench/residual_file.R [n] [p]
# (defaults 4e6 and 20); the data go to a temporary folder, removed at the
# end. Each fit runs in an R process of its own, so that the heap growth of
# one case (R collects garbage later once its heap has grown) does not
# inflate the peak of the next.
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 4e6
p <- if (length(args) >= 2) as.integer(args[2]) else 20L
threads <- 8L
dir <- tempfile("kestrova-residuals-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
X <- filebacked.big.matrix(n, p + 1, type = "double", backingfile = "xy.bin", descriptorfile = "xy.desc",
                           backingpath = dir, dimnames = list(NULL, c("y", paste0("x", seq_len(p)))))
set.seed(1)
block <- 1e6
for (a in seq(1, n, by = block)) {
    rows <- a:min(n, a + block - 1)
    Z <- matrix(rnorm(length(rows) * p), ncol = p)
    X[rows, ] <- cbind(drop(Z %*% seq_len(p) / p) + rnorm(length(rows)), Z)
}
rm(Z)
one <- function(kind) {
    unlink(file.path(dir, c("xy-residuals.bin", "xy-residuals.desc")))
    code <- sprintf('
        suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
        X <- attach.big.matrix("%s")
        f <- as.formula(paste("y ~", paste0("x", seq_len(%d), collapse = " + ")))
        invisible(bigLm(f, data = X, residuals = FALSE, threads = %d))  # warm the page cache
        gc(reset = TRUE); before <- sum(gc()[, 2])
        t <- system.time(fit <- bigLm(f, data = X, residuals = %s, threads = %d))[["elapsed"]]
        cat(t, sum(gc()[, 6]) - before, "\\n")',
        file.path(dir, "xy.desc"), p, threads, kind, threads)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}
kinds <- c(file = '"file"', vectors = "TRUE", none = "FALSE")
res <- lapply(kinds, function(k) do.call(rbind, lapply(1:2, function(i) one(k))))
cat(sprintf("n = %.0f, p = %d, %d threads, load average %s\n", n, p, threads,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat("| residuals | seconds (best of 2) | R heap peak of the fit (MB) |\n|---|---:|---:|\n")
for (k in names(res)) cat(sprintf("| %s | %.2f | %.0f |\n", k, min(res[[k]][, 1]), max(res[[k]][, 2])))
