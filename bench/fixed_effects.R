# Fixed effects absorbed, y ~ x1 + ... + x5 | g (one factor of 1e5 levels)
# and | g + h (1e5 and 1e3 levels), against the plain 5-column fit of the
# same rows and fixest::feols on the same data in RAM. Not part of the
# test command.
#
#   Rscript bench/fixed_effects.R            1e7 rows, writes bench/fixed_effects.md
#   Rscript bench/fixed_effects.R --n=1e6    another number of rows
#   Rscript bench/fixed_effects.R --quick    1e5 rows, to try the script
#
# Each fit runs --reps times (3 by default) and the median is kept, with the
# load average beside it, since the machine may be shared; the big.matrix is
# in RAM.

argv <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% argv
nArg <- sub("^--n=", "", grep("^--n=", argv, value = TRUE))
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }

repsArg <- sub("^--reps=", "", grep("^--reps=", argv, value = TRUE))
reps <- if (length(repsArg)) as.integer(repsArg) else 3L
n <- if (quick) 1e5 else if (length(nArg)) as.numeric(nArg) else 1e7
threads <- 8L
set.seed(1)
X <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
g <- sample(1e5, n, TRUE)
h <- sample(1e3, n, TRUE)
y <- drop(X %*% c(1, -1, 0.5, 2, 0)) + g / 1e4 + h / 100 + rnorm(n)
bm <- as.big.matrix(cbind(y = y, X, g = g, h = h))
df <- data.frame(y = y, X, g = g, h = h)
rm(X, g, h, y); invisible(gc())

load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
# The median of `reps` runs of expr, evaluated in the caller so that its
# assignment stays; the load average before the runs goes in `lastLoad`.
lastLoad <- NA
time <- function(expr) {
    e <- substitute(expr)
    env <- parent.frame()
    lastLoad <<- load()
    median(vapply(seq_len(reps), function(i) { invisible(gc()); system.time(eval(e, env))[["elapsed"]] }, 0))
}
rows <- list()
# `rowSweeps`: how many of the sweeps read the rows (none when the tables
# of level pairs were held, `pairs` of them).
# `solve`: how the effects were solved (the fit's effectsMethod).
add <- function(model, fit, seconds, sweeps = NA, pairs = NA, solve = NA) {
    rowSweeps <- if (is.na(sweeps) || grepl("feols", fit)) NA else if (!is.na(pairs) && pairs > 0) 0 else sweeps
    rows[[length(rows) + 1L]] <<- data.frame(model = model, fit = fit, seconds = seconds, sweeps = sweeps,
                                             rowSweeps = rowSweeps, pairs = pairs, solve = solve, load = lastLoad)
    say("%-28s %-30s %8.3f s  sweeps %s (over the rows %s)  pairs %s  %s  load %.1f", model, fit, seconds, sweeps,
        rowSweeps, pairs, solve, lastLoad)
}
pairsOf <- function(fit) if (is.null(fit$pairs)) NA else fit$pairs
solveOf <- function(fit) if (is.null(fit$effectsMethod)) "conjugate gradient" else fit$effectsMethod

t0 <- time(plain <- bigLm(y ~ x1 + x2 + x3 + x4 + x5, data = bm, threads = threads, residuals = FALSE))
add("y ~ x1..x5", "bigLm, 8 threads", t0)
t1 <- time(fe1 <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g, data = bm, threads = threads))
add("y ~ x1..x5 | g", "bigLm, 8 threads", t1, fe1$sweeps)
t1b <- time(fe1one <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g, data = bm, threads = 1L))
add("y ~ x1..x5 | g", "bigLm, 1 thread", t1b, fe1one$sweeps)
say("one factor: 1 and 8 threads identical: %s", identical(coef(fe1), coef(fe1one)) &&
    identical(vcov(fe1), vcov(fe1one)))
