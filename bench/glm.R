# bigGlm against speedglm::speedglm and glm on one logistic regression.
# Not part of CI: run by hand with the package and speedglm installed in the
# library paths, e.g.
#
#   R_LIBS=<library> Rscript bench/glm.R            1e6 x 50, 8 threads
#   R_LIBS=<library> Rscript bench/glm.R --n=1e5 --p=20 --threads=2 --runs=2
#
# Each fit is timed --runs times (median reported); the coefficients and
# iterations are compared with glm's on the same data. speedglm and glm need
# X in RAM as an R matrix; bigGlm reads the big.matrix in place.
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
n <- opt("n", 1e6)
p <- opt("p", 50)
threads <- opt("threads", 8)
runs <- opt("runs", 3)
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

g <- results$glm$value
b <- results$bigGlm$value
report <- data.frame(
    fit = c(sprintf("bigGlm, %d threads", threads), "bigGlm, 1 thread", "glm",
            if (!is.null(results$speedglm)) "speedglm.wfit"),
    seconds = vapply(results, `[[`, 0, "seconds"),
    iterations = c(b$iter, results$bigGlm1$value$iter, g$iter,
                   if (!is.null(results$speedglm)) results$speedglm$value$iter),
    max.abs.coef.diff.vs.glm = c(max(abs(coef(b) - coef(g))),
                                 max(abs(coef(results$bigGlm1$value) - coef(g))), 0,
                                 if (!is.null(results$speedglm))
                                     max(abs(unname(results$speedglm$value$coefficients) - unname(coef(g))))),
    row.names = NULL)
report$speedup.vs.this <- report$seconds / report$seconds[1]
cat(sprintf("logistic regression, n = %g, p = %g, %s, %d run(s) each, median seconds\n",
            n, p, format(Sys.time(), "%Y-%m-%d %H:%M"), runs))
cat(sprintf("load averages at the end: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(report, digits = 4, row.names = FALSE)
cat(sprintf("identical coefficients 1 vs %d threads: %s\n", threads,
            identical(coef(b), coef(results$bigGlm1$value))))
cat(sprintf("se max relative difference vs glm: %.2e\n",
            max(abs(summary(b)$coefficients[, 2] / summary(g)$coefficients[, 2] - 1))))
cat(sprintf("deviance difference vs glm: %.2e, AIC difference: %.2e\n",
            deviance(b) - deviance(g), AIC(b) - AIC(g)))
