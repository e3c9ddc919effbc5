native <- compile_native("solver_base_caller.cpp")

design <- function(n = 60, p = 4, seed = 4) {
    set.seed(seed)
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
    list(X = X, y = drop(X %*% rnorm(p)) + rnorm(n))
}

test_that("the normal-equation solvers solve least squares with unscaled standard errors", {
    d <- design()
    ref <- lm.fit(d$X, d$y)
    unscaled <- sqrt(diag(solve(crossprod(d$X))))
    for (method in c("llt", "ldlt")) for (blocks in c(-5L, 0L, 1L, 2L, 7L)) {
        fit <- native$fitNative(d$X, d$y, method, blocks)
        expect_equal(fit$coef, unname(ref$coefficients), tolerance = 1e-10)
        expect_equal(fit$se, unscaled, tolerance = 1e-10)
        expect_equal(fit$fitted, unname(ref$fitted.values), tolerance = 1e-10)
        expect_identical(fit$rank, if (method == "llt") NA_integer_ else 4L)
    }
})

test_that("X'X is the same symmetric matrix however the rows are blocked", {
    d <- design(n = 10, p = 3)
    ref <- crossprod(d$X)
    for (blocks in c(0L, 1L, 3L, 4L, 11L, 1000L)) {
        A <- native$xtxNative(d$X, blocks)
        expect_equal(A, ref, tolerance = 1e-14, info = blocks)
        expect_identical(A, t(A))
    }
    small <- design(n = 3, p = 2)
    expect_equal(native$xtxNative(small$X, 5L), crossprod(small$X), tolerance = 1e-14)
})

test_that("Dplus cuts at threshold times the largest entry and sets the rank", {
    r <- native$dplusNative(c(4, 2, 1e-20), 3L, NULL)
    expect_identical(r$initial, 6.661338147750939e-16)
    expect_identical(r$dplus, c(0.25, 0.5, 0))
    expect_identical(r$rank, 2L)
    zeros <- native$dplusNative(c(0, 0), 2L, NULL)
    expect_identical(zeros$dplus, c(Inf, Inf))
    expect_identical(zeros$rank, 2L)
    prescribed <- native$dplusNative(c(1, 1e-6, 1e-8), 3L, 1e-7)
    expect_identical(prescribed$threshold, 1e-7)
    expect_identical(prescribed$dplus, c(1, 1e6, 0))
    expect_identical(prescribed$rank, 2L)
    at_cutoff <- native$dplusNative(c(1, 1e-7), 2L, 1e-7)
    expect_identical(at_cutoff$dplus, c(1, 1e7))
})

test_that("Dplus ignores NaN for the cut-off and counts it toward the rank", {
    for (d in list(c(NaN, 4, 2, 1e-20), c(4, 2, 1e-20, NaN))) {
        r <- native$dplusNative(d, 4L, NULL)
        expect_identical(r$dplus[!is.nan(d)], c(0.25, 0.5, 0))
        expect_true(is.nan(r$dplus[is.nan(d)]))
        expect_identical(r$rank, 3L)
    }
    expect_identical(native$dplusNative(numeric(), 0L, NULL)$rank, 0L)
})

test_that("rank-deficient designs give numbers, with the rank where LDLT reports one", {
    d <- design(n = 30, p = 3)
    zero <- cbind(d$X, 0)
    fit <- native$fitNative(zero, d$y, "ldlt", 1L)
    expect_identical(fit$rank, 3L)
    expect_identical(fit$coef[4], 0)
    expect_identical(fit$se[4], 0)
    twin <- cbind(d$X, d$X[, 2])
    expect_identical(native$fitNative(twin, d$y, "ldlt", 1L)$rank, 3L)
    expect_false(anyNA(native$fitNative(twin, d$y, "ldlt", 1L)$coef))
    expect_identical(native$fitNative(twin, d$y, "llt", 1L)$rank, NA_integer_)
})

test_that("a design without columns fits as lm.fit does", {
    y <- c(1, 2, 3)
    for (method in c("llt", "ldlt")) {
        fit <- native$fitNative(matrix(0, 3, 0), y, method, 1L)
        expect_identical(fit$coef, numeric())
        expect_identical(fit$se, numeric())
        expect_identical(fit$fitted, c(0, 0, 0))
        expect_identical(fit$rank, if (method == "llt") NA_integer_ else 0L)
    }
})

test_that("a copy into the base class outlives its solver", {
    d <- design()
    expect_equal(native$copiedNative(d$X, d$y), native$fitNative(d$X, d$y, "ldlt", 1L))
})

test_that("solvers read a strided view of X in place", {
    d <- design(n = 50)
    fit <- native$stridedNative(d$X, d$y, 10L, 25L)
    expect_equal(fit$coef, unname(lm.fit(d$X[11:35, ], d$y[11:35])$coefficients), tolerance = 1e-10)
})

test_that("a response of the wrong length is refused, never read past", {
    d <- design(n = 10, p = 2)
    for (method in c("llt", "ldlt"))
        expect_error(native$shortResponseNative(d$X, d$y, method),
                     "size mismatch: y has 9 entries but X has 10 rows", class = "std::invalid_argument")
})
