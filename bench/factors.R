# Factor terms read by the engine from their codes, against the plain Gram
# pass of the numeric columns and against crossprod(model.matrix()) in RAM:
# y ~ x1 + ... + x10 + factor(g), 1e6 rows, 8 threads, g with 20, 500 and
# 5000 levels. Not part of the test command.
#
#   Rscript bench/factors.R            writes bench/factors.md
#   Rscript bench/factors.R --quick    1e5 rows, to try the script
#
# model.matrix at 1e6 rows would need n x (G + 11) doubles (4 GB at 500
# levels, 40 GB at 5000), and R's crossprod of it runs on one thread of
# the reference BLAS: it runs on the first `mm_rows` rows and its time is
# scaled to n rows, marked as such in the table.

argv <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% argv
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }

n <- if (quick) 1e5 else 1e6
threads <- 8L
p <- 10L
runs <- 11L
median_time <- function(f, runs) {
    f()
    median(vapply(seq_len(runs), function(i) system.time(f())[["elapsed"]], 0))
}

rows <- list()
for (G in c(20L, 500L, 5000L)) {
    set.seed(G)
    g <- sample.int(G, n, replace = TRUE)
    X <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", 1:p)))
    y <- drop(X %*% rnorm(p)) + rnorm(G)[g] + rnorm(n)
    x <- as.big.matrix(cbind(y = y, X, g = g), type = "double")
    rm(X)
    layout <- list(intercept = TRUE,
                   dense = lapply(2:(p + 1), function(j) list(op = 1L, arg = as.double(j))),
                   response = list(op = 1L, arg = 1),
                   factors = list(list(columns = p + 2L, levels = G)))
    # The two passes alternate, so that a change of the machine's load falls on both.
    terms_pass <- function() Kestrova:::termsGram(x, layout, threads = threads)
    plain_pass <- function() Kestrova:::accumulateGram(x, 2:(p + 1), intercept = TRUE, response = 1,
                                                       threads = threads)
    terms_pass(); plain_pass()
    both <- vapply(seq_len(runs), function(i)
        c(system.time(terms_pass())[["elapsed"]], system.time(plain_pass())[["elapsed"]]), c(0, 0))
    t_terms <- median(both[1, ])
    t_plain <- median(both[2, ])
    K <- contr.treatment(G)
    blocks <- Kestrova:::termsGram(x, layout, threads = threads)
    t_expand <- if (G <= 500L) median_time(function() Kestrova:::expandTermsGram(blocks, list(K)), 3)
                else NA_real_

    mm_rows <- min(n, floor(2.5e10 / (G + p + 1)^2))
    df <- as.data.frame(x[seq_len(mm_rows), ])
    df$g <- factor(df$g, levels = seq_len(G))
    form <- reformulate(c(paste0("x", 1:p), "g"), response = "y")
    t_mm <- system.time({
        M <- model.matrix(form, df)
        xtx <- crossprod(M)
        xty <- crossprod(M, df$y)
    })[["elapsed"]] * n / mm_rows
    part <- Kestrova:::termsGram(x, layout, threads = threads, rows = c(0, mm_rows))
    ours <- Kestrova:::expandTermsGram(part, list(K))
    o <- c(1:(p + 1), p + 1 + seq_len(G - 1))  # model.matrix's order is ours here
    agree <- max(abs(ours$xtx[o, o] - xtx) / pmax(1, abs(xtx)))
    rm(M, xtx, df)
    say("G = %d: terms %.3f s, plain %.3f s, model.matrix %.1f s (from %d rows), agree %.1e",
        G, t_terms, t_plain, t_mm, mm_rows, agree)
    rows[[length(rows) + 1L]] <- data.frame(
        levels = G, terms = t_terms, plain = t_plain, ratio = t_terms / t_plain,
        expand = t_expand, model_matrix = t_mm, mm_rows = mm_rows,
        speedup = t_mm / t_terms, agree = agree)
    rm(x)
    gc()
}
res <- do.call(rbind, rows)

fmt <- function(v, d = 3) ifelse(is.na(v), "not run", formatC(v, format = "f", digits = d))
out <- c(
    "# Factor terms from their codes",
    "",
    sprintf("`Rscript bench/factors.R`, %s; %g rows, %d threads, %d numeric columns + factor(g); medians of %d alternating runs.",
            format(Sys.time(), "%Y-%m-%d"), n, threads, p, runs),
    sprintf("Machine: %d cores, load average at the end %s (shared with other work: figures are noisy).",
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")),
    "",
    "- **terms**: `termsGram`, one pass: the dense Gram of [1 x1..x10 y] and the factor's blocks (level counts, per-level sums of every dense column).",
    "- **plain**: the existing Gram pass over [1 x1..x10 y] alone.",
    "- **expand**: `expandTermsGram` with treatment coding, in R (dense K'DK; not run at 5000 levels, where a dense K is 5000 x 4999).",
    "- **model.matrix**: `model.matrix` + `crossprod(X)` + `crossprod(X, y)` in RAM, one thread of the reference BLAS, timed on the first `mm rows` rows and scaled to n.",
    "- **agree**: the largest difference, relative to max(1, |entry|), between the two X'X on those rows.",
    "",
    "| levels | terms (s) | plain (s) | terms / plain | expand (s) | model.matrix (s, scaled) | mm rows | model.matrix / terms | agree |",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %d | %s | %s | %s | %s | %s | %d | %s | %.1e |", res$levels, fmt(res$terms), fmt(res$plain),
            fmt(res$ratio, 2), fmt(res$expand), fmt(res$model_matrix, 1), as.integer(res$mm_rows),
            fmt(res$speedup, 0), res$agree))
