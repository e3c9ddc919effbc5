# Residuals and fitted values written to a file-backed big.matrix: one row
# per row of the data, NA where a row left the fit, equal to lm's with
# na.exclude, whoever writes them (this process or future's workers).

residual_data <- function(n = 1200, seed = 11) {
    set.seed(seed)
    D <- data.frame(y = rnorm(n), a = rnorm(n), b = runif(n), g = sample(1:3, n, TRUE),
                    w = runif(n, 0.5, 2), o = rnorm(n, sd = 0.1))
    D$y <- D$y + 2 * D$a - D$b + D$g
    D$a[c(5, 77)] <- NA
    D$y[c(9, 150)] <- NA
    D
}

backing_dir <- function(bm) sub("/+$", "", bigmemory::describe(bm)@description$dirname)

# lm's residuals and fitted values of a fit with na.exclude, on every row of
# the data: NA outside the subset too.
lm_on_all_rows <- function(ref, n, rows = seq_len(n)) {
    r <- f <- rep(NA_real_, n)
    r[rows] <- unname(residuals(ref))
    f[rows] <- unname(fitted(ref))
    list(residuals = r, fitted = f)
}

expect_file_like <- function(fit, want, info) {
    expect_equal(residuals(fit)[, 1], want$residuals, tolerance = 1e-10, info = info)
    expect_equal(fitted(fit)[, 1], want$fitted, tolerance = 1e-10, info = info)
    expect_null(fit$residuals)
    expect_true(bigmemory::is.big.matrix(residuals(fit)), info = info)
}

test_that("residuals written to a file are lm's, row for row, NA where a row left the fit", {
    D <- residual_data()
    n <- nrow(D)
    inG <- D$g != 2
    cases <- list(
        engine = list(args = list(y ~ a + b, weights = quote(w), offset = quote(o), subset = quote(g != 2)),
                      ref = lm(y ~ a + b, D, weights = w, offset = o, subset = g != 2, na.action = na.exclude),
                      rows = which(inG)),
        chunks = list(args = list(y ~ a + factor(g) + I(b^2), method = "qr"),
                      ref = lm(y ~ a + factor(g) + I(b^2), D, na.action = na.exclude)),
        ldlt = list(args = list(y ~ a + b, method = "ldlt", na.action = "na.omit"),
                    ref = lm(y ~ a + b, D, na.action = na.exclude)))
    for (nm in names(cases)) {
        bm <- as_big(as.matrix(D), file_backed = TRUE)
        case <- cases[[nm]]
        fit <- do.call(bigLm, c(case$args, list(data = bm, residuals = "file", threads = 2)))
        expect_true(file.exists(file.path(backing_dir(bm), "x-residuals.bin")), info = nm)
        expect_equal(coef(fit), coef(case$ref), tolerance = 1e-9, info = nm)
        expect_file_like(fit, lm_on_all_rows(case$ref, n, if (is.null(case$rows)) seq_len(n) else case$rows),
                         nm)
        expect_identical(colnames(bigmemory::attach.big.matrix(fit$residual.file)), c("residuals", "fitted"))
        out <- capture.output(print(summary(fit)))
        expect_true(any(grepl("Residuals: written to .*x-residuals.bin", out)), info = nm)
        expect_equal(summary(fit)$coefficients, summary(case$ref)$coefficients, tolerance = 1e-8, info = nm)
    }
    # What would need the residuals as R vectors says where they are.
    expect_error(predict(fit, se.fit = TRUE), "are in the file .*x-residuals.bin")
    expect_identical(predict(fit)[, 1], fitted(fit)[, 1])
    if (requireNamespace("broom", quietly = TRUE))
        expect_error(broom::augment(fit), "are in the file .*give 'newdata'")
    # The matrix interface, and a fit read back in another session: it keeps
    # the file's descriptor, not a pointer of this process.
    X <- as_big(cbind(one = 1, a = D$a, b = D$b), file_backed = TRUE)
    fit <- bigLm(X, D$y, residuals = "file", threads = 1)
    ref <- lm(y ~ a + b, D, na.action = na.exclude)
    expect_file_like(fit, lm_on_all_rows(ref, n), "matrix interface")
    saved <- tempfile(fileext = ".rds")
    saveRDS(fit, saved)
    code <- sprintf("suppressMessages(library(Kestrova)); fit <- readRDS('%s'); cat(sum(residuals(fit)[, 1], na.rm = TRUE))",
                    saved)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = FALSE)
    expect_equal(as.numeric(tail(out, 1)), sum(residuals(ref), na.rm = TRUE), tolerance = 1e-8)
})

