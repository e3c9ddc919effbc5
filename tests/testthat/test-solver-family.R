native <- compile_native("solver_family_caller.cpp")

methods <- c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen")
new_methods <- c("qr", "colpivqr", "svd", "symmeigen")
spectral <- c("svd", "symmeigen")

design <- function(n = 40, p = 4, seed = 7) {
    set.seed(seed)
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
    list(X = X, y = drop(X %*% seq_len(p)) + rnorm(n))
}

# The minimum-norm least-squares solution, from R's own SVD.
min_norm <- function(X, y, keep = NULL) {
    s <- svd(X)
    k <- if (is.null(keep)) sum(s$d > max(s$d) * 1e-12) else keep
    drop(s$v[, seq_len(k), drop = FALSE] %*% (crossprod(s$u[, seq_len(k), drop = FALSE], y) / s$d[seq_len(k)]))
}

test_that("every solver solves a well-conditioned least-squares problem", {
    d <- design()
    ref <- lm.fit(d$X, d$y)
    unscaled <- sqrt(diag(solve(crossprod(d$X))))
    for (method in methods) {
        fit <- native$fitNative(d$X, d$y, method)
        expect_equal(fit$coef, unname(ref$coefficients), tolerance = 1e-10, info = method)
        expect_equal(fit$fitted, unname(ref$fitted.values), tolerance = 1e-10, info = method)
        expect_equal(fit$se, unscaled, tolerance = 1e-10, info = method)
        expect_identical(fit$rank, if (method %in% c("llt", "qr")) NA_integer_ else 4L, info = method)
    }
})

test_that("the read-only constructors fit a strided view of some rows in place", {
    d <- design(n = 50)
    rows <- 11:35
    ref <- lm.fit(d$X[rows, ], d$y[rows])
    for (method in new_methods) {
        fit <- native$fitRows(d$X, d$y, method, 10L, length(rows))
        expect_equal(fit$coef, unname(ref$coefficients), tolerance = 1e-10, info = method)
        expect_equal(fit$fitted, unname(ref$fitted.values), tolerance = 1e-10, info = method)
    }
})

test_that("the block count changes nothing but how SymmEigen sums X'X", {
    d <- design(n = 23)
    for (method in new_methods) {
        single <- native$fitNative(d$X, d$y, method, 1L)
        for (blocks in c(-3L, 0L, 2L, 7L, 50L)) {
            fit <- native$fitNative(d$X, d$y, method, blocks)
            if (method == "symmeigen") expect_equal(fit, single, tolerance = 1e-12, info = blocks)
            else expect_identical(fit, single, info = paste(method, blocks))
        }
    }
})

test_that("ColPivQR gives NA exactly to the columns it drops, the spectral solvers none", {
    base <- design(n = 30, p = 3)
    wide <- design(n = 4, p = 6)
    cases <- list(
        "zero column"      = list(X = cbind(base$X[, 1:2], 0, base$X[, 3]), y = base$y, rank = 3L),
        "identical columns" = list(X = cbind(base$X, base$X[, 2]), y = base$y, rank = 3L),
        "n < p"            = list(X = wide$X, y = wide$y, rank = 4L),
        "zero X"           = list(X = matrix(0, 5, 3), y = c(1, -2, 3, 0.5, 2), rank = 0L)
    )
    for (case in names(cases)) {
        X <- cases[[case]]$X
        y <- cases[[case]]$y
        r <- cases[[case]]$rank

        piv <- native$fitNative(X, y, "colpivqr")
        dropped <- is.na(piv$coef)
        expect_identical(piv$rank, r, info = case)
        expect_identical(sum(dropped), ncol(X) - r, info = case)
        expect_identical(is.na(piv$se), dropped, info = case)
        kept <- X[, !dropped, drop = FALSE]
        if (r > 0) {
            ref <- lm.fit(kept, y)
            expect_equal(piv$coef[!dropped], unname(ref$coefficients), tolerance = 1e-10, info = case)
            expect_equal(piv$se[!dropped], sqrt(diag(solve(crossprod(kept)))), tolerance = 1e-10, info = case)
        }
        expect_equal(piv$fitted, if (r > 0) unname(lm.fit(kept, y)$fitted.values) else rep(0, nrow(X)),
                     tolerance = 1e-10, info = case)

        for (method in spectral) {
            fit <- native$fitNative(X, y, method)
            info <- paste(method, case)
            expect_false(anyNA(fit$coef), info = info)
            expect_false(anyNA(fit$se), info = info)
            expect_identical(fit$rank, r, info = info)
            expect_equal(fit$coef, if (r > 0) min_norm(X, y) else rep(0, ncol(X)), tolerance = 1e-7, info = info)
            expect_equal(fit$fitted, drop(X %*% fit$coef), tolerance = 1e-12, info = info)
        }
    }

    # The zero column is pivoted last and, for SVD, exactly dropped.
    zero <- cases[["zero column"]]
    expect_identical(which(is.na(native$fitNative(zero$X, zero$y, "colpivqr")$coef)), 3L)
    svd <- native$fitNative(zero$X, zero$y, "svd")
    expect_identical(c(svd$coef[3], svd$se[3]), c(0, 0))
    # Identical columns share the coefficient that one of them gets alone.
    twin <- cases[["identical columns"]]
    alone <- lm.fit(base$X, base$y)$coefficients[2]
    for (method in spectral) {
        fit <- native$fitNative(twin$X, twin$y, method)
        expect_equal(fit$coef[c(2, 4)], unname(rep(alone / 2, 2)), tolerance = 1e-7, info = method)
    }
    # With as many independent columns as rows, the fit reproduces y.
    for (method in c("colpivqr", spectral))
        expect_equal(native$fitNative(wide$X, wide$y, method)$fitted, wide$y, tolerance = 1e-10, info = method)
})

