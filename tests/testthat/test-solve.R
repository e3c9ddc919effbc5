# The factorisation behind solveStats() against the column-at-a-time R solve
# it replaced (kept here as the reference) and against lm, on designs whose
# aliased columns fall on both sides of the factorisation's panels.

referenceSolve <- function(G, n, cols, tol = 1e-7) {
    y <- ncol(G)
    p <- length(cols)
    A <- G[c(cols, y), c(cols, y), drop = FALSE]
    d <- sqrt(diag(A)[seq_len(p)])
    d[!is.finite(d) | d == 0] <- 1
    scale <- c(1 / d, 1)
    A <- A * outer(scale, scale)
    L <- matrix(0, p, p)
    kept <- integer(0); aliased <- integer(0); queue <- seq_len(p)
    while (length(kept) < min(n, p) && length(queue)) {
        j <- queue[1L]; queue <- queue[-1L]
        m <- length(kept)
        l <- if (m) forwardsolve(L[seq_len(m), seq_len(m), drop = FALSE], A[kept, j]) else numeric(0)
        r <- A[j, j] - sum(l^2)
        if (!is.finite(r) || r < tol^2) { aliased <- c(aliased, j); next }
        L[m + 1L, seq_len(m)] <- l
        L[m + 1L, m + 1L] <- sqrt(r)
        kept <- c(kept, j)
    }
    rank <- length(kept)
    L <- L[seq_len(rank), seq_len(rank), drop = FALSE]
    b <- rep(NA_real_, p)
    ly <- numeric(0)
    rss <- A[p + 1L, p + 1L]
    if (rank) {
        ly <- forwardsolve(L, A[kept, p + 1L])
        b[kept] <- backsolve(t(L), ly) * scale[kept]
        rss <- max(A[p + 1L, p + 1L] - sum(ly^2), 0)
    }
    list(coefficients = b, rank = rank, pivot = c(kept, queue, aliased), rss = rss, effects = ly,
         factor = t(L) * rep(d[kept], each = rank))
}

# A design of p columns with aliased ones spread over it: copies, sums of
# earlier columns (across a panel of 64), a zero column, a scaled copy.
aliasedDesign <- function(n, p, seed) {
    set.seed(seed)
    X <- matrix(rnorm(n * p), n, p)
    X[, 1] <- 1
    if (p >= 5) X[, 5] <- X[, 2] + X[, 3]
    if (p >= 9) X[, 9] <- 0
    if (p >= 70) X[, 70] <- 3 * X[, 10] - X[, 40]
    if (p >= 64) X[, 64] <- X[, 63] * 2^-20
    if (p >= 65) X[, 65] <- X[, 1]
    if (p >= 140) X[, 140] <- X[, 130] + X[, 66]
    X
}

cases <- list(
    list(n = 200, p = 12, seed = 1),    # one panel
    list(n = 500, p = 150, seed = 2),   # aliased columns on panel edges
    list(n = 100, p = 150, seed = 3),   # the rank reaches n inside a panel
    list(n = 300, p = 64, seed = 4),    # exactly one panel, aliased last column
    list(n = 1, p = 3, seed = 5)
)

test_that("the solve keeps the R solve's pivot, rank, NA pattern and digits", {
    for (case in cases) {
        X <- aliasedDesign(case$n, case$p, case$seed)
        y <- drop(X[, 1:min(4, case$p), drop = FALSE] %*% seq_len(min(4, case$p))) + rnorm(case$n)
        G <- crossprod(cbind(X, y))
        for (cols in list(seq_len(case$p), rev(seq_len(case$p)), seq_len(case$p)[-2])) {
            ref <- referenceSolve(G, case$n, cols)
            got <- Kestrova:::solveStats(list(kind = "gram", gram = G, count = case$n), cols)
            info <- sprintf("n = %d, p = %d, cols from %d", case$n, case$p, cols[1])
            expect_identical(got$rank, ref$rank, info = info)
            expect_identical(got$pivot, ref$pivot, info = info)
            expect_identical(is.na(unname(got$coefficients)), is.na(ref$coefficients), info = info)
            expect_equal(got$factor, ref$factor, tolerance = 1e-12, info = info)
            if (case$n > case$p) {
                expect_equal(unname(got$coefficients), ref$coefficients, tolerance = 1e-12, info = info)
                expect_equal(got$rss, ref$rss, tolerance = 1e-10, info = info)
                expect_equal(got$effects, ref$effects, tolerance = 1e-12, info = info)
            } else {
                # Kept columns as many as rows: a square system whose Gram
                # squares X's condition; neither solve is nearer to X's own
                # solution than rounding allows, so each is held to that.
                kept <- cols[ref$pivot[seq_len(ref$rank)]]
                exact <- qr.solve(X[, kept, drop = FALSE], y)
                err <- function(b) max(abs(b[!is.na(b)] - exact)) / max(abs(exact))
                expect_lte(err(unname(got$coefficients)), max(10 * err(ref$coefficients), 1e-12))
            }
        }
    }
})

