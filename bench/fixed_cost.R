# The fixed cost of a small fit, before and after a change and against
# libgomp's wait policy: bigLm on
# 1e4 x 5 and 1e6 x 10 at 1 and 8 threads, each setting in child processes
# of its own (libgomp reads OMP_WAIT_POLICY and GOMP_SPINCOUNT once, when it
# is loaded, so a package cannot set them per region), the settings taken
# in turn three times so that the machine's other load falls on all alike.
# Not part of the test command; nothing here changes the user's session.
#
#   Rscript bench/fixed_cost.R [BEFORE_LIB]
#
# With BEFORE_LIB (an R library holding another build of Kestrova), the
# default setting is also timed on that build, in turn with this one.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
work <- file.path(tempdir(), "fixed-cost")
before <- commandArgs(trailingOnly = TRUE)[1]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
source(file.path(bench_dir, "engine_limits.R"))
settings <- list(default = character(), passive = "OMP_WAIT_POLICY=passive", active = "OMP_WAIT_POLICY=active",
                 `spincount 1e4` = "GOMP_SPINCOUNT=10000")
code <- c("suppressPackageStartupMessages({library(bigmemory); library(Kestrova)})",
          "for (s in list(c(1e4, 5), c(1e6, 10))) { set.seed(1); n <- s[1]; p <- s[2]",
          "  x <- as.big.matrix(matrix(rnorm(n * p), n)); y <- rnorm(n)",
          "  for (t in c(1L, 8L)) cat(timed(function() bigLm(x, y, threads = t)), '\\n') }")
cases <- c("1e4 x 5, 1 thread", "1e4 x 5, 8 threads", "1e6 x 10, 1 thread", "1e6 x 10, 8 threads")
runs <- lapply(1:3, function(r) c(lapply(settings, function(env) child(code, env = env)),
                                  if (!is.na(before)) list(`default, before` = child(code, lib = before))))
table <- sapply(names(runs[[1]]), function(s) apply(sapply(runs, function(r) r[[s]]), 1, median))
rownames(table) <- cases
print(signif(1e3 * table, 3))
cat(sprintf("milliseconds per fit, median of 3 runs; load %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
