# drop1() of a bigLm fit over p single-column terms: the sub-models from one
# factorisation and the inverse's blocks (what drop1 does), against one
# factorisation per term (what it did, and still does where a column is
# aliased). Not part of the test command.
#
#   Rscript bench/drop1.R [p]

suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
argv <- commandArgs(trailingOnly = TRUE)
p <- if (length(argv)) as.integer(argv[1]) else 200L
timed <- function(f) {
    f()
    one <- function() {
        k <- 0; t0 <- proc.time()[[3]]
        repeat { f(); k <- k + 1; t <- proc.time()[[3]] - t0; if (t >= 0.25) return(t / k) }
    }
    median(vapply(1:5, function(i) one(), 0))
}
set.seed(1)
n <- 5 * p
X <- matrix(rnorm(n * p), n, dimnames = list(NULL, sprintf("x%03d", seq_len(p))))
y <- drop(X %*% rnorm(p)) + rnorm(n)
fit <- bigLm(as.big.matrix(X), y, threads = 1)
ts <- Kestrova:::termStructure(fit)
each <- function() vapply(seq_len(p), function(t) Kestrova:::subModel(fit, fit$columns[ts$assign != t]), c(0, 0))
stopifnot(isTRUE(all.equal(unname(each()), unname(Kestrova:::dropTerms(fit, fit$columns, ts$assign, seq_len(p))),
                           tolerance = 1e-10)))
t_each <- timed(each)
t_drop1 <- timed(function() drop1(fit))
cat(sprintf("p = %d terms: drop1 %.4f s; one factorisation per term %.4f s (%.0fx); load %s\n",
            p, t_drop1, t_each, t_each / t_drop1, paste(readLines("/proc/loadavg"), collapse = "")))
