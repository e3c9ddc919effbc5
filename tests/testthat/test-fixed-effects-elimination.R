# Two absorbed factors solved exactly by eliminating the one of more levels
# (R/fixed_effects_elimination.R): against fixest::feols / fepois, against
# the conjugate gradient on the same tables (fixef.exact = 0), on one and
# three threads, and the bound past which the sweeps come back.

elimPanel <- function(n = 2000, seed = 7) {
    set.seed(seed)
    d <- data.frame(g1 = sample(60, n, TRUE), g2 = sample(15, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.2, 2), one = 1)
    d$nest <- d$g1 * 100 + sample(3, n, TRUE)        # nested in g1: one group of levels per g1 level
    # Two halves that share no level: two groups, each with its own constant.
    d$h1 <- ifelse(d$g2 <= 7, d$g1, d$g1 + 100)
    d$y <- d$x1 - 0.5 * d$x2 + d$g1 / 10 + sin(d$g2) + rnorm(n)
    d$g1[c(3, 7)] <- c(901, 902)                     # two singletons
    d
}

elimBig <- function(d) bigmemory::as.big.matrix(as.matrix(d))

elimCases <- list(
    list(name = "two factors", f = y ~ x1 + x2 | g1 + g2),
    list(name = "the smaller factor first", f = y ~ x1 + x2 | g2 + g1),
    list(name = "weights", f = y ~ x1 + x2 | g1 + g2, weights = TRUE),
    list(name = "NA rows", f = y ~ x1 + x2 | g1 + g2, na = TRUE),
    list(name = "singletons kept", f = y ~ x1 + x2 | g1 + g2, rm = "none"),
    # Every level of g1 alone in its group: C is all references.
    list(name = "nested factor", f = y ~ x1 + x2 | g1 + nest, groups = 60),
    list(name = "nested, weighted, NA", f = y ~ x1 | nest + g1, weights = TRUE, na = TRUE, groups = 60),
    list(name = "two groups of levels", f = y ~ x1 + x2 | h1 + g2, groups = 2),
    list(name = "a factor of one level", f = y ~ x1 + x2 | g1 + one),
    list(name = "through R", f = y ~ I(x1) + x2 | g1 + g2, weights = TRUE),
    list(name = "two big.matrices", f = y ~ x1 + x2 | g2 + h1, split = TRUE, groups = 2)
)