test_that("QR divides by the zero pivot of a zero column and reports no rank", {
    d <- design(n = 20, p = 3)
    fit <- native$fitNative(cbind(d$X, 0), d$y, "qr")
    expect_identical(fit$rank, NA_integer_)
    expect_false(all(is.finite(fit$coef)))
    expect_false(all(is.finite(fit$se)))
})

test_that("a singular value between threshold and its square root is kept by SVD only", {
    # Singular values 1, 1e-3 and 1e-10: the default threshold 3 * 2^-52 cuts
    # singular values at 6.7e-16 for SVD, and at sqrt of it, 2.6e-8, for
    # SymmEigen, which thresholds their squares.
    set.seed(3)
    U <- qr.Q(qr(matrix(rnorm(20 * 3), 20)))
    V <- qr.Q(qr(matrix(rnorm(9), 3)))
    X <- U %*% diag(c(1, 1e-3, 1e-10)) %*% t(V)
    y <- drop(U %*% c(1, 2, 3)) + 0.1 * rnorm(20)
    svd <- native$fitNative(X, y, "svd")
    eig <- native$fitNative(X, y, "symmeigen")
    expect_identical(svd$rank, 3L)
    expect_identical(eig$rank, 2L)
    expect_equal(svd$coef, min_norm(X, y, keep = 3), tolerance = 1e-5)
    expect_equal(eig$coef, min_norm(X, y, keep = 2), tolerance = 1e-5)
    # The kept direction's 1e10 shows in SVD's standard errors alone.
    expect_gt(max(svd$se), 1e9)
    expect_lt(max(eig$se), 1e4)
})

test_that("one or two OpenMP threads give the same spectral fit, and the count is left alone", {
    # Large enough for Eigen to split the p x n products between threads.
    d <- design(n = 3000, p = 20)
    for (method in spectral) {
        one <- native$fitWithThreads(d$X, d$y, method, 1L)
        two <- native$fitWithThreads(d$X, d$y, method, 2L)
        expect_identical(c(one$threads, two$threads), c(1L, 2L), info = method)
        expect_equal(two[1:4], one[1:4], tolerance = 1e-12, info = method)
    }
})

test_that("calls outside what a solver serves are refused, never read past y", {
    d <- design(n = 10, p = 3)
    refusals <- list(
        list(methods = new_methods, X = d$X, y = d$y[-1], message = "y has 9 entries but X has 10 rows"),
        list(methods = new_methods, X = d$X, y = c(d$y, 1), message = "y has 11 entries but X has 10 rows"),
        list(methods = new_methods, X = d$X, y = numeric(), message = "y has 0 entries"),
        list(methods = "qr", X = d$X[1:2, ], y = d$y[1:2], message = "at least as many rows as columns, X is 2 x 3"),
        list(methods = spectral, X = matrix(0, 0, 3), y = numeric(), message = "X has no rows"),
        list(methods = spectral, X = matrix(0, 4, 0), y = numeric(4), message = "X has no columns")
    )
    for (r in refusals) for (method in r$methods)
        expect_error(native$fitNative(r$X, r$y, method), r$message, fixed = TRUE,
                     class = "std::invalid_argument", info = method)
})

test_that("the QR solvers fit a design without columns as lm.fit does", {
    for (method in c("qr", "colpivqr")) {
        fit <- native$fitNative(matrix(0, 3, 0), c(1, 2, 3), method)
        expect_identical(fit[c("coef", "se", "fitted")], list(coef = numeric(), se = numeric(), fitted = c(0, 0, 0)))
        expect_identical(fit$rank, if (method == "qr") NA_integer_ else 0L)
    }
})
