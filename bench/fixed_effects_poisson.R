# Poisson with absorbed fixed effects: y ~ x1 + ... + x5 | g (one factor of
# 1e5 levels) and | g + h (1e5 and 1e3 levels), counts y ~ rpois(exp(x'b +
# effects)), bigGlm of an older library (--old=, the road through R) and of
# the installed one (the compiled passes) against fixest::fepois on the same
# data in RAM, 8 threads. Not part of the test command.
#
#   Rscript bench/fixed_effects_poisson.R --old=/path/to/lib    1e6 rows, writes bench/fixed_effects_poisson.md
#   Rscript bench/fixed_effects_poisson.R --n=1e7 --old=...     another number of rows
#   Rscript bench/fixed_effects_poisson.R --quick               1e5 rows, to try the script
#
# Each library's fits run in a child R process of their own, in turn, each
# fit --reps times (3 by default), the median kept with the load average
# beside it, since the machine may be shared.

argv <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
    v <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), argv, value = TRUE))
    if (length(v)) v else default
}
quick <- "--quick" %in% argv
n <- if (quick) 1e5 else as.numeric(arg("n", "1e6"))
reps <- as.integer(arg("reps", "3"))
old <- arg("old", "")
threads <- 8L
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")

makeData <- function(n) {
    set.seed(1)
    X <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
    g <- sample(1e5, n, TRUE)
    h <- sample(1e3, n, TRUE)
    a <- rnorm(1e5, sd = 0.3)
    c <- rnorm(1e3, sd = 0.3)
    y <- rpois(n, exp(drop(X %*% c(0.1, -0.1, 0.05, 0.2, 0)) + a[g] + c[h]))
    data.frame(y = y, X, g = g, h = h)
}

models <- list(`y ~ x1..x5 | g` = y ~ x1 + x2 + x3 + x4 + x5 | g,
               `y ~ x1..x5 | g + h` = y ~ x1 + x2 + x3 + x4 + x5 | g + h)

# The fits of one library, in a child process: the median seconds, the
# iterations and the coefficients of each model.
kestrovaRuns <- function(lib, n, reps, threads, models, makeData) {
    suppressPackageStartupMessages(library(Kestrova, lib.loc = lib))
    bm <- bigmemory::as.big.matrix(as.matrix(makeData(n)))
    load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
    lapply(models, function(f) {
        before <- load()
        fit <- NULL
        secs <- vapply(seq_len(reps), function(i) {
            invisible(gc())
            system.time(fit <<- if ("threads" %in% names(formals(Kestrova:::feGlm)))
                bigGlm(f, data = bm, family = poisson(), threads = threads)
            else bigGlm(f, data = bm, family = poisson()))[["elapsed"]]
        }, 0)
        list(seconds = median(secs), load = before, iterations = fit$iterations, coef = coef(fit))
    })
}

libs <- c(if (nzchar(old)) c(main = old), this = dirname(system.file(package = "Kestrova")))
if (!nzchar(libs[["this"]])) stop("Kestrova is not installed in this library path")
runs <- lapply(libs, function(lib) callr::r(kestrovaRuns, args = list(lib, n, reps, threads, models, makeData),
                                             env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1")))

df <- makeData(n)
fixestRuns <- lapply(models, function(f) {
    before <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
    fit <- NULL
    secs <- vapply(seq_len(reps), function(i) {
        invisible(gc())
        system.time(fit <<- fixest::fepois(f, df, nthreads = threads, notes = FALSE))[["elapsed"]]
    }, 0)
    list(seconds = median(secs), load = before, iterations = fit$iterations, coef = coef(fit))
})

rows <- list()
for (m in names(models)) {
    for (lib in names(runs)) {
        r <- runs[[lib]][[m]]
        rows[[length(rows) + 1L]] <- data.frame(model = m, fit = sprintf("bigGlm (%s), %d threads", lib, threads),
                                                seconds = r$seconds, iterations = r$iterations, load = r$load,
                                                maxCoefDiff = max(abs(r$coef - fixestRuns[[m]]$coef)))
    }
    r <- fixestRuns[[m]]
    rows[[length(rows) + 1L]] <- data.frame(model = m, fit = sprintf("fixest::fepois, %d threads", threads),
                                            seconds = r$seconds, iterations = r$iterations, load = r$load,
                                            maxCoefDiff = 0)
}
out <- do.call(rbind, rows)
print(out)

lines <- c("# Poisson with absorbed fixed effects", "",
           sprintf("`Rscript bench/fixed_effects_poisson.R --n=%g`: %g rows, 5 regressors, counts; g of 1e5 levels, h of 1e3; %d threads; the median of %d runs; `load` is the load average before the runs (the machine is shared). `maxCoefDiff` is the largest difference of a coefficient from fepois'.",
                   n, n, threads, reps), "",
           "| model | fit | seconds | iterations | load | maxCoefDiff |", "| --- | --- | ---: | ---: | ---: | ---: |",
           sprintf("| `%s` | %s | %.2f | %d | %.1f | %.1e |", gsub("|", "\\|", out$model, fixed = TRUE), out$fit, out$seconds, as.integer(out$iterations),
                   out$load, out$maxCoefDiff))
if (!quick) writeLines(lines, file.path(bench_dir, "fixed_effects_poisson.md"))
