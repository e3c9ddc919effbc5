# The residuals of a fit on the terms road (a factor of codes in a
# big.matrix) come from the fit's own compiled pass: the rows the subset
# keeps, those left out for NA, the weights and offset of the rows of the
# fit. lm is the oracle, over subsets given as expressions and as vectors,
# na.exclude padding, weights with zeros (lm keeps their rows among its
# residuals), an offset, two sources read as one and row names.

set.seed(31)
tr_n <- 3000  # several tiles and row groups of the pass
tr_data <- local({
    d <- data.frame(y = rnorm(tr_n), x1 = rnorm(tr_n), x2 = rnorm(tr_n), g = sample(1:6, tr_n, TRUE),
                    w = rpois(tr_n, 1.5), o = rnorm(tr_n) / 10)
    d$y <- d$y + d$x1 - 0.5 * d$g
    d$x2[c(5, 17, 900, 2999)] <- NA
    d$y[c(40, 2500)] <- NA
    d$w[41] <- NA
    d
})
tr_keep <- tr_data$x1 > -0.5

tr_cases <- list(
    subset_expression = list(args = list(subset = quote(x1 > -0.5))),
    subset_vector = list(args = list(subset = quote(tr_keep))),
    exclude_subset = list(args = list(subset = quote(x1 > -0.5), na.action = quote(na.exclude))),
    weights_zeros = list(args = list(weights = quote(w), na.action = quote(na.exclude))),
    weights_vector_subset_vector = list(args = list(weights = quote(tr_data$w), subset = quote(tr_keep),
                                                    na.action = quote(na.exclude))),
    weights_subset_offset = list(args = list(weights = quote(w), subset = quote(g != 3), offset = quote(o))),
    offset_term = list(formula = y ~ x1 + factor(g) + offset(o), args = list(subset = quote(x1 > -1))),
    interaction = list(formula = y ~ x1 * factor(g) + x2, args = list(subset = quote(x1 < 1), weights = quote(w)))
)

tr_expect_lm <- function(fit, ref, name) {
    expect_identical(fit$road, "terms", info = name)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = name)
    expect_equal(residuals(fit), residuals(ref), tolerance = 1e-9, info = name)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-9, info = name)
    expect_equal(unname(weights(fit)), unname(weights(ref)), info = name)
    expect_equal(unclass(fit$na.action), unclass(ref$na.action), info = name)
    expect_identical(class(fit$na.action), class(ref$na.action), info = name)
    expect_equal(df.residual(fit), df.residual(ref), info = name)
    expect_equal(summary(fit)$sigma, summary(ref)$sigma, tolerance = 1e-9, info = name)
}

test_that("residuals, fitted values and NA rows under a subset are lm's on the terms road", {
    options(bigmemory.allow.dimnames = TRUE)
    M <- as.matrix(tr_data)
    rownames(M) <- as.character(seq_len(tr_n))  # lm's names, so that the names are compared too
    bm <- bigmemory::as.big.matrix(M)
    rownames(bm) <- rownames(M)
    for (name in names(tr_cases)) {
        case <- tr_cases[[name]]
        fm <- case$formula %||% (y ~ x1 + x2 + factor(g))
        ref <- do.call(lm, c(list(fm, data = tr_data), case$args))
        fit <- suppressWarnings(do.call(bigLm, c(list(fm, data = bm, threads = 2), case$args)))
        tr_expect_lm(fit, ref, name)
    }
})

test_that("two sources read as one number their rows through both, as lm numbers the stacked rows", {
    M <- as.matrix(tr_data)
    parts <- list(bigmemory::as.big.matrix(M[1:1234, ]), bigmemory::as.big.matrix(M[1235:tr_n, ]))
    for (name in c("exclude_subset", "weights_zeros", "weights_subset_offset")) {
        case <- tr_cases[[name]]
        fm <- y ~ x1 + x2 + factor(g)
        ref <- do.call(lm, c(list(fm, data = tr_data), case$args))
        fit <- do.call(bigLm, c(list(fm, data = parts, threads = 2), case$args))
        expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-9, info = name)
        expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-9, info = name)
        expect_equal(unname(weights(fit)), unname(weights(ref)), info = name)
        expect_equal(unname(unclass(fit$na.action)), unname(unclass(ref$na.action)), info = name)
        expect_identical(names(fit$na.action), names(ref$na.action), info = name)
    }
})

