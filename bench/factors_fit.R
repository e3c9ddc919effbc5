# Whole fits on the terms road, against the fit of plain columns, the
# chunks road (model.matrix on chunks of rows, as every fit with a factor
# ran before) and fixest::feols with factor(g) as a regressor:
#   y ~ x1 + ... + x10 + factor(g), g with 20, 500 and 5000 levels;
#   y ~ x1 * factor(f) + log(x2) + I(x3^2) against as many plain columns;
#   weights and subset as column expressions against the same as vectors.
# 1e6 rows, 8 threads, residuals = FALSE (the fit's own statistics and
# solve; residuals are one more pass). Writes the section "Whole fits" of
# bench/factors.md, after the pass-level figures of bench/factors.R.
#
#   Rscript bench/factors_fit.R            1e6 rows
#   Rscript bench/factors_fit.R --quick    1e5 rows, to try the script

argv <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% argv
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
say <- function(...) { cat(format(Sys.time(), "%H:%M:%S "), sprintf(...), "\n", sep = ""); flush(stdout()) }

n <- if (quick) 1e5 else 1e6
threads <- 8L
runs <- if (quick) 3L else 5L
chunk_rows <- min(n, 1e5)   # the chunks road runs on these rows, scaled to n
has_fixest <- requireNamespace("fixest", quietly = TRUE)

# Medians of alternating runs, so that a change of the machine's load falls on all.
alternate <- function(fs, runs) {
    for (f in fs) f()
    t <- vapply(seq_len(runs), function(i) vapply(fs, function(f) system.time(f())[["elapsed"]], 0),
                numeric(length(fs)))
    apply(matrix(t, length(fs)), 1L, median)
}

set.seed(1)
p <- 21L
X <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", 1:p)))
X[, "x2"] <- abs(X[, "x2"]) + 0.5
f <- sample.int(10L, n, replace = TRUE)
w <- sample(c(0, 0.5, 1, 2), n, replace = TRUE)
gs <- lapply(c(20L, 500L, 5000L), function(G) sample.int(G, n, replace = TRUE))
y <- drop(X[, 1:10] %*% rnorm(10)) + rnorm(20)[gs[[1]]] + rnorm(n)
x <- as.big.matrix(cbind(y = y, X, f = f, w = w, g20 = gs[[1]], g500 = gs[[2]], g5000 = gs[[3]]),
                   type = "double")
head_x <- as.big.matrix(x[seq_len(chunk_rows), ], type = "double")
rm(X)
invisible(gc())

ten <- paste0("x", 1:10, collapse = " + ")
plainForm <- as.formula(paste("y ~", ten))
fit <- function(form, data = x, ...) function() bigLm(form, data = data, threads = threads, residuals = FALSE, ...)

rows <- list()
add <- function(model, road, seconds, against, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(model = model, road = road, seconds = seconds,
                                             ratio = seconds / against, note = note)
}

# y ~ x1..x10 + factor(g)
for (G in c(20L, 500L, 5000L)) {
    gv <- paste0("g", G)
    form <- as.formula(paste("y ~", ten, "+ factor(", gv, ")"))
    road <- bigLm(form, data = head_x, threads = threads, residuals = FALSE)$road
    stopifnot(road == "terms")
    say("G = %d: road checked", G)
    t <- alternate(list(fit(plainForm), fit(form)), runs)
    add(sprintf("x1..x10 + factor(g), %d levels", G), "terms", t[2], t[1], "ratio to x1..x10")
    if (G == 20L) add("x1..x10", "engine", t[1], t[1])
    say("G = %d: terms timed", G)
    if (G <= 500L) {
        old <- options(kestrova.road = "chunks")
        tc <- system.time(bigLm(form, data = head_x, threads = threads, residuals = FALSE))[["elapsed"]] *
            n / chunk_rows
        options(old)
        add(sprintf("x1..x10 + factor(g), %d levels", G), "chunks", tc, t[1],
            sprintf("scaled from %.0f rows", chunk_rows))
    }
    if (has_fixest && G <= 500L) {
        df <- as.data.frame(x[, c("y", paste0("x", 1:10), gv)])
        ff <- as.formula(paste("y ~", ten, "+ factor(", gv, ")"))
        tf <- median(vapply(seq_len(3L), function(i)
            system.time(fixest::feols(ff, df, nthreads = threads, lean = TRUE, notes = FALSE))[["elapsed"]], 0))
        add(sprintf("x1..x10 + factor(g), %d levels", G), "fixest::feols", tf, t[1],
            sprintf("data.frame in RAM; feols / terms = %.1f", tf / t[2]))
        rm(df)
    }
    say("G = %d done", G)
}

