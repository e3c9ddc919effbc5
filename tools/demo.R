# Fits a model on a file-backed big.matrix by Kestrova's two methods and by
# stats::lm on the same data, and prints the coefficients and the times.
suppressPackageStartupMessages({
    library(bigmemory)
    library(Kestrova)
})

n <- as.numeric(Sys.getenv("KESTROVA_DEMO_ROWS", "1e6"))
p <- 10
dir <- file.path(tempdir(), "kestrova-demo")
dir.create(dir, showWarnings = FALSE)

cat(sprintf("Building a file-backed %.0f x %d big.matrix in %s ...\n", n, p, dir))
set.seed(42)
x <- filebacked.big.matrix(n, p, type = "double", backingfile = "x.bin",
                           descriptorfile = "x.desc", backingpath = dir,
                           dimnames = list(NULL, c("(Intercept)", paste0("x", 1:(p - 1)))))
x[, 1] <- 1
for (j in 2:p) x[, j] <- rnorm(n)
beta <- c(2, seq(-1, 1, length.out = p - 1))
y <- drop(x[, ] %*% beta) + rnorm(n)
flush(x)
cat(sprintf("%.0f MB on disk\n\n", file.size(file.path(dir, "x.bin")) / 2^20))

timed <- function(expr) {
    t <- system.time(value <- expr)[["elapsed"]]
    list(value = value, seconds = t)
}
llt <- timed(bigLm(x, y, method = "llt"))
ldlt <- timed(bigLm(x, y, method = "ldlt"))
base <- timed({
    X <- x[, ]
    stats::lm(y ~ 0 + X)
})

coefs <- cbind(`bigLm llt` = coef(llt$value), `bigLm ldlt` = coef(ldlt$value),
               `stats::lm` = unname(coef(base$value)))
print(signif(coefs, 8))
cat(sprintf("\nlargest difference from lm: %.2g\n",
            max(abs(coefs[, 1:2] - coefs[, 3]))))
cat(sprintf("\nseconds: bigLm llt %.2f, bigLm ldlt %.2f, copy + stats::lm %.2f\n",
            llt$seconds, ldlt$seconds, base$seconds))