test_that("the residuals under a subset are the same to the bit on 1, 2 and 3 threads", {
    bm <- bigmemory::as.big.matrix(as.matrix(tr_data))
    fits <- lapply(1:3, function(k)
        bigLm(y ~ x1 + x2 + factor(g), bm, subset = x1 > -0.5, weights = w, offset = o,
              na.action = na.exclude, threads = k))
    for (k in 2:3) {
        expect_identical(residuals(fits[[k]]), residuals(fits[[1]]))
        expect_identical(fitted(fits[[k]]), fitted(fits[[1]]))
        expect_identical(fits[[k]]$na.action, fits[[1]]$na.action)
    }
})

test_that("residuals in a file under a subset and zero weights are lm's, padded to every row", {
    dir <- tempfile()
    dir.create(dir)
    fb <- bigmemory::as.big.matrix(as.matrix(tr_data), backingfile = "d.bin", backingpath = dir,
                                   descriptorfile = "d.desc")
    fit <- bigLm(y ~ x1 + x2 + factor(g), fb, subset = x1 > -0.5, weights = w, threads = 2, residuals = "file")
    ref <- lm(y ~ x1 + x2 + factor(g), tr_data, subset = x1 > -0.5, weights = w, na.action = na.exclude)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9)
    kept <- rep(NA_real_, tr_n)
    kept[tr_keep] <- residuals(ref)
    expect_equal(unname(residuals(fit)[, 1]), kept, tolerance = 1e-9)
})

test_that("a weights expression without zeros counts its levels in the fit's own pass, as lm keeps them", {
    d <- tr_data
    d$w[is.na(d$w) | d$w == 0] <- 1
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    cases <- list(expression = quote(w), vector = quote(d$w))
    for (name in names(cases)) {
        fit <- do.call(bigLm, list(y ~ x1 + factor(g), data = bm, weights = cases[[name]],
                                   subset = quote(x1 > -0.5), threads = 2))
        ref <- do.call(lm, list(y ~ x1 + factor(g), data = d, weights = cases[[name]], subset = quote(x1 > -0.5)))
        kept <- d$x1 > -0.5 & !is.na(d$y)
        expect_equal(fit$level.counts[["factor(g)"]], as.numeric(table(factor(d$g[kept], levels = 1:6))),
                     info = name)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = name)
        # A level the subset empties is dropped as lm drops it, from the same count.
        fit <- do.call(bigLm, list(y ~ x1 + factor(g), data = bm, weights = cases[[name]],
                                   subset = quote(g != 4), threads = 2))
        ref <- do.call(lm, list(y ~ x1 + factor(g), data = d, weights = cases[[name]], subset = quote(g != 4)))
        expect_identical(fit$xlevels, ref$xlevels, info = name)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = name)
    }
    # With zeros among the weights the pass does not see their rows' levels:
    # the count is left to R, and the fit keeps the level of zero weight as lm.
    d$w[d$g == 5] <- 0
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    fit <- suppressWarnings(bigLm(y ~ x1 + factor(g), data = bm, weights = w, threads = 2))
    ref <- lm(y ~ x1 + factor(g), data = d, weights = w)
    expect_null(fit$level.counts)
    expect_identical(fit$xlevels, ref$xlevels)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9)
})

test_that("bigGlm on the terms road counts its rows' levels in its own pass, zero weights included, as glm", {
    d <- tr_data
    d$y <- rpois(tr_n, exp(0.2 * d$x1 + 0.1 * d$g))
    d$w[d$g == 5] <- 0  # a level whose rows all have prior weight 0: glm keeps it
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    cases <- list(
        subset_keeps = list(subset = quote(x1 > -0.5), weights = quote(w)),
        subset_empties = list(subset = quote(g != 2), weights = quote(w)),
        vectors = list(subset = quote(tr_keep), weights = quote(d$w)),
        missing = list(formula = y ~ x1 + x2 + factor(g), subset = quote(g != 3)))
    for (name in names(cases)) {
        case <- cases[[name]]
        fm <- case$formula %||% (y ~ x1 + factor(g))
        args <- c(list(fm, family = poisson), case[setdiff(names(case), "formula")])
        fit <- suppressWarnings(do.call(bigGlm, c(args, list(data = bm, threads = 2))))
        ref <- suppressWarnings(do.call(glm, c(args, list(data = d))))
        expect_identical(fit$road, "terms", info = name)
        keep <- eval(case$subset, d) & stats::complete.cases(d[, all.vars(fm)])
        if (!is.null(case$weights)) keep <- keep & !is.na(eval(case$weights, d))
        kept <- table(factor(d$g[keep], levels = as.numeric(fit$xlevels[["factor(g)"]])))
        expect_equal(fit$level.counts[["factor(g)"]], as.numeric(kept), info = name)
        expect_identical(fit$xlevels, ref$xlevels, info = name)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-7, info = name)
        expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8, info = name)
        expect_equal(df.residual(fit), df.residual(ref), info = name)
    }
})
