# The fit over future's workers on one machine: 1, 2 and 4 multisession
# workers (one thread each) against the in-process fit on 1 and 4 threads,
# on a file-backed matrix in the page cache. Worker start-up is timed apart:
# a plan is made once and serves many fits.
#
#   R_LIBS=<library with Kestrova> Rscript bench/parts.R [rows] [columns]
#
# Writes bench/parts.md.
suppressPackageStartupMessages({
    library(Kestrova)
    library(future)
})
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 4e6
p <- if (length(args) >= 2L) as.integer(args[[2L]]) else 20L
rounds <- 3L
chunks <- 8L

dir <- file.path(tempdir(), "kestrova-parts-bench")
dir.create(dir, showWarnings = FALSE)
x <- bigmemory::filebacked.big.matrix(n, p + 1L, type = "double", backingfile = "x.bin",
                                      descriptorfile = "x.desc", backingpath = dir,
                                      dimnames = list(NULL, c("y", paste0("x", seq_len(p)))))
set.seed(1)
beta <- rnorm(p)
block <- 2^18
for (first in seq(1, n, by = block)) {
    rows <- first:min(n, first + block - 1)
    X <- matrix(rnorm(length(rows) * p), ncol = p)
    x[rows, ] <- cbind(drop(X %*% beta) + rnorm(length(rows)), X)
}
bigmemory::flush(x)
f <- stats::as.formula(paste("y ~", paste(colnames(x)[-1L], collapse = " + ")))

best <- function(expr) {
    expr <- substitute(expr)
    env <- parent.frame()
    eval(expr, env)  # warm: the pages in the cache, the workers' packages loaded
    min(vapply(seq_len(rounds), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

results <- list()
for (threads in c(1L, 4L)) {
    results[[length(results) + 1L]] <- data.frame(
        run = sprintf("in process, %d thread%s", threads, if (threads > 1L) "s" else ""),
        startup = NA_real_, seconds = best(bigLm(f, data = x, residuals = FALSE, threads = threads)))
}
reference <- coef(bigLm(f, data = x, parallel = TRUE, chunks = chunks, threads = 1L))
for (workers in c(1L, 2L, 4L)) {
    startup <- system.time(plan(multisession, workers = workers))[["elapsed"]]
    # A plan's workers start lazily in some versions of future: one tiny
    # future makes sure they are up before the fits are timed.
    startup <- startup + system.time(future::value(future::future(1)))[["elapsed"]]
    fit <- bigLm(f, data = x, parallel = TRUE, chunks = chunks, threads = 1L)
    stopifnot(identical(coef(fit), reference))
    seconds <- best(bigLm(f, data = x, parallel = TRUE, chunks = chunks, threads = 1L))
    results[[length(results) + 1L]] <- data.frame(
        run = sprintf("multisession, %d worker%s x 1 thread", workers, if (workers > 1L) "s" else ""),
        startup = startup, seconds = seconds)
    plan(sequential)
}
results <- do.call(rbind, results)
print(results)

out <- c("# The fit over future's workers on one machine", "",
         sprintf(paste("n = %.0f rows, p = %d columns of doubles (%.0f MB, file-backed, in the page",
                       "cache), %d row ranges; best of %d after a warm-up; %s, %d cores, R %s, future %s."),
                 n, p, n * (p + 1) * 8 / 2^20, chunks, rounds, Sys.info()[["machine"]],
                 parallel::detectCores(), getRversion(), packageVersion("future")), "",
         "| run | worker start-up (s) | fit (s) |", "|---|---:|---:|",
         sprintf("| %s | %s | %.2f |", results$run,
                 ifelse(is.na(results$startup), "", sprintf("%.2f", results$startup)), results$seconds),
         "", "Every parallel fit gave the same coefficients to the bit.")
writeLines(out, "bench/parts.md")
# The vignette's table is written from this file by tools/doc_tables.R
# (copied to vignettes/bench-parts.csv).
utils::write.csv(cbind(results, n = n, p = p, chunks = chunks, rounds = rounds,
                       cores = parallel::detectCores(), R = as.character(getRversion()),
                       future = as.character(packageVersion("future"))),
                 "bench/parts.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