test_that("the elimination of a factor equals fixest::feols and the conjugate gradient", {
    skip_if_not_installed("fixest")
    for (case in elimCases) {
        d <- elimPanel()
        if (isTRUE(case$na)) {
            d$x1[c(10, 20)] <- NA
            d$y[30] <- NA
            d$g2[40] <- NA
            d$nest[50] <- NA
        }
        rm <- if (is.null(case$rm)) "singleton" else case$rm
        bm <- if (isTRUE(case$split)) list(elimBig(d[1:700, ]), elimBig(d[-(1:700), ])) else elimBig(d)
        args <- list(case$f, data = bm, fixef.rm = rm, threads = 2L)
        if (isTRUE(case$weights)) args$weights <- quote(w)
        fit <- do.call(bigLm, args)
        cg <- do.call(bigLm, c(args, list(fixef.exact = 0, fixef.tol = 1e-13)))
        ra <- list(case$f, d, fixef.rm = if (rm == "none") "none" else "singletons", fixef.tol = 1e-11,
                   fixef.iter = 1e5, notes = FALSE)
        if (isTRUE(case$weights)) ra$weights <- ~w
        ref <- do.call(fixest::feols, ra)
        info <- case$name
        expect_equal(fit$effectsMethod, "elimination", info = info)
        expect_equal(fit$sweeps, 0L, info = info)
        expect_equal(cg$effectsMethod, "conjugate gradient", info = info)
        expect_equal(fit$components, if (is.null(case$groups)) 1 else case$groups, info = info)
        expect_equal(nobs(fit), nobs(ref), info = info)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8, info = info)
        expect_equal(coef(fit), coef(cg), tolerance = 1e-10, info = info)
        for (type in c("iid", "hetero", "cluster")) {
            expect_equal(unname(vcov(fit, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                         tolerance = 1e-7, info = paste(info, type))
            expect_equal(vcov(fit, type = type), vcov(cg, type = type), tolerance = 1e-9, info = paste(info, type))
        }
        expect_equal(unname(Kestrova:::feR2(fit)[c("r.squared", "within.r.squared", "adj.r.squared")]),
                     unname(fixest::r2(ref, c("r2", "wr2", "ar2"))), tolerance = 1e-8, info = info)
        # The effects: fixest's own where they are defined (one group of
        # levels), and in every case the fitted values, which do not depend
        # on the constant each group's effects are defined up to.
        if (is.null(case$groups)) {
            fr <- fixest::fixef(ref)
            for (k in names(fr))
                expect_equal(unname(fixef(fit)[[k]][names(fr[[k]])]), unname(c(fr[[k]])), tolerance = 1e-7,
                             info = paste(info, k))
        }
        used <- d[fixest::obs(ref), ]
        expect_equal(predict(fit, used), unname(fitted(ref)), tolerance = 1e-8, info = info)
        expect_equal(fit$rss, deviance(ref), tolerance = 1e-8, info = info)
    }
})

test_that("the elimination is the same to the bit on 1 and 3 threads, on both roads", {
    # 5000 levels of g1 make two blocks of its back substitution and 60 of
    # g2 several blocks of C's columns.
    set.seed(12)
    n <- 60000
    d <- data.frame(g1 = sample(5000, n, TRUE), g2 = sample(60, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.5, 2))
    d$y <- d$x1 + d$g1 / 1000 + cos(d$g2) + rnorm(n)
    bm <- elimBig(d)
    for (f in list(y ~ x1 + x2 | g1 + g2, y ~ I(x1) + x2 | g2 + g1)) {
        fit <- function(threads) bigLm(f, data = bm, weights = w, threads = threads)
        one <- fit(1L)
        three <- fit(3L)
        info <- deparse(f)
        expect_equal(one$effectsMethod, "elimination", info = info)
        expect_identical(three$effects, one$effects, info = info)
        expect_identical(coef(three), coef(one), info = info)
        expect_identical(vcov(three), vcov(one), info = info)
        expect_identical(fixef(three), fixef(one), info = info)
    }
})

test_that("past fixef.exact, with no table or three factors, the effects take the sweeps", {
    d <- elimPanel()
    bm <- elimBig(d)
    H <- length(unique(d$g2))
    cases <- list(
        list(args = list(fixef.exact = H), method = "elimination"),
        list(args = list(fixef.exact = H - 1), method = "conjugate gradient"),
        list(args = list(fixef.pairs = 0), method = "conjugate gradient"),
        list(args = list(), f = y ~ x1 + x2 | g1 + g2 + nest, method = "conjugate gradient"))
    exact <- bigLm(y ~ x1 + x2 | g1 + g2, data = bm, threads = 1L)
    for (case in cases) {
        f <- if (is.null(case$f)) y ~ x1 + x2 | g1 + g2 else case$f
        fit <- do.call(bigLm, c(list(f, data = bm, threads = 1L), case$args))
        info <- paste(deparse(f), deparse(case$args))
        expect_equal(fit$effectsMethod, case$method, info = info)
        expect_equal(fit$sweeps > 0, case$method != "elimination", info = info)
        if (is.null(case$f)) expect_equal(coef(fit), coef(exact), tolerance = 1e-8, info = info)
    }
    expect_output(print(summary(exact)), "Effects solved: exactly, g1 eliminated")
    expect_output(print(summary(bigLm(y ~ x1 | g1 + g2, data = bm, fixef.exact = 0))), "conjugate gradient, [0-9]+ sweeps")
    for (bad in list(-1, NA, "a", c(1, 2))) {
        expect_error(bigLm(y ~ x1 | g1 + g2, data = bm, fixef.exact = bad), "'fixef.exact' must be one number",
                     info = deparse(bad))
        expect_error(bigGlm(y ~ x1 | g1 + g2, data = bm, family = poisson(), fixef.exact = bad),
                     "'fixef.exact' must be one number", info = deparse(bad))
    }
})

test_that("Poisson with two factors takes the elimination in every step, as fixest::fepois", {
    skip_if_not_installed("fixest")
    d <- elimPanel(2500, seed = 5)
    d$y <- rpois(nrow(d), exp(0.3 * d$x1 - 0.2 * d$x2 + d$g1 / 60 + sin(d$g2)))
    d$y[d$g1 == 5] <- 0                               # a level of zeros leaves, as in fepois
    bm <- elimBig(d)
    for (case in list(list(f = y ~ x1 + x2 | g1 + g2), list(f = y ~ x1 | g2 + h1, weights = TRUE))) {
        args <- list(case$f, data = bm, family = poisson(), epsilon = 1e-12)
        if (isTRUE(case$weights)) args$weights <- quote(w)
        fit <- do.call(bigGlm, args)
        cg <- do.call(bigGlm, c(args, list(fixef.exact = 0, fixef.tol = 1e-13)))
        ra <- list(case$f, d, fixef.tol = 1e-11, glm.tol = 1e-12, notes = FALSE)
        if (isTRUE(case$weights)) ra$weights <- ~w
        ref <- do.call(fixest::fepois, ra)
        info <- deparse(case$f)
        expect_equal(fit$effectsMethod, "elimination", info = info)
        expect_equal(fit$sweeps, 0L, info = info)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-8, info = info)
        expect_equal(coef(fit), coef(cg), tolerance = 1e-9, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(fit, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                         tolerance = 1e-7, info = paste(info, type))
        expect_equal(predict(fit, d[fixest::obs(ref), ]), unname(fitted(ref)), tolerance = 1e-8, info = info)
    }
})

test_that("odd tables given straight to the elimination are errors, not reads out of bounds", {
    skip_if_not_installed("callr")
    out <- callr::r(function(lib) {
        library(Kestrova, lib.loc = lib)
        good <- list(first = 1L, second = 2L, start = c(0L, 2L, 3L), level = c(0L, 1L, 1L), weight = c(1, 2, 3))
        W <- list(c(3, 3), c(1, 5))
        S <- list(matrix(1, 2, 2), matrix(1, 2, 2))
        call <- function(table, W. = W, S. = S)
            tryCatch({ .Call("absorbed_pairs_eliminate", list(table), W., S., 1e-14, 2L, PACKAGE = "Kestrova"); "ok" },
                     error = function(e) conditionMessage(e))
        c(good = call(good),
          level = call(modifyList(good, list(level = c(0L, 5L, 1L)))),
          order = call(modifyList(good, list(level = c(1L, 0L, 1L)))),
          start = call(modifyList(good, list(start = c(0L, 2L, 9L)))),
          weights = call(good, W. = list(c(3, 3))),
          sums = call(good, S. = list(matrix(1, 2, 2), matrix(1, 3, 2))))
    }, args = list(lib = dirname(system.file(package = "Kestrova"))))
    expect_equal(out[["good"]], "ok")
    for (k in setdiff(names(out), "good")) expect_false(out[[k]] == "ok", info = k)
    expect_match(out[["order"]], "must increase")
    expect_match(out[["level"]], "0..H-1")
})
