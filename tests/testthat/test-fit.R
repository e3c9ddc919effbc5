fit_data <- function(n = 200, p = 4, seed = 1) {
    set.seed(seed)
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
    colnames(X) <- paste0("x", seq_len(p))
    list(X = X, y = drop(X %*% seq_len(p)) + rnorm(n))
}

impl <- function(x, y, type = 0L, blocks = 1L)
    .Call("bigLm_Impl", x@address, y, type, blocks, PACKAGE = "Kestrova")

test_that("both methods agree with lm over any block count", {
    d <- fit_data()
    ref <- lm.fit(d$X, d$y)
    s <- summary(lm(d$y ~ 0 + d$X))
    x <- as_big(d$X)
    for (type in 0:1) for (blocks in list(0L, 1L, 4L, 7L, 1000L, NA_integer_)) {
        fit <- impl(x, d$y, type, blocks)
        info <- sprintf("type %d, blocks %s", type, blocks)
        expect_named(fit, c("coefficients", "se", "rank", "df.residual", "residuals", "s",
                            "fitted.values"))
        expect_equal(fit$coefficients, ref$coefficients, tolerance = 1e-10, info = info)
        expect_equal(fit$se, unname(s$coefficients[, 2]), tolerance = 1e-10, info = info)
        expect_identical(fit$df.residual, ref$df.residual)
        expect_equal(fit$s, s$sigma, tolerance = 1e-10, info = info)
        expect_equal(fit$fitted.values, unname(ref$fitted.values), tolerance = 1e-10, info = info)
        expect_equal(fit$residuals, unname(ref$residuals), tolerance = 1e-8, info = info)
        expect_identical(fit$rank, if (type == 0L) NA_integer_ else 4L)
        expect_null(names(fit$se))
        expect_null(names(fit$residuals))
        expect_null(names(fit$fitted.values))
    }
})

test_that("file-backed matrices and sub.big.matrix views fit without copying", {
    d <- fit_data(n = 120, p = 5)
    fb <- as_big(d$X, file_backed = TRUE)
    expect_equal(impl(fb, d$y, 1L)$coefficients, lm.fit(d$X, d$y)$coefficients, tolerance = 1e-10)

    parent <- as_big(d$X)
    rows <- 31:90
    cols <- 2:4
    view <- seen(bigmemory::sub.big.matrix(parent, firstRow = 31, lastRow = 90, firstCol = 2, lastCol = 4))
    ref <- lm.fit(d$X[rows, cols], d$y[rows])
    for (blocks in c(1L, 3L)) {
        fit <- impl(view, d$y[rows], 0L, blocks)
        expect_equal(fit$coefficients, ref$coefficients, tolerance = 1e-10)
        expect_named(fit$coefficients, colnames(d$X)[cols])
        expect_equal(fit$fitted.values, unname(ref$fitted.values), tolerance = 1e-10)
    }
})

test_that("coefficients are named by the column names, and only when there are some", {
    d <- fit_data(n = 30, p = 3)
    expect_named(impl(as_big(d$X), d$y)$coefficients, c("x1", "x2", "x3"))
    expect_null(names(impl(as_big(unname(d$X)), d$y)$coefficients))
    one <- d$X[, 2, drop = FALSE]
    expect_named(impl(as_big(one), d$y)$coefficients, "x2")
})

test_that("arguments are converted as documented", {
    d <- fit_data(n = 40, p = 3)
    x <- as_big(d$X)
    ldlt <- impl(x, d$y, 1L)
    expect_identical(impl(x, d$y, 1.9)$rank, 3L)
    expect_equal(impl(x, d$y, TRUE)$coefficients, ldlt$coefficients)
    expect_equal(impl(x, d$y, 1L, 2.7)$coefficients, ldlt$coefficients, tolerance = 1e-12)
    yi <- as.integer(round(d$y))
    expect_equal(impl(x, yi, 1L)$coefficients, impl(x, as.double(yi), 1L)$coefficients)
})

test_that("square systems give df 0 and an infinite or NaN s", {
    set.seed(2)
    X <- matrix(rnorm(9), 3)
    y <- rnorm(3)
    fit <- impl(as_big(X), y, 1L)
    expect_identical(fit$df.residual, 0L)
    expect_true(is.infinite(fit$s) || is.nan(fit$s))
    exact <- impl(as_big(diag(3)), c(1, 2, 3), 1L)
    expect_true(is.nan(exact$s))
})

test_that("a singular design gives a rank below p from LDLT, never an error", {
    d <- fit_data(n = 50, p = 3)
    X <- cbind(d$X, 0)
    fit <- impl(as_big(X), d$y, 1L)
    expect_identical(fit$rank, 3L)
    expect_identical(fit$df.residual, 47L)
    expect_identical(fit$coefficients[[4]], 0)
    expect_identical(fit$se[[4]], 0)
    expect_equal(fit$coefficients[1:3], lm.fit(d$X, d$y)$coefficients, tolerance = 1e-10,
                 ignore_attr = TRUE)
    expect_no_error(impl(as_big(cbind(d$X, d$X[, 2])), d$y, 0L))
})
