# With one factor, the levels of one row leave in a single round of counts
# (none other's count changes), and a round more only when the fit's first
# row was such a level's. Where the singletons sit, against fixest::feols
# and against the road through R (I(x1)), which drops them round by round.

test_that("one factor's singletons, wherever they are, leave as feols drops them", {
    skip_if_not_installed("fixest")
    set.seed(11)
    n <- 3000
    base <- data.frame(g = sample(60, n, TRUE), x1 = rnorm(n), x2 = rnorm(n), w = runif(n, 0.5, 2))
    base$y <- base$x1 - base$x2 + base$g / 10 + rnorm(n)
    cases <- list(
        list(name = "the first row", rows = 1L),
        list(name = "the first two rows and the last", rows = c(1L, 2L, n)),
        list(name = "the first row, weighted, a missing x before it", rows = c(2L), missingX = 1L, weights = TRUE),
        list(name = "inside", rows = c(50L, 51L, 900L)))
    for (case in cases) {
        d <- base
        d$g[case$rows] <- 1000 + seq_along(case$rows)
        if (!is.null(case$missingX)) d$x1[case$missingX] <- NA
        bm <- bigmemory::as.big.matrix(as.matrix(d))
        weighted <- isTRUE(case$weights)
        fit <- function(f) if (weighted) bigLm(f, data = bm, weights = w, threads = 2) else bigLm(f, data = bm, threads = 2)
        got <- fit(y ~ x1 + x2 | g)
        old <- fit(y ~ I(x1) + x2 | g)
        args <- list(y ~ x1 + x2 | g, d, notes = FALSE)
        if (weighted) args$weights <- ~w
        ref <- do.call(fixest::feols, args)
        info <- case$name
        expect_equal(got$singletons, length(case$rows), info = info)
        expect_equal(nobs(got), nobs(ref), info = info)
        expect_equal(got$fixefSizes, old$fixefSizes, info = info)
        expect_equal(got$reference, old$reference, info = info)
        expect_equal(unname(coef(got)), unname(coef(ref)), tolerance = 1e-8, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(got, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                         tolerance = 1e-8, info = paste(info, type))
        expect_equal(fixef(got), fixef(old), tolerance = 1e-10, info = info)
    }
})

test_that("a factor whose values span too wide a range for one pass takes two, to the same fit", {
    # Levels 1..60 and the same levels spread over 1000..59000 * 10 (a range
    # past the 2^18 sums one pass holds): the same fit, singletons and all.
    set.seed(12)
    n <- 4000
    d <- data.frame(g = sample(60, n, TRUE), x1 = rnorm(n), x2 = rnorm(n), w = runif(n, 0.5, 2))
    d$y <- d$x1 - d$x2 + d$g / 10 + rnorm(n)
    d$g[c(1L, 77L)] <- c(70, 71)
    d$x2[5L] <- NA
    d$wide <- d$g * 10000
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    for (weighted in c(FALSE, TRUE)) {
        fit <- function(f) if (weighted) bigLm(f, data = bm, weights = w, threads = 2) else bigLm(f, data = bm, threads = 2)
        near <- fit(y ~ x1 + x2 | g)
        wide <- fit(y ~ x1 + x2 | wide)
        info <- paste("weighted", weighted)
        expect_equal(near$singletons, 2, info = info)
        expect_equal(wide$singletons, near$singletons, info = info)
        expect_equal(nobs(wide), nobs(near), info = info)
        expect_equal(wide$n.dropped, near$n.dropped, info = info)
        expect_equal(wide$reference, near$reference, info = info)
        expect_equal(coef(wide), coef(near), tolerance = 1e-12, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(vcov(wide, type = type), vcov(near, type = type), tolerance = 1e-12, info = paste(info, type))
        expect_equal(unname(fixef(wide)$wide), unname(fixef(near)$g), tolerance = 1e-12, info = info)
    }
    expect_error(bigLm(y ~ x1 + x2 | g, data = bm, na.action = na.fail), "missing values")
})
