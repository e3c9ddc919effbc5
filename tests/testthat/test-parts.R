# Partial fits and the fit over future's workers: parts of any rows merge to
# the fit of all of them, survive saveRDS, refuse to merge across models,
# and the plan that computes them changes no bit of the result.

parts_data <- function(n = 2000, seed = 7) {
    set.seed(seed)
    D <- data.frame(y = rnorm(n), a = rnorm(n), b = runif(n), g = sample(1:4, n, TRUE),
                    w = runif(n, 0.5, 2))
    D$y <- D$y + 2 * D$a - D$b + D$g
    D
}

# The whole fit and lm agree with a fit merged from parts on what a part
# fit knows: everything but the residuals.
expect_merged_like <- function(fit, ref, info) {
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9, info = info)
    expect_equal(summary(fit)$coefficients, summary(ref)$coefficients, tolerance = 1e-8, info = info)
    expect_equal(sigma(fit), sigma(ref), tolerance = 1e-9, info = info)
    expect_identical(nobs(fit), nobs(ref), info = info)
    expect_identical(df.residual(fit), df.residual(ref), info = info)
    expect_equal(summary(fit)$fstatistic, summary(ref)$fstatistic, tolerance = 1e-8, info = info)
}

test_that("parts over uneven splits merge to the fit of all their rows, as lm gives it", {
    D <- parts_data()
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    n <- nrow(D)
    lv <- list(g = 1:4)
    cases <- list(
        list(f = y ~ a + b, method = "llt"),
        list(f = y ~ a + b, method = "qr"),
        list(f = y ~ a + factor(g) + I(b^2), method = "ldlt"),
        list(f = y ~ a + factor(g), method = "qr"))
    splits <- list(
        uneven = list(c(1, 7), c(8, 1500), c(1501, n)),
        indices = list(seq(1, n, by = 2), seq(2, n, by = 2)),
        single = list(c(1, n)))
    for (case in cases) for (s in names(splits)) {
        info <- paste(deparse(case$f), case$method, s)
        parts <- lapply(splits[[s]], function(r)
            bigLmPart(case$f, bm, rows = r, weights = w, method = case$method, levels = lv, threads = 2))
        fit <- bigLm(do.call(c, parts))
        ref <- lm(case$f, D, weights = w)
        expect_merged_like(fit, ref, info)
        expect_equal(anova(fit)[["Sum Sq"]], anova(ref)[["Sum Sq"]], tolerance = 1e-8, info = info)
        expect_equal(predict(fit, D[1:5, ]), predict(ref, D[1:5, ]), tolerance = 1e-9, info = info)
        expect_null(residuals(fit))
        expect_equal(nobs(Reduce(`+`, parts)), n, info = info)
    }
    # A subset and a vector of weights, given for all rows of the data, are
    # taken for the rows of each part.
    wv <- D$w
    parts <- list(bigLmPart(y ~ a, bm, rows = c(1, 999), weights = wv, subset = b > 0.3),
                  bigLmPart(y ~ a, bm, rows = 1000:n, weights = wv, subset = b > 0.3))
    expect_merged_like(bigLm(parts[[1]] + parts[[2]]), lm(y ~ a, D, weights = w, subset = b > 0.3),
                       "subset and weights")
    # The matrix interface.
    X <- as_big(cbind(one = 1, as.matrix(D[, c("a", "b")])))
    fit <- bigLm(bigLmPart(X, D$y, rows = c(1, 333)) + bigLmPart(X, D$y, rows = c(334, n)))
    expect_equal(unname(coef(fit)), unname(coef(lm(y ~ a + b, D))), tolerance = 1e-9)
})

test_that("a part is a few kilobytes, survives saveRDS and merges in another R process", {
    D <- parts_data()
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    p1 <- bigLmPart(y ~ a + factor(g), bm, rows = c(1, 900), method = "qr", levels = list(g = 1:4))
    p2 <- bigLmPart(y ~ a + factor(g), bm, rows = c(901, 2000), method = "qr", levels = list(g = 1:4))
    expect_lt(length(serialize(p1, NULL)), 20000)
    files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
    saveRDS(p1, files[1])
    saveRDS(p2, files[2])
    expect_identical(coef(bigLm(c(readRDS(files[1]), readRDS(files[2])))), coef(bigLm(c(p1, p2))))
    out <- tempfile(fileext = ".rds")
    code <- sprintf(paste0("suppressMessages(library(Kestrova)); f <- bigLm(readRDS('%s') + readRDS('%s'));",
                           "saveRDS(list(coef(f), summary(f)$coefficients), '%s')"),
                    files[1], files[2], out)
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = FALSE,
                      stderr = FALSE)
    expect_identical(status, 0L)
    there <- readRDS(out)
    fit <- bigLm(p1 + p2)
    expect_identical(there[[1]], coef(fit))
    expect_identical(there[[2]], summary(fit)$coefficients)
    expect_merged_like(fit, lm(y ~ a + factor(g), D), "saved parts")
})

