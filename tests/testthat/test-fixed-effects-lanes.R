# The one-factor passes over many rows run in lanes of rows fixed by the
# data, each lane's per-level sums folded at the end in lane order with the
# levels shared out among the threads. A fit of a few hundred thousand rows
# takes several lanes: a lane folded twice or not at all, a level folded by
# the wrong thread, or a row of one lane added to another would move the
# coefficients or the clustered vcov, and a fold that depended on the
# threads would change a bit between 1 and 3 threads. The levels are read
# with no table when they are every whole number of their range, with one
# when some are missing; both against fixest::feols.

lanePanel <- function(n, levels, seed) {
    set.seed(seed)
    d <- data.frame(g = sample(levels, n, TRUE), x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n),
                    w = runif(n, 0.5, 2))
    d$y <- d$x1 - 0.5 * d$x2 + 0.25 * d$x3 + (d$g %% 97) / 10 + rnorm(n)
    d$x2[c(5, 77777)] <- NA
    d
}

test_that("one factor over several lanes equals feols and is the same on 1 and 3 threads", {
    skip_if_not_installed("fixest")
    cases <- list(
        # Every number from 1001 to 3000 a level: no table.
        list(levels = 1001:3000, weights = FALSE),
        # Every third number a level, so a table; with weights.
        list(levels = seq(-3000L, 3000L, by = 3L), weights = TRUE),
        # Two singletons, whose levels leave the range with a gap.
        list(levels = 1:2500, weights = FALSE, singletons = c(9001, 9002)))
    for (case in cases) {
        d <- lanePanel(300000, case$levels, seed = length(case$levels))
        if (!is.null(case$singletons)) d$g[c(10, 20)] <- case$singletons
        bm <- bigmemory::as.big.matrix(as.matrix(d))
        f <- y ~ x1 + x2 + x3 | g
        info <- sprintf("%d levels, weights %s", length(case$levels), case$weights)
        fits <- expectOneFactorAsFeols(f, d, bm, case$weights, info)
        one <- fits$fit
        ref <- fits$feols
        r2 <- summary(one)$r2
        expect_equal(unname(r2[c("r.squared", "within.r.squared")]), unname(fixest::r2(ref, c("r2", "wr2"))),
                     tolerance = 1e-8, info = info)
    }
})
