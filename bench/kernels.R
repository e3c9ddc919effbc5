# Speed of the big-matrix utilities against base R on the same values held
# as an ordinary R matrix (X[, ]). Not a test: it prints the best of a few
# runs of each and the ratio base R / Kestrova (above 1: Kestrova is faster).
#
# Usage: Rscript bench/kernels.R [rows] [columns] [runs]
#        (defaults 1e6 x 50, 3 runs; needs Kestrova and bigmemory installed)

suppressPackageStartupMessages({
  library(bigmemory)
  library(Kestrova)
})

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
p <- if (length(args) >= 2) as.integer(args[2]) else 50L
runs <- if (length(args) >= 3) as.integer(args[3]) else 3L

set.seed(1)
X <- big.matrix(n, p, type = "double")
for (j in seq_len(p)) X[, j] <- rnorm(n)
R <- X[, ]
v <- rnorm(p)
u <- rnorm(n)
address <- X@address

# The best elapsed time of `runs` evaluations of a quoted call.
best <- function(call) {
  min(vapply(seq_len(runs), function(i) {
    gc(FALSE)
    system.time(eval(call, globalenv()))[["elapsed"]]
  }, 0))
}

cases <- list(
  colsums = list(quote(.Call("colsums_big", address, PACKAGE = "Kestrova")), quote(colSums(R))),
  colmin = list(quote(.Call("colmin_big", address, PACKAGE = "Kestrova")), quote(apply(R, 2, min))),
  colmax = list(quote(.Call("colmax_big", address, PACKAGE = "Kestrova")), quote(apply(R, 2, max))),
  crossprod = list(quote(.Call("crossprod_big", address, PACKAGE = "Kestrova")), quote(crossprod(R))),
  prod_vec = list(quote(.Call("prod_vec_big", address, v, PACKAGE = "Kestrova")), quote(drop(R %*% v))),
  prod_vec_right = list(quote(.Call("prod_vec_big_right", u, address, PACKAGE = "Kestrova")), quote(drop(u %*% R)))
)

cat(sprintf("double big.matrix %.0f x %d, best of %d runs, seconds\n\n", n, p, runs))
cat(sprintf("%-15s %10s %10s %8s %s\n", "entry", "Kestrova", "base R", "ratio", "same result"))
for (name in names(cases)) {
  ours <- eval(cases[[name]][[1]])
  theirs <- eval(cases[[name]][[2]])
  same <- isTRUE(all.equal(ours, theirs, check.attributes = FALSE))
  t_ours <- best(cases[[name]][[1]])
  t_base <- best(cases[[name]][[2]])
  cat(sprintf("%-15s %10.4f %10.4f %8.2f %s\n", name, t_ours, t_base, t_base / t_ours, same))
}