test_that("parts of different models, methods, columns or levels are refused", {
    D <- parts_data(200)
    bm <- as_big(as.matrix(D))
    X <- as_big(cbind(one = 1, as.matrix(D[, c("a", "b")])))
    base <- bigLmPart(y ~ a + factor(g), bm, rows = c(1, 100))
    others <- list(
        formula = list(bigLmPart(y ~ a + b, bm, rows = c(101, 200)), "different models"),
        method = list(bigLmPart(y ~ a + factor(g), bm, rows = c(101, 200), method = "qr"),
                      "method \"llt\" and \"qr\""),
        levels = list(bigLmPart(y ~ a + factor(g), bm, rows = c(101, 200), levels = list(g = 1:5)),
                      "different levels"),
        matrix = list(bigLmPart(X, D$y, rows = c(101, 200)), "matrix interface"),
        other = list(bigLm(y ~ a + factor(g), bm), "only bigLmPart objects"))
    for (nm in names(others)) {
        expect_error(c(base, others[[nm]][[1]]), others[[nm]][[2]], fixed = TRUE, info = nm)
        expect_error(base + others[[nm]][[1]], others[[nm]][[2]], fixed = TRUE, info = nm)
    }
    expect_error(bigLmPart(X, D$y[1:100], rows = c(1, 50)), "'y' must")
    expect_error(bigLmPart(X[, ], D$y), "must be a model formula or a big.matrix")
    bad_rows <- list(c(5, 2), c(0, 10), c(1, 201), 1.5, c(TRUE, FALSE))
    for (r in bad_rows) expect_error(bigLmPart(y ~ a, bm, rows = r), "'rows'", info = deparse(r))
    expect_error(bigLmPart(y ~ a, bm, weights = rep(1, 10)), "one value per row of data \\(200\\)")
    expect_error(bigLmPart(y ~ a, "no/such.desc"), "no descriptor file")
    ram <- as_big(as.matrix(D), shared = FALSE)
    expect_error(bigLmPart(y ~ a, ram, rows = c(1, 10)), "shared or file-backed")
})

skip_if_not_installed("future")

test_that("the fit over future's workers gives the same bits under every plan", {
    D <- parts_data(3000)
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    models <- list(y ~ a + b, y ~ a + factor(g) + I(b^2))
    fits <- function(method) lapply(models, function(f)
        bigLm(f, data = bm, weights = w, method = method, parallel = TRUE, chunks = 3, threads = 1))
    future::plan(future::sequential)
    sequential <- list(llt = fits("llt"), qr = fits("qr"))
    ram <- as_big(as.matrix(D))
    seq_ram <- bigLm(y ~ a + b, data = ram, weights = w, parallel = TRUE, chunks = 3, threads = 1)
    expect_identical(coef(seq_ram), coef(sequential$llt[[1]]))
    for (plan in c("multisession", "cluster")) {
        future::plan(plan, workers = 2)
        for (method in c("llt", "qr")) {
            got <- fits(method)
            for (i in seq_along(models)) {
                info <- paste(plan, method, deparse(models[[i]]))
                want <- sequential[[method]][[i]]
                expect_identical(coef(got[[i]]), coef(want), info = info)
                expect_identical(got[[i]]$se, want$se, info = info)
                expect_identical(summary(got[[i]])$coefficients, summary(want)$coefficients, info = info)
                expect_identical(summary(got[[i]])$r.squared, summary(want)$r.squared, info = info)
                expect_merged_like(got[[i]], lm(models[[i]], D, weights = w), info)
            }
        }
        if (plan == "multisession") {
            expect_error(bigLm(y ~ a, data = ram, parallel = TRUE), "file-backed big.matrix")
            # The descriptor, and the path of the descriptor file, name the same data.
            desc <- file.path(bigmemory::describe(bm)@description$dirname, "x.desc")
            for (d in list(bigmemory::describe(bm), desc)) {
                got <- bigLm(y ~ a + b, data = d, weights = w, parallel = TRUE, chunks = 3, threads = 1)
                expect_identical(coef(got), coef(sequential$llt[[1]]))
            }
        }
    }
})

test_that("a list of files is fitted as the one file holding all their rows", {
    D <- parts_data(1500)
    whole <- as_big(as.matrix(D), file_backed = TRUE)
    first <- as_big(as.matrix(D[1:600, ]), file_backed = TRUE)
    second <- as_big(as.matrix(D[601:1500, ]), file_backed = TRUE)
    paths <- vapply(list(first, second), function(m)
        file.path(bigmemory::describe(m)@description$dirname, "x.desc"), "")
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    f <- y ~ a + factor(g)
    ref <- bigLm(f, data = whole, method = "qr", residuals = FALSE)
    listed <- list(
        descriptors = bigLm(f, data = lapply(list(first, second), bigmemory::describe), method = "qr",
                            parallel = TRUE, chunks = 2),
        paths = bigLm(f, data = as.list(paths), method = "qr", parallel = TRUE),
        serial = bigLm(f, data = paths, method = "qr", residuals = FALSE))
    for (nm in names(listed)) expect_merged_like(listed[[nm]], ref, nm)
    # The same split of the same rows is the same bits, in one file or two.
    expect_identical(coef(bigLm(f, data = whole, parallel = TRUE, chunks = 1)),
                     coef(bigLm(bigLmPart(f, whole, rows = c(1, 1500)))))
    other <- as_big(cbind(y = 1:10, z = 1:10), file_backed = TRUE)
    expect_error(bigLm(y ~ z, data = list(first, other), parallel = TRUE), "same columns")
    expect_error(bigLm(f, data = whole, parallel = TRUE, residuals = TRUE), "forms no residuals")
    expect_error(bigLm(f, data = whole, parallel = TRUE, chunks = 0), "'chunks'")
    expect_error(bigLm(f, data = whole, chunks = 2), "parallel = TRUE")
})
