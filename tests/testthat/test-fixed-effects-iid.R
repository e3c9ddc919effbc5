# A fit made with vcov = "iid" takes its residual and total sums of squares
# from the sums (the demeaned Gram and the Gram of w [x y]), with no pass
# of the residuals. A wrong sign, an aliased column's coefficient counted,
# or the totals taken before the singletons left would move the standard
# errors or the r-squared away from feols's; the fit then has no scores,
# and asking it for another vcov must say so rather than return NULL.

iidPanel <- function(n, seed) {
    set.seed(seed)
    d <- data.frame(g = sample(300, n, TRUE), h = sample(40, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.5, 2))
    d$x3 <- d$g %% 7          # constant within g: aliased once g is absorbed
    d$y <- 50 + d$x1 - 0.5 * d$x2 + d$g / 30 + d$h / 10 + rnorm(n)
    d$x1[c(4, 99)] <- NA
    d$g[c(5, 6)] <- c(1001, 1002)   # singletons
    d
}

test_that("an iid fit equals feols's iid fit, on both roads, and needs no pass of the residuals", {
    skip_if_not_installed("fixest")
    d <- iidPanel(20000, 7)
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    cases <- list(
        list(f = y ~ x1 + x2 | g, data = "big.matrix", weights = FALSE),
        list(f = y ~ x1 + x2 | g, data = "big.matrix", weights = TRUE),
        list(f = y ~ x1 + x2 + x3 | g, data = "big.matrix", weights = FALSE),
        list(f = y ~ x1 + x2 | g + h, data = "big.matrix", weights = TRUE),
        list(f = y ~ x1 + x2 | g, data = "data.frame", weights = TRUE))
    for (case in cases) {
        info <- paste(deparse(case$f), case$data, "weights", case$weights)
        data <- if (case$data == "big.matrix") bm else d
        fit <- function(vcov, threads)
            if (case$weights) bigLm(case$f, data = data, weights = w, vcov = vcov, threads = threads)
            else bigLm(case$f, data = data, vcov = vcov, threads = threads)
        iid <- fit("iid", 1L)
        args <- list(case$f, d, vcov = "iid", notes = FALSE)
        if (case$weights) args$weights <- ~w
        ref <- suppressMessages(do.call(fixest::feols, args))
        keep <- !is.na(coef(iid))
        expect_equal(unname(coef(iid)[keep]), unname(coef(ref)), tolerance = 1e-8, info = info)
        expect_equal(unname(vcov(iid)), unname(unclass(vcov(ref, attr = FALSE))), tolerance = 1e-8, info = info)
        r2 <- summary(iid)$r2
        expect_equal(unname(r2[c("r.squared", "within.r.squared")]), unname(fixest::r2(ref, c("r2", "wr2"))),
                     tolerance = 1e-8, info = info)
        # The same as the iid vcov of a fit that made the pass of the scores.
        full <- fit("cluster", 1L)
        expect_equal(vcov(iid), vcov(full, type = "iid"), tolerance = 1e-10, info = info)
        expect_equal(summary(iid)$r2, summary(full, type = "iid")$r2, tolerance = 1e-10, info = info)
        expect_identical(vcov(fit("iid", 3L)), vcov(iid), info = info)
        for (type in c("hetero", "cluster"))
            expect_error(vcov(iid, type = type), sprintf("'type' = \"%s\".*vcov = \"iid\"", type), info = info)
        expect_error(summary(iid, type = "cluster"), "vcov = \"iid\"", info = info)
    }
})