# y ~ x1 * factor(f) + log(x2) + I(x3^2): 22 columns, against 21 plain ones and the intercept.
form <- y ~ x1 * factor(f) + log(x2) + I(x3^2)
plain21 <- as.formula(paste("y ~", paste0("x", 1:21, collapse = " + ")))
t <- alternate(list(fit(plain21), fit(form)), runs)
add("x1 * factor(f) + log(x2) + I(x3^2), 22 columns", "terms", t[2], t[1], "ratio to x1..x21")
add("x1..x21, 22 columns", "engine", t[1], t[1])
old <- options(kestrova.road = "chunks")
tc <- system.time(bigLm(form, data = head_x, threads = threads, residuals = FALSE))[["elapsed"]] * n / chunk_rows
options(old)
add("x1 * factor(f) + log(x2) + I(x3^2), 22 columns", "chunks", tc, t[1],
    sprintf("scaled from %.0f rows", chunk_rows))

# Weights and subset: column expressions against vectors.
wv <- x[, "w"] * 2
sv <- x[, "x3"] > -1
t <- alternate(list(
    function() bigLm(plainForm, data = x, weights = wv, subset = sv, threads = threads, residuals = FALSE),
    function() bigLm(plainForm, data = x, weights = w * 2, subset = x3 > -1, threads = threads, residuals = FALSE)),
    runs)
add("x1..x10, weights = w * 2, subset = x3 > -1", "terms (expressions)", t[2], t[1], "ratio to vectors")
add("x1..x10, weights and subset as vectors", "engine (vectors)", t[1], t[1])
form <- as.formula(paste("y ~", ten, "+ factor(g500)"))
t2 <- alternate(list(
    function() bigLm(form, data = x, weights = wv, subset = sv, threads = threads, residuals = FALSE),
    function() bigLm(form, data = x, weights = w * 2, subset = x3 > -1, threads = threads, residuals = FALSE)),
    runs)
stopifnot(bigLm(form, data = head_x, weights = wv[seq_len(chunk_rows)], subset = sv[seq_len(chunk_rows)],
                threads = threads, residuals = FALSE)$road == "terms")
add("x1..x10 + factor(g), 500 levels, weights and subset", "terms (expressions)", t2[2], t2[1],
    "ratio to vectors")
add("x1..x10 + factor(g), 500 levels, weights and subset as vectors", "terms (vectors)", t2[1], t2[1])

# Residuals: one more pass, termsRowProduct with per-term effects.
t3 <- alternate(list(fit(form), function() bigLm(form, data = x, threads = threads, residuals = TRUE)), runs)
add("x1..x10 + factor(g), 500 levels, residuals = TRUE", "terms", t3[2], t3[1], "ratio to residuals = FALSE")

# bigGlm, logistic, with a 500-level factor: the native terms IRLS pass
# against glm (and speedglm where installed) on a data.frame in RAM, timed
# on the first glm_rows rows and scaled to n (their model matrix at n rows
# is 4 GB, with copies beside it).
glm_rows <- min(n, 2e4)
eta <- drop(x[, "x1"] * 0.5 - x[, "x2"] * 0.3) + (rnorm(500L) / 2)[x[, "g500"]]
set.seed(2)
x[, "y"] <- rbinom(n, 1L, plogis(eta))
rm(eta)
glmForm <- as.formula(paste("y ~", ten, "+ factor(g500)"))
gfit <- bigGlm(glmForm, data = x, family = binomial(), threads = threads)
stopifnot(gfit$road == "terms")
tg <- median(vapply(seq_len(if (quick) 1L else 3L), function(i)
    system.time(bigGlm(glmForm, data = x, family = binomial(), threads = threads))[["elapsed"]], 0))