test_that("a file of more rows than one block is written whole", {
    n <- 262144 + 1001
    set.seed(3)
    M <- cbind(y = rnorm(n), a = rnorm(n))
    M[n - 3, "a"] <- NA
    bm <- as_big(M, file_backed = TRUE)
    fit <- bigLm(y ~ a, data = bm, residuals = "file", threads = 2)
    ref <- lm(y ~ a, as.data.frame(M), na.action = na.exclude)
    expect_file_like(fit, lm_on_all_rows(ref, n), "two blocks")
})

test_that("residuals = \"file\" refuses what it cannot write, and leaves no file when the fit fails", {
    D <- residual_data(200)
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    dir <- backing_dir(bm)
    expect_error(bigLm(y ~ a, data = bm, residuals = "file", na.action = na.fail), "missing values in object")
    expect_false(file.exists(file.path(dir, "x-residuals.bin")))
    bigLm(y ~ a, data = bm, residuals = "file")
    expect_error(bigLm(y ~ a, data = bm, residuals = "file"), "x-residuals.bin\", which exists")
    again <- bigmemory::attach.big.matrix(file.path(dir, "x-residuals.desc"))
    fit <- bigLm(y ~ b, data = bm, residuals = again)
    expect_equal(fitted(fit)[, 1], lm_on_all_rows(lm(y ~ b, D, na.action = na.exclude), 200)$fitted,
                 tolerance = 1e-10)
    wrong <- list(
        ram_data = list(quote(bigLm(y ~ a, data = as_big(as.matrix(D)), residuals = "file")), "has none"),
        frame = list(quote(bigLm(y ~ a, data = D, residuals = "file")), "has none"),
        ram_target = list(quote(bigLm(y ~ a, data = bm, residuals = as_big(matrix(0, 200, 2)))), "in memory"),
        shape = list(quote(bigLm(y ~ a, data = bm, residuals = as_big(matrix(0, 199, 2), file_backed = TRUE))),
                     "of type \"double\" with 200 rows and 2 columns, not a big.matrix of type \"double\" with 199 rows"),
        type = list(quote(bigLm(y ~ a, data = bm, residuals = as_big(matrix(0L, 200, 2), file_backed = TRUE,
                                                                       type = "integer"))), "type \"integer\""),
        word = list(quote(bigLm(y ~ a, data = bm, residuals = "files")), "'residuals' must be TRUE, FALSE"),
        na = list(quote(bigLm(y ~ a, data = bm, residuals = NA)), "'residuals' must be TRUE, FALSE"))
    for (nm in names(wrong)) expect_error(eval(wrong[[nm]][[1]]), wrong[[nm]][[2]], fixed = TRUE, info = nm)
})

skip_if_not_installed("future")

test_that("future's workers write the residuals of their own rows, the same bits under every plan", {
    D <- residual_data(3000)
    n <- nrow(D)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    fits <- list()
    for (plan in c("sequential", "multisession")) {
        if (plan == "sequential") future::plan(future::sequential) else future::plan(plan, workers = 2)
        data <- function() as_big(as.matrix(D), file_backed = TRUE)
        fits[[plan]] <- list(
            engine = bigLm(y ~ a + b, data = data(), weights = w, subset = g != 2, parallel = TRUE,
                           chunks = 3, threads = 1, residuals = "file"),
            chunks = bigLm(y ~ a + factor(g), data = data(), parallel = TRUE, chunks = 3, threads = 1,
                           residuals = "file", levels = list(g = 1:3)))
    }
    refs <- list(engine = lm(y ~ a + b, D, weights = w, subset = g != 2, na.action = na.exclude),
                 chunks = lm(y ~ a + factor(g), D, na.action = na.exclude))
    rows <- list(engine = which(D$g != 2), chunks = seq_len(n))
    for (nm in names(refs)) {
        seqFit <- fits$sequential[[nm]]
        multi <- fits$multisession[[nm]]
        expect_file_like(multi, lm_on_all_rows(refs[[nm]], n, rows[[nm]]), nm)
        expect_identical(residuals(multi)[, 1], residuals(seqFit)[, 1], info = nm)
        expect_identical(fitted(multi)[, 1], fitted(seqFit)[, 1], info = nm)
    }
    # Two files, one model: one residual file beside the first, its rows in order.
    future::plan(future::multisession, workers = 2)
    first <- as_big(as.matrix(D[1:1000, ]), file_backed = TRUE)
    second <- as_big(as.matrix(D[1001:n, ]), file_backed = TRUE)
    fit <- bigLm(y ~ a + b, data = list(first, second), parallel = TRUE, threads = 1, residuals = "file")
    expect_true(file.exists(file.path(backing_dir(first), "x-residuals.bin")))
    expect_file_like(fit, lm_on_all_rows(lm(y ~ a + b, D, na.action = na.exclude), n), "two files")
})
