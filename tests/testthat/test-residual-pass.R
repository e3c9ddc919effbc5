# The residual pass (fitted and residuals formed in one pass in C++) against
# lm, on the matrix and formula interfaces, with and without rows that leave
# the fit, on two threads. A table of cases: NA in y, in x, in the offset;
# na.exclude padding; subset and weights, whose rows out of the fit the
# pass counts with the others.

set.seed(21)
n <- 3000  # several of the pass's row groups at this width
df <- data.frame(y = rnorm(n), a = rnorm(n), b = runif(n), o = rnorm(n) / 10, w = runif(n) + 0.5)
df$y <- df$y + 2 * df$a - df$b + df$o
withNA <- df
withNA$y[c(5, 2000)] <- NA
withNA$a[c(7, 2999)] <- NaN
withNA$o[11] <- NA

formulaCases <- list(
    plain = list(data = df, args = list()),
    offset = list(data = df, args = list(offset = quote(o))),
    na_omit = list(data = withNA, args = list(offset = quote(o))),
    na_exclude = list(data = withNA, args = list(na.action = quote(na.exclude))),
    subset = list(data = withNA, args = list(subset = quote(b > 0.3))),
    weights = list(data = withNA, args = list(weights = quote(w))),
    all = list(data = withNA, args = list(weights = quote(w), subset = quote(b > 0.3), offset = quote(o),
                                          na.action = quote(na.exclude)))
)

test_that("fitted values and residuals are lm's, with lm's NA rules", {
    options(bigmemory.allow.dimnames = TRUE)
    for (name in names(formulaCases)) {
        case <- formulaCases[[name]]
        bm <- bigmemory::as.big.matrix(as.matrix(case$data))
        ref <- do.call(lm, c(list(y ~ a + b, data = case$data), case$args))
        fit <- do.call(bigLm, c(list(y ~ a + b, data = bm, threads = 2), case$args))
        expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-10, info = name)
        expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-10, info = name)
        expect_identical(length(residuals(fit)), length(residuals(ref)), info = name)
        expect_identical(unname(unclass(naresid(fit$na.action, residuals(fit)) * 0 + 1)),
                         unname(unclass(naresid(ref$na.action, residuals(ref)) * 0 + 1)), info = name)
    }
})

test_that("the matrix interface's residuals are lm.fit's, NA rows dropped as lm drops them", {
    X <- cbind(1, as.matrix(df[, c("a", "b")]))
    for (y in list(df$y, replace(df$y, c(1, 1500, n), NA))) {
        keep <- !is.na(y)
        ref <- lm.fit(X[keep, ], y[keep])
        fit <- bigLm(bigmemory::as.big.matrix(X), y, threads = 2)
        expect_equal(unname(residuals(fit)), unname(ref$residuals), tolerance = 1e-10)
        expect_equal(unname(fitted(fit)), unname(ref$fitted.values), tolerance = 1e-10)
        expect_identical(sum(!keep), length(fit$na.action))
    }
})

test_that("the pass is the same to the bit on any number of threads, and counts its NA rows", {
    X <- bigmemory::as.big.matrix(as.matrix(withNA[, c("a", "b")]))
    Kestrova:::checkBigMatrix(X, "x")
    b <- c(0.5, 2, -1)
    pass <- function(threads, b = c(0.5, 2, -1), y = withNA$y, offset = withNA$o, weights = NULL, keep = NULL)
        .Call("residuals_big", X@address, 1:2, TRUE, b, y, offset, threads, weights, keep, PACKAGE = "Kestrova")
    w <- replace(withNA$w, c(5, 100, 101), NA)          # row 5 is out already for its y
    keep <- replace(withNA$b > 0.3, c(7, 102, 103), c(FALSE, NA, FALSE))
    cases <- list(list(weights = NULL, keep = NULL), list(weights = w, keep = NULL),
                  list(weights = NULL, keep = keep), list(weights = w, keep = keep))
    for (case in cases) {
        one <- pass(1L, weights = case$weights, keep = case$keep)
        expect_identical(one$fitted, drop(cbind(1, withNA$a, withNA$b) %*% b) + withNA$o)
        expect_identical(one$residuals, withNA$y - one$fitted)
        out <- Kestrova:::outOfFit(one$fitted, withNA$y, case$weights, case$keep)
        expect_identical(one$missing, as.double(sum(out | is.na(out))))
        for (threads in c(2L, 5L))
            expect_identical(pass(threads, weights = case$weights, keep = case$keep), one)
    }
    expect_identical(pass(1L)$missing, 5)
    expect_error(pass(1L, y = 1:3 + 0), "y must")
    expect_error(pass(1L, b = b[1:2]), "b must")
    expect_error(pass(1L, weights = 1:3 + 0), "weights must")
    expect_error(pass(1L, keep = rep(1L, n)), "keep must")
})
