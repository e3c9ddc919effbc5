# bigGlm against speedglm::speedglm, biganalytics::bigglm.big.matrix and glm
# on one logistic regression, and bigGlm's parallel fit on future's
# multisession workers. Not part of CI: run by hand with the package (and
# speedglm, biganalytics, future where available) in the
# library paths, e.g.
#
#   R_LIBS=<library> Rscript bench/glm.R            1e6 x 50, 8 threads
#   R_LIBS=<library> Rscript bench/glm.R --n=1e5 --p=20 --threads=2 --runs=2
#   R_LIBS=<library> Rscript bench/glm.R --workers=0       no parallel fits
#
# Each fit is timed --runs times (median reported); the coefficients and
# iterations are compared with glm's on the same data. speedglm and glm need
# X in RAM as an R matrix; bigGlm and biganalytics read the big.matrix.
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
n <- opt("n", 1e6)
p <- opt("p", 50)
threads <- opt("threads", 8)
runs <- opt("runs", 3)
# --workers=1,2,4 (the default; --workers=0 for none): multisession workers
# of the parallel fits.
workersArg <- grep("^--workers=", argv, value = TRUE)
workers <- if (length(workersArg)) as.numeric(strsplit(sub(".*=", "", workersArg[length(workersArg)]), ",")[[1]]) else
    c(1, 2, 4)
workers <- workers[workers > 0]
suppressPackageStartupMessages(library(Kestrova))

set.seed(42)
X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
beta <- c(-0.5, rnorm(p, sd = 0.3 / sqrt(p / 10)))
y <- rbinom(n, 1, plogis(drop(beta[1] + X %*% beta[-1])))
big <- bigmemory::as.big.matrix(cbind(X, y = y))
data <- as.data.frame(cbind(X, y = y))
f <- stats::reformulate(colnames(X), "y")

timed <- function(expr) {
    expr <- substitute(expr)
    env <- parent.frame()
    value <- NULL
    times <- vapply(seq_len(runs), function(i) {
        gc()
        t <- system.time(value <<- eval(expr, env))[["elapsed"]]
        t
    }, 0)
    list(value = value, seconds = stats::median(times))
}

results <- list()
results$bigGlm <- timed(bigGlm(f, data = big, family = binomial(), threads = threads))
results$bigGlm1 <- timed(bigGlm(f, data = big, family = binomial(), threads = 1))
results$glm <- timed(glm(f, family = binomial(), data = data))
if (requireNamespace("speedglm", quietly = TRUE)) {
    # speedglm's matrix interface: X with its column of ones, in RAM.
    X1 <- cbind(1, X)
    results$speedglm <- timed(speedglm::speedglm.wfit(y, X1, family = binomial()))
}
if (requireNamespace("biganalytics", quietly = TRUE)) {
    # biganalytics' wrapper of biglm::bigglm on the same big.matrix of y and
    # X, with bigglm's own defaults (maxit 8, tolerance 1e-7) and chunks of
    # 1e5 rows.
    results$biganalytics <- timed(biganalytics::bigglm.big.matrix(f, data = big, family = binomial(),
                                                                  chunksize = 1e5))
}
parallelWorkers <- if (length(workers) && requireNamespace("future", quietly = TRUE)) workers else numeric()
if (length(parallelWorkers)) {
    # parallel = TRUE reads a file-backed copy of the same rows, split into
    # the default ranges (a function of n alone, so every plan sums the
    # same ranges); the workers are started, and have loaded the package,
    # before the timing.
    dir <- tempfile("bench-glm-")
    dir.create(dir)
    fb <- bigmemory::as.big.matrix(cbind(X, y = y), backingfile = "x.bin", backingpath = dir,
                                   descriptorfile = "x.desc")
    old <- future::plan()
    for (k in parallelWorkers) {
        future::plan(future::multisession, workers = k)
        invisible(bigGlm(y ~ x1, data = fb, family = binomial(), parallel = TRUE, threads = 1))
        results[[sprintf("parallel%d", k)]] <- timed(bigGlm(f, data = fb, family = binomial(),
                                                            parallel = TRUE, threads = 2))
    }
    future::plan(old)
}

g <- results$glm$value
b <- results$bigGlm$value
labels <- c(bigGlm = sprintf("bigGlm, %d threads", threads), bigGlm1 = "bigGlm, 1 thread", glm = "glm",
            speedglm = "speedglm.wfit", biganalytics = "biganalytics::bigglm.big.matrix",
            stats::setNames(sprintf("bigGlm parallel, %d multisession workers x 2 threads", parallelWorkers),
                            sprintf("parallel%d", parallelWorkers)))
iterations <- function(v) if (!is.null(v$iter)) v$iter else v$iterations
report <- data.frame(
    fit = unname(labels[names(results)]),
    seconds = vapply(results, `[[`, 0, "seconds"),
    iterations = vapply(results, function(r) as.numeric(iterations(r$value)), 0),
    max.abs.coef.diff.vs.glm = vapply(results, function(r)
        max(abs(unname(stats::coef(r$value)) - unname(coef(g)))), 0),
    row.names = NULL)
report$speedup.vs.this <- report$seconds / report$seconds[1]
cat(sprintf("logistic regression, n = %g, p = %g, %s, %d run(s) each, median seconds\n",
            n, p, format(Sys.time(), "%Y-%m-%d %H:%M"), runs))
cat(sprintf("load averages at the end: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(report, digits = 4, row.names = FALSE)
cat(sprintf("identical coefficients 1 vs %d threads: %s\n", threads,
            identical(coef(b), coef(results$bigGlm1$value))))
if (length(parallelWorkers)) {
    fits <- lapply(sprintf("parallel%d", parallelWorkers), function(nm) results[[nm]]$value)
    cat(sprintf("parallel fits (%d ranges): identical coefficients for every number of workers: %s; ",
                fits[[1]]$chunks, all(vapply(fits, function(x) identical(coef(x), coef(fits[[1]])), NA))),
        sprintf("max abs difference from the fit in one process: %.2e\n", max(abs(coef(fits[[1]]) - coef(b)))))
}
cat(sprintf("se max relative difference vs glm: %.2e\n",
            max(abs(summary(b)$coefficients[, 2] / summary(g)$coefficients[, 2] - 1))))
cat(sprintf("deviance difference vs glm: %.2e, AIC difference: %.2e\n",
            deviance(b) - deviance(g), AIC(b) - AIC(g)))
