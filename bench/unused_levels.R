# The cost of fitting on the levels of the rows kept (R/kept_levels.R), old
# library against new, in turn: a factor fit on the terms road with no row
# left out (no count), with a subset that leaves every level (a count of
# the factor's column over the kept rows), and with a subset that empties a
# level (the count and a second fit), and the same with NA rows (a count
# that reads every column of the model); and the fit with no row left out
# and the subset that leaves every level without residuals, whose ratio is
# that of the count alone (the residuals of a subset are picked out of n).
# Run: Rscript bench/unused_levels.R OLD_LIB NEW_LIB [n] [runs]
args <- commandArgs(TRUE)
libs <- c(old = args[[1]], new = args[[2]])
n <- if (length(args) > 2) as.numeric(args[[3]]) else 2e6
runs <- if (length(args) > 3) as.integer(args[[4]]) else 5L
script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressMessages(library(Kestrova))",
  "n <- as.numeric(commandArgs(TRUE)[[1]]); runs <- as.integer(commandArgs(TRUE)[[2]])",
  "set.seed(1)",
  "m <- cbind(y = rnorm(n), x1 = rnorm(n), x2 = rnorm(n), g = sample(1:50, n, TRUE))",
  "m <- cbind(m, z = ifelse(m[, 'g'] == 7, NA, m[, 'x2']))",
  "bm <- bigmemory::as.big.matrix(m)",
  "cases <- list(",
  "  all_rows = quote(bigLm(y ~ x1 + x2 + factor(g), bm, threads = 4)),",
  "  subset_keeps_levels = quote(bigLm(y ~ x1 + x2 + factor(g), bm, subset = x1 > -1, threads = 4)),",
  "  all_rows_no_residuals = quote(bigLm(y ~ x1 + x2 + factor(g), bm, threads = 4, residuals = FALSE)),",
  "  subset_keeps_levels_no_residuals = quote(bigLm(y ~ x1 + x2 + factor(g), bm, subset = x1 > -1, threads = 4, residuals = FALSE)),",
  "  subset_empties_level = quote(bigLm(y ~ x1 + x2 + factor(g), bm, subset = g != 7, threads = 4)),",
  "  na_empties_level = quote(bigLm(y ~ x1 + z + factor(g), bm, threads = 4)))",
  "for (nm in names(cases)) {",
  "  t <- replicate(runs, system.time(suppressWarnings(eval(cases[[nm]])))[['elapsed']])",
  "  cat(sprintf('%s %.3f\\n', nm, median(t)))",
  "}"), script)
res <- list()
for (lib in names(libs)) {
  out <- system2("Rscript", c(script, n, runs), stdout = TRUE, env = paste0("R_LIBS=", libs[[lib]]))
  v <- do.call(rbind, strsplit(out, " "))
  res[[lib]] <- setNames(as.numeric(v[, 2]), v[, 1])
}
tab <- data.frame(case = names(res$old), old_s = res$old, new_s = res$new,
                  ratio = round(res$new / res$old, 2), row.names = NULL)
cat(sprintf("n = %.0f, 4 threads, medians of %d runs; load: %s\n", n, runs,
            paste(readLines("/proc/loadavg"), collapse = "")))
print(tab, row.names = FALSE)