test_that("the solve gives lm's coefficients, rank and aliased columns", {
    for (case in cases[1:4]) {
        X <- aliasedDesign(case$n, case$p, case$seed)
        y <- drop(X[, 1:4] %*% (1:4)) + rnorm(case$n)
        fit <- lm.fit(X, y)
        got <- Kestrova:::solveStats(list(kind = "gram", gram = crossprod(cbind(X, y)), count = case$n),
                                     seq_len(case$p))
        info <- sprintf("n = %d, p = %d", case$n, case$p)
        expect_identical(got$rank, fit$rank, info = info)
        expect_identical(sort(got$pivot[seq_len(got$rank)]), sort(fit$qr$pivot[seq_len(fit$rank)]), info = info)
        expect_identical(is.na(unname(got$coefficients)), is.na(unname(fit$coefficients)), info = info)
        if (case$n > case$p)  # an exact fit has no digits of its own to compare
            expect_equal(unname(got$coefficients), unname(fit$coefficients), tolerance = 1e-7, info = info)
    }
})

test_that("a column with a non-finite remainder is aliased, and a solve without columns keeps y'y", {
    G <- crossprod(cbind(1, c(1, 2, 4), c(3, 1, 2)))
    G[2, 2] <- NaN
    got <- Kestrova:::solveStats(list(kind = "gram", gram = G, count = 3), 1:2)
    expect_identical(got$rank, 1L)
    expect_identical(got$pivot, 1:2)
    expect_true(is.na(got$coefficients[2]))
    none <- Kestrova:::solveStats(list(kind = "gram", gram = G, count = 3), integer(0))
    expect_identical(none$rank, 0L)
    expect_identical(none$rss, G[3, 3])
})

test_that("the inverse from the factor is chol2inv's, and bigLm's vcov is lm's", {
    set.seed(6)
    for (r in c(1, 7, 64, 65, 200)) {
        U <- chol(crossprod(matrix(rnorm((r + 5) * r), r + 5, r)))
        expect_equal(unname(Kestrova:::keptCovariance(list(rank = r, factor = U, pivot = seq_len(r)), NULL)),
                     chol2inv(U), tolerance = 1e-10, info = sprintf("r = %d", r))
    }
    V <- Kestrova:::keptCovariance(list(rank = 3L, factor = chol(crossprod(matrix(rnorm(30), 10))),
                                        pivot = c(2L, 3L, 1L)), c("a", "b", "c"))
    expect_identical(dimnames(V), list(c("b", "c", "a"), c("b", "c", "a")))
    expect_identical(V, t(V))
    X <- aliasedDesign(300, 80, 7)
    colnames(X) <- paste0("x", 1:80)
    y <- drop(X[, 1:4] %*% (1:4)) + rnorm(300)
    df <- data.frame(y = y, X[, -1])
    bm <- bigmemory::as.big.matrix(cbind(y = y, X[, -1]))
    expect_warning(fit <- bigLm(y ~ ., data = bm, threads = 2), "aliased")
    ref <- lm(y ~ ., data = df)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8)
    expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-8)
})

# Indicators of k groups, their sum and an intercept: the last indicator is
# the intercept less the others, an exact sum of k - 1 columns, and the sum
# column is the intercept itself. The Schur complement's diagonal keeps some
# k eps of rounding, above lm's tol^2 once k is a few hundred.
indicatorDesign <- function(n, k, seed) {
    set.seed(seed)
    g <- sample.int(k, n, replace = TRUE)
    D <- outer(g, seq_len(k), "==") * 1
    X <- cbind(x1 = rnorm(n), D, S = rowSums(D))
    colnames(X) <- c("x1", paste0("d", seq_len(k)), "S")
    list(X = X, y = X[, 1] + g / 10 + rnorm(n))
}

