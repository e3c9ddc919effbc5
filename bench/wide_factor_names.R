# The fit of y ~ x1 + ... + x5 + factor(g), g with --levels levels, on the
# terms road: its elapsed time and the peak memory of the process, which the
# names of the factor's columns once cost (model.matrix's dense contrasts of
# a 5000-level factor are 200 MB). Not part of CI: run by hand, once per
# library, e.g.
#
#   R_LIBS=<library> /usr/bin/time -f "%M kB" Rscript bench/wide_factor_names.R --levels=5000
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
source(file.path(bench_dir, "options.R"))
refuseUnknownOptions(c("n", "levels", "threads"))
n <- as.numeric(opt("n", 1e6))
G <- as.integer(opt("levels", 5000))
threads <- as.integer(opt("threads", 4))
suppressPackageStartupMessages(library(Kestrova))
set.seed(1)
X <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
g <- sample.int(G, n, TRUE)
bm <- bigmemory::as.big.matrix(cbind(y = drop(X %*% (1:5)) + g / G + rnorm(n), X, g = g))
rm(X, g)
invisible(gc())
t <- system.time(fit <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 + factor(g), data = bm, threads = threads))[["elapsed"]]
cat(sprintf("levels %d, n %.0f, %d threads: %.2f s, road %s, %d coefficients; load %s\n", G, n, threads, t,
            fit$road, length(coef(fit)), sub(".*load average: ", "", system("uptime", intern = TRUE))))