haveFixest <- requireNamespace("fixest", quietly = TRUE)
if (haveFixest) {
    t2 <- time(o1 <- fixest::feols(y ~ x1 + x2 + x3 + x4 + x5 | g, df, nthreads = threads, notes = FALSE))
    add("y ~ x1..x5 | g", "feols, 8 threads", t2)
    say("one factor: max |coef difference| %.2g", max(abs(coef(fe1) - coef(o1))))
}
t3 <- time(fe2 <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data = bm, threads = threads))
add("y ~ x1..x5 | g + h", "bigLm, 8 threads", t3, fe2$sweeps, pairsOf(fe2), solveOf(fe2))
t5 <- time(fe2one <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data = bm, threads = 1L))
add("y ~ x1..x5 | g + h", "bigLm, 1 thread", t5, fe2one$sweeps, pairsOf(fe2one), solveOf(fe2one))
say("two factors: 1 and 8 threads identical: %s", identical(coef(fe2), coef(fe2one)))
if (!is.null(fe2$effectsMethod) && fe2$effectsMethod == "elimination") {
    # The sweeps on the same tables, for the elimination's gain.
    t7 <- time(fe2cg <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data = bm, threads = threads, fixef.exact = 0))
    add("y ~ x1..x5 | g + h", "bigLm, fixef.exact = 0, 8 threads", t7, fe2cg$sweeps, pairsOf(fe2cg), solveOf(fe2cg))
    say("two factors: eliminated and swept: max |coef difference| %.2g", max(abs(coef(fe2) - coef(fe2cg))))
}
if (!is.null(fe2$pairs)) {
    t6 <- time(fe2rows <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data = bm, threads = threads, fixef.pairs = 0))
    add("y ~ x1..x5 | g + h", "bigLm, fixef.pairs = 0, 8 threads", t6, fe2rows$sweeps, 0, solveOf(fe2rows))
    say("two factors: in memory and over the rows: max |coef difference| %.2g", max(abs(coef(fe2) - coef(fe2rows))))
}
if (haveFixest) {
    t4 <- time(o2 <- fixest::feols(y ~ x1 + x2 + x3 + x4 + x5 | g + h, df, nthreads = threads, notes = FALSE))
    add("y ~ x1..x5 | g + h", "feols, 8 threads", t4, max(o2$iterations), solve = "alternating projections")
    say("two factors: max |coef difference| %.2g", max(abs(coef(fe2) - coef(o2))))
}
# A file-backed copy, fitted in a child process that only attaches it: the
# dummy columns of g would need n x 1e5 doubles, far more than the machine's
# memory; the child's peak resident memory (which counts the pages of the
# file it maps) is reported beside the file's size.
fileFit <- NULL
if (!quick) {
    dir <- tempfile("fe-bench")
    dir.create(dir)
    fb <- deepcopy(bm, backingfile = "panel.bin", descriptorfile = "panel.desc", backingpath = dir)
    rm(fb); invisible(gc())
    child <- sprintf(paste0(
        "suppressPackageStartupMessages({library(bigmemory); library(Kestrova)});",
        "x <- attach.big.matrix(file.path('%s', 'panel.desc'));",
        "t <- system.time(f <- bigLm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data = x, threads = %d))[['elapsed']];",
        "hwm <- grep('VmHWM', readLines('/proc/self/status'), value = TRUE);",
        "cat(t, f$sweeps, as.numeric(gsub('[^0-9]', '', hwm)) / 1024, if (is.null(f$pairs)) NA else f$pairs, '\\n')"), dir, threads)
    lastLoad <- load()
    res <- suppressWarnings(as.numeric(strsplit(trimws(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(child)),
                                              stdout = TRUE)), " +")[[1L]]))
    fileFit <- list(seconds = res[1L], sweeps = res[2L], peak = res[3L],
                    file = file.size(file.path(dir, "panel.bin")) / 2^20, load = lastLoad)
    add("y ~ x1..x5 | g + h", "bigLm, file-backed, 8 threads", res[1L], res[2L], res[4L], solveOf(fe2))
    say("file-backed: file %.0f MiB, child's peak resident memory %.0f MiB", fileFit$file, fileFit$peak)
    unlink(dir, recursive = TRUE)
}
tab <- do.call(rbind, rows)
if (!quick) {
    out <- file.path(bench_dir, "fixed_effects.md")
    lines <- c(sprintf("# Fixed effects absorbed: %.0e rows, 5 regressors", n), "",
               sprintf("Generated by bench/fixed_effects.R on %s, %s, median of %d runs each.", format(Sys.Date()),
                       R.version.string, reps), "",
               "| model | fit | seconds | sweeps | sweeps over the rows | pairs held | effects solved by | load |",
               "|---|---|---:|---:|---:|---:|---|---:|",
               sprintf("| `%s` | %s | %.3f | %s | %s | %s | %s | %.1f |", gsub("|", "\\|", tab$model, fixed = TRUE),
                       tab$fit, tab$seconds, ifelse(is.na(tab$sweeps), "", tab$sweeps),
                       ifelse(is.na(tab$rowSweeps), "", tab$rowSweeps),
                       ifelse(is.na(tab$pairs), "", format(tab$pairs, big.mark = ",", trim = TRUE)),
                       ifelse(is.na(tab$solve), "", tab$solve), tab$load))
    if (!is.null(fileFit))
        lines <- c(lines, "", sprintf(paste("File-backed (a child process attaching the descriptor): file %.0f MiB,",
                                            "peak resident memory of the child %.0f MiB, pages of the mapped file",
                                            "included."), fileFit$file, fileFit$peak))
    writeLines(lines, out)
}