test_that("a column that is an exact sum of hundreds of indicators is aliased as lm aliases it", {
    for (case in list(list(n = 3000, k = 240, seed = 1), list(n = 2000, k = 60, seed = 2),
                      list(n = 5000, k = 400, seed = 3))) {
        d <- indicatorDesign(case$n, case$k, case$seed)
        ref <- lm(y ~ ., data = data.frame(y = d$y, d$X))
        info <- sprintf("k = %d", case$k)
        got <- Kestrova:::solveStats(list(kind = "gram", gram = crossprod(cbind(1, d$X, d$y)), count = case$n),
                                       seq_len(ncol(d$X) + 1L))
        expect_identical(got$rank, ref$rank, info = info)
        expect_identical(is.na(unname(got$coefficients)), is.na(unname(coef(ref))), info = info)
        bm <- bigmemory::as.big.matrix(cbind(y = d$y, d$X))
        expect_warning(fit <- bigLm(y ~ ., data = bm, threads = 2), "aliased")
        expect_identical(fit$rank, ref$rank, info = info)
        expect_identical(names(coef(fit))[is.na(coef(fit))], names(coef(ref))[is.na(coef(ref))], info = info)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8, info = info)
        expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-8, info = info)
    }
})

test_that("a column whose remainder is just above the tolerance is kept, as lm keeps it", {
    # Columns 3 and 4 are column 2 plus a part orthogonal to the others whose
    # relative size is 1e-6 (kept by lm at tol 1e-7) and 1e-8 (aliased).
    set.seed(8)
    n <- 400
    Q <- qr.Q(qr(matrix(rnorm(n * 4), n, 4)))
    X <- cbind(1, Q[, 1], Q[, 1] + 1e-6 * Q[, 2], Q[, 1] + 1e-8 * Q[, 3], Q[, 4])
    y <- drop(X %*% c(1, 2, 0, 0, 3)) + rnorm(n) / 100
    ref <- lm.fit(X, y)
    got <- Kestrova:::solveStats(list(kind = "gram", gram = crossprod(cbind(X, y)), count = n), 1:5)
    expect_identical(got$rank, ref$rank)
    expect_identical(is.na(unname(got$coefficients)), is.na(unname(ref$coefficients)))
})

test_that("a malformed call to the factorisation is an error, not a crash", {
    call <- function(gram, limit = 1L, tol2 = 1e-14, exact = NULL, scale = NULL)
        .Call("aliased_cholesky", gram, limit, tol2, exact, scale, PACKAGE = "Kestrova")
    expect_error(call(matrix(1, 2, 3)), "gram")
    expect_error(call(diag(2), NA_integer_), "limit")
    expect_error(call(diag(2), exact = diag(3), scale = c(1, 1)), "exact")
    expect_error(call(diag(2), exact = diag(2)), "scale")
    expect_error(call(diag(2), exact = diag(2), scale = c(1, 0)), "scale")
    expect_error(.Call("factor_inverse", matrix(0, 2, 2), PACKAGE = "Kestrova"), "diagonal")
})

test_that("the blocked inverse from the factor is exact where the arithmetic is, on both kernel sets", {
    kernel <- function(set) .Call("kernel_set_big", set, PACKAGE = "Kestrova")
    initial <- kernel(NULL)
    on.exit(kernel(initial))
    inverse <- function(U) .Call("factor_inverse", U, PACKAGE = "Kestrova")
    # U = I - N (N the superdiagonal of ones): U^-1 is the upper triangle of
    # ones and (U'U)^-1[i, j] = r + 1 - max(i, j), all in exact integers, so
    # any misplaced block, row or remainder of a register block shows.
    exact <- function(r) {
        U <- diag(r)
        U[cbind(seq_len(r - 1), seq_len(r - 1) + 1)] <- -1
        U
    }
    sets <- if (inherits(try(kernel("avx2"), silent = TRUE), "try-error")) "portable" else c("portable", "avx2")
    set.seed(7)
    for (set in sets) {
        kernel(set)
        for (r in c(1, 2, 5, 63, 64, 65, 127, 128, 131, 257)) {
            want <- outer(seq_len(r), seq_len(r), function(i, j) r + 1 - pmax(i, j))
            expect_identical(inverse(exact(r)), want, info = sprintf("%s, r = %d", set, r))
        }
        # A graded factor (condition about 1e6): as close to chol2inv as its
        # condition allows.
        for (r in c(70, 200)) {
            A <- crossprod(matrix(rnorm((r + 10) * r), r + 10, r) %*% diag(10^seq(0, 3, length.out = r)))
            U <- chol(A)
            expect_equal(inverse(U), chol2inv(U), tolerance = 1e-8, info = sprintf("%s, r = %d", set, r))
        }
    }
})
