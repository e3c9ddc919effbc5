# The compiled passes of one factor hold a level's sums, effects and
# scores in whole cache lines of 8 doubles. Fits whose rows fill a line
# exactly, pass one by a value or need two are where an index into the
# padded levels can go wrong; each against fixest::feols, and the same to
# the bit on 1 and 3 threads over several groups of rows.

widePanel <- function(n, p, seed) {
    set.seed(seed)
    X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
    d <- data.frame(g = sample(250, n, TRUE), X, w = runif(n, 0.5, 2))
    d$y <- drop(X %*% seq(1, -1, length.out = p)) + d$g / 50 + rnorm(n)
    d$x1[c(11, 500)] <- NA
    d$g[c(3, 9)] <- c(1001, 1002)   # singletons
    d
}

test_that("one factor with 6 to 9 regressors equals feols and is the same on 1 and 3 threads", {
    skip_if_not_installed("fixest")
    # p regressors: q = p + 1 values a row, q + 1 sums a level, p scores.
    cases <- list(list(p = 6L, weights = FALSE), list(p = 7L, weights = TRUE), list(p = 8L, weights = FALSE),
                  list(p = 9L, weights = TRUE))
    for (case in cases) {
        d <- widePanel(40000, case$p, seed = case$p)
        bm <- bigmemory::as.big.matrix(as.matrix(d))
        f <- stats::as.formula(paste("y ~", paste0("x", seq_len(case$p), collapse = " + "), "| g"))
        info <- sprintf("p = %d, weights %s", case$p, case$weights)
        one <- expectOneFactorAsFeols(f, d, bm, case$weights, info)$fit
        expect_equal(one$singletons, 2, info = info)
    }
})
