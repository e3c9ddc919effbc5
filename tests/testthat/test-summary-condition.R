# summary()'s warning of ill-conditioned normal equations: its condition
# number is the exact 1-norm one of the kept columns' Gram scaled to unit
# column norms, from the statistics and the inverse (oracle: base R's norm()
# and solve() on X[,]).

test_that("the condition number summary() reports is the scaled Gram's 1-norm condition", {
    set.seed(4)
    n <- 200
    a <- rnorm(n)
    cases <- list(
        list("polynomial", cbind(1, poly(seq_len(n) / n, 8, raw = TRUE)), TRUE),
        list("near copy", cbind(1, a, a + 1e-5 * rnorm(n), rnorm(n)), TRUE),
        list("well conditioned", cbind(1, matrix(rnorm(n * 4), n)), FALSE),
        list("aliased column kept out", cbind(1, a, 2 * a, rnorm(n)), FALSE))
    for (case in cases) {
        X <- case[[2]]
        y <- rnorm(n)
        fit <- suppressWarnings(bigLm(bigmemory::as.big.matrix(X), y, method = "ldlt"))
        kept <- fit$solution$pivot[seq_len(fit$rank)]
        G <- crossprod(X[, kept])
        G <- G / sqrt(outer(diag(G), diag(G)))
        want <- norm(G, "1") * norm(solve(G), "1")
        got <- withCallingHandlers(Kestrova:::warnIllConditioned(fit$solution, solve(crossprod(X[, kept])),
                                                                 crossprod(X[, kept])),
                                   warning = function(w) invokeRestart("muffleWarning"))
        expect_equal(got, want, tolerance = 1e-4, info = case[[1]])
        expect_identical(want > 1e8, case[[3]], info = case[[1]])
        if (case[[3]]) expect_warning(summary(fit), "ill-conditioned", info = case[[1]])
        else expect_no_warning(summary(fit))
    }
})