add("bigGlm logistic, x1..x10 + factor(g), 500 levels", "terms", tg, tg,
    sprintf("%d iterations", gfit$iter))
df <- as.data.frame(x[seq_len(glm_rows), c("y", paste0("x", 1:10), "g500")])
tr <- system.time(ref <- glm(glmForm, family = binomial(), data = df))[["elapsed"]] * n / glm_rows
head_g <- bigGlm(glmForm, data = as.big.matrix(as.matrix(df)), family = binomial(), threads = threads)
add("bigGlm logistic, x1..x10 + factor(g), 500 levels", "glm", tr, tg,
    sprintf("scaled from %.0f rows; glm / bigGlm = %.0f; coefficients agree to %.1e", glm_rows, tr / tg,
            max(abs(coef(head_g) - coef(ref)), na.rm = TRUE)))
if (requireNamespace("speedglm", quietly = TRUE)) {
    ts <- system.time(speedglm::speedglm(glmForm, df, binomial()))[["elapsed"]] * n / glm_rows
    add("bigGlm logistic, x1..x10 + factor(g), 500 levels", "speedglm", ts, tg,
        sprintf("scaled from %.0f rows; speedglm / bigGlm = %.0f", glm_rows, ts / tg))
} else add("bigGlm logistic, x1..x10 + factor(g), 500 levels", "speedglm", NA, tg, "not installed here")
rm(df)
say("glm done")

res <- do.call(rbind, rows)
print(res)

load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
section <- c(
    "## Whole fits",
    "",
    sprintf("`Rscript bench/factors_fit.R`, %s; %g rows, %d threads, `bigLm(..., residuals = FALSE)` unless said; medians of %d alternating runs.",
            format(Sys.Date()), n, threads, runs),
    sprintf("Machine: %d cores, load average at the end %s (shared with other work: figures are noisy).",
            parallel::detectCores(), load),
    if (!has_fixest) "fixest is not installed here: its rows are missing." else
        sprintf(paste("fixest %s, `feols(..., nthreads = %d, lean = TRUE)` on a data.frame in RAM;",
                      "not run at 5000 levels, where its model matrix would be 1e6 x 5011 doubles (40 GB)."),
                as.character(utils::packageVersion("fixest")), threads),
    "",
    "| model | road | seconds | ratio | note |",
    "|---|---|---:|---:|---|",
    sprintf("| %s | %s | %.3f | %.2f | %s |", res$model, res$road, res$seconds, res$ratio, res$note),
    "",
    "Where the time of a fit with a factor went before this run, by Rprof at 500 levels (0.2 s a fit):",
    "`parallel::detectCores()`, asked by every pass for the default threads, runs a shell command (about",
    "20 ms, now asked once a session); `colMaxs()` over all rows built and checked an index of n rows;",
    "the levels were found in two passes where one does; and the dense solve and covariance of 511",
    "columns. At 5000 levels the dense solve and covariance of 5011 columns took the 85 s. The factor's",
    "block of X'X is diagonal: the solve now eliminates it through the Schur complement of the other",
    "columns (R/block_solve.R), and the standard errors come from the diagonal of the inverse alone. What",
    "remains at 5000 levels is R's work on the Gram of 5012 columns the fit keeps (about 0.2 s) and",
    "model.matrix of one row, which builds the 5000 x 4999 contrasts to name the columns (about 0.3 s).",
    "")
md <- file.path(bench_dir, "factors.md")
old <- if (file.exists(md)) readLines(md) else character()
cut <- match("## Whole fits", old)
if (!is.na(cut)) old <- old[seq_len(cut - 1L)]
if (!quick) writeLines(c(old, section), md) else writeLines(section)