if (!quick) writeLines(out, file.path(bench_dir, "factors.md")) else writeLines(out)

# A logistic fit with the same 500-level factor, bigGlm's road over terms:
# termsGlm (one terms_irls_big pass per iteration, X'WX expanded from the
# blocks in R) on 1e6 rows and 8 threads, against glm() and
# speedglm::speedglm() on the same data as a data.frame in RAM. Those two
# form the n x 510 model matrix (4 GB at 1e6 rows) and copies of it, more
# than this shared machine can spare: they run on the first `glm_rows` rows
# and their times are scaled to n (both are linear in n for a fixed model),
# marked as such; their coefficients on those rows are compared with
# termsGlm's on the same rows.
G <- 500L
set.seed(20)
g <- sample.int(G, n, replace = TRUE)
X <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", 1:p)))
eta <- drop(X %*% rnorm(p, sd = 0.3)) + rnorm(G, sd = 0.5)[g]
y <- rbinom(n, 1, plogis(eta))
x <- as.big.matrix(cbind(y = y, X, g = g), type = "double")
rm(X, eta)
layout <- list(intercept = TRUE,
               dense = lapply(2:(p + 1), function(j) list(op = 1L, arg = as.double(j))),
               response = list(op = 1L, arg = 1),
               factors = list(list(columns = p + 2L, levels = G)), dropIncomplete = TRUE)
K <- list(contr.treatment(G))
terms_fit <- function(data) Kestrova:::termsGlm(data, layout, K, binomial(), threads = threads)
fit <- terms_fit(x)
t_terms_glm <- median(vapply(1:3, function(i) system.time(terms_fit(x))[["elapsed"]], 0))
one_pass <- function() Kestrova:::termsIrlsPass(x, layout, "binomial", "logit", NULL, NULL, FALSE,
                                                threads = threads)
t_pass <- median(vapply(1:5, function(i) system.time(one_pass())[["elapsed"]], 0))

glm_rows <- min(n, 1e5)
df <- as.data.frame(x[seq_len(glm_rows), ])
df$g <- factor(df$g, levels = seq_len(G))
form <- reformulate(c(paste0("x", 1:p), "g"), response = "y")
t_glm <- system.time(ref <- glm(form, binomial(), df))[["elapsed"]] * n / glm_rows
have_speedglm <- requireNamespace("speedglm", quietly = TRUE)
t_speedglm <- if (have_speedglm)
    system.time(sref <- speedglm::speedglm(form, df, binomial()))[["elapsed"]] * n / glm_rows else NA_real_
head_fit <- terms_fit(as.big.matrix(x[seq_len(glm_rows), ], type = "double"))
agree_glm <- max(abs(head_fit$coefficients - coef(ref)))
agree_speedglm <- if (have_speedglm) max(abs(head_fit$coefficients - coef(sref))) else NA_real_
rm(df, x)
say("logistic, G = %d: termsGlm %.2f s (%d iterations, one pass %.3f s), glm %.1f s, speedglm %.1f s (scaled from %d rows)",
    G, t_terms_glm, fit$iter, t_pass, t_glm, t_speedglm, glm_rows)

glm_out <- c(
    "",
    "## A logistic fit with a 500-level factor",
    "",
    sprintf("`y ~ x1 + ... + x10 + factor(g)`, binomial(logit), g with %d levels, %g rows, %d threads; termsGlm the median of 3 fits, one pass the median of 5.",
            G, n, threads),
    "",
    "- **termsGlm**: the whole fit on the big.matrix, glm.fit's iterations, each one `terms_irls_big` pass (the working weights and response, the dense Gram and the factor's blocks) and, in R, `expandTermsGram` to the 510 x 510 X'WX and its solve.",
    "- **one pass**: one `termsIrlsPass` alone.",
    sprintf("- **glm**, **speedglm**: `glm(form, binomial(), df)` and `speedglm::speedglm(form, df, binomial())` on a data.frame in RAM, timed on the first %d rows and scaled to n (their model matrix at n rows is 4 GB, with copies beside it).", as.integer(glm_rows)),
    sprintf("- **agree**: the largest difference between termsGlm's coefficients and theirs on those %d rows.", as.integer(glm_rows)),
    "",
    "| termsGlm (s) | iterations | one pass (s) | glm (s, scaled) | speedglm (s, scaled) | glm / termsGlm | speedglm / termsGlm | agree glm | agree speedglm |",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %d | %s | %s | %s | %s | %s | %.1e | %.1e |", fmt(t_terms_glm, 2), fit$iter, fmt(t_pass),
            fmt(t_glm, 1), fmt(t_speedglm, 1), fmt(t_glm / t_terms_glm, 0), fmt(t_speedglm / t_terms_glm, 0),
            agree_glm, agree_speedglm))
if (!quick) cat(glm_out, file = file.path(bench_dir, "factors.md"), sep = "\n", append = TRUE) else
    writeLines(glm_out)
