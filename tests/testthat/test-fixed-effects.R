# Absorbed fixed effects, `y ~ x | g1 + g2`, against fixest::feols (which
# solves the same model in memory) and lm with dummy columns.

panel <- function(n = 1500, seed = 1) {
    set.seed(seed)
    d <- data.frame(g1 = sample(40, n, TRUE), g2 = sample(15, n, TRUE), g3 = sample(6, n, TRUE),
                    x1 = rnorm(n), x2 = rnorm(n), w = runif(n, 0.2, 2))
    d$nest <- d$g1 * 100 + sample(3, n, TRUE)   # nested in g1
    d$y <- d$x1 - 0.5 * d$x2 + d$g1 / 10 + sin(d$g2) + d$g3 + rnorm(n)
    d$g1[c(3, 7)] <- c(901, 902)                 # two singletons
    d
}

asBig <- function(d) bigmemory::as.big.matrix(as.matrix(d))

test_that("one factor equals lm with dummy columns, and its levels' means", {
    d <- panel()
    fit <- bigLm(y ~ x1 + x2 | g1, data = asBig(d), fixef.rm = "none")
    ref <- lm(y ~ x1 + x2 + factor(g1), d)
    expect_equal(coef(fit), coef(ref)[c("x1", "x2")], tolerance = 1e-10)
    expect_equal(fit$sweeps, 0L)
    expect_equal(fit$rss, sum(residuals(ref)^2), tolerance = 1e-10)
    # The effect of a level: the level's mean of y - x b.
    e <- d$y - cbind(d$x1, d$x2) %*% coef(fit)
    expect_equal(unname(fixef(fit)$g1), as.vector(tapply(e, d$g1, mean)), tolerance = 1e-10)
})

cases <- list(
    list(name = "one factor", f = y ~ x1 + x2 | g1),
    list(name = "two factors", f = y ~ x1 + x2 | g1 + g2),
    list(name = "three factors", f = y ~ x1 + x2 | g1 + g2 + g3),
    list(name = "weights", f = y ~ x1 + x2 | g1 + g2, weights = TRUE),
    list(name = "NA rows", f = y ~ x1 + x2 | g1 + g2, na = TRUE),
    list(name = "subset", f = y ~ x1 + x2 | g1 + g3, subset = TRUE),
    # A nested factor leaves groups of levels that share no rows, whose
    # effects are defined up to a constant each: only the fit is compared.
    list(name = "nested factor", f = y ~ x1 + x2 | g1 + nest, irregular = TRUE),
    list(name = "nested in the cluster", f = y ~ x1 + x2 | nest + g1, irregular = TRUE),
    list(name = "nested, weighted, NA", f = y ~ x1 | nest + g1 + g2, weights = TRUE, na = TRUE,
         irregular = TRUE),
    list(name = "singletons kept", f = y ~ x1 + x2 | g1 + g2, rm = "none"),
    list(name = "function of a column", f = y ~ x1 + I(x2^2) | g2 + g1)
)

test_that("the table of fits equals fixest::feols", {
    skip_if_not_installed("fixest")
    for (case in cases) {
        d <- panel()
        if (isTRUE(case$na)) {
            d$x1[c(10, 20)] <- NA
            d$y[30] <- NA
            d$g2[40] <- NA
        }
        keep <- if (isTRUE(case$subset)) d$x2 > -1 else rep(TRUE, nrow(d))
        rm <- if (is.null(case$rm)) "singleton" else case$rm
        bm <- asBig(d)
        fit <- if (isTRUE(case$weights)) {
            if (isTRUE(case$subset)) bigLm(case$f, data = bm, weights = w, subset = x2 > -1, fixef.rm = rm)
            else bigLm(case$f, data = bm, weights = w, fixef.rm = rm)
        } else if (isTRUE(case$subset)) bigLm(case$f, data = bm, subset = x2 > -1, fixef.rm = rm)
        else bigLm(case$f, data = bm, fixef.rm = rm)
        args <- list(case$f, d[keep, ], fixef.rm = if (rm == "none") "none" else "singletons",
                     fixef.tol = 1e-11, fixef.iter = 1e5)
        if (isTRUE(case$weights)) args$weights <- ~w
        ref <- suppressMessages(do.call(fixest::feols, args))
        info <- case$name
        expect_equal(nobs(fit), nobs(ref), info = info)
        # (fixest names I(x2^2) "I(I(x2^2))".)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(fit, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                         tolerance = 1e-7,
                         info = paste(info, type))
        fx <- fixef(fit)
        fr <- if (!isTRUE(case$irregular)) fixest::fixef(ref)
        for (k in names(fr))
            expect_equal(unname(fx[[k]][names(fr[[k]])]), unname(c(fr[[k]])), tolerance = 1e-7,
                         info = paste(info, k))
        r2 <- Kestrova:::feR2(fit)
        expect_equal(unname(r2[c("r.squared", "within.r.squared", "adj.r.squared")]),
                     unname(fixest::r2(ref, c("r2", "wr2", "ar2"))), tolerance = 1e-8, info = info)
        s <- summary(fit)
        sr <- summary(ref, vcov = "cluster")$coeftable
        expect_equal(unname(s$coefficients[, 4L]), unname(sr[, 4L]), tolerance = 1e-6, info = info)
    }
})

test_that("singletons are dropped again until none is left, as fixest does by default", {
    skip_if_not_installed("fixest")
    # Row 5 is alone in g1; once it leaves, row 4 is alone in g2.
    d <- data.frame(g1 = c(1, 1, 2, 2, 3, 1, 2, 3, 3), g2 = c(1, 2, 1, 9, 9, 2, 1, 1, 2),
                    x = c(0.3, 1.2, -0.5, 2, 1, 0.7, 0.1, -1, 0.4), y = c(1, 2, 0.2, 3, 1, 1.1, 0.5, -1, 2))
    d$g1[5] <- 4
    fit <- bigLm(y ~ x | g1 + g2, data = asBig(d))
    ref <- suppressMessages(fixest::feols(y ~ x | g1 + g2, d))
    expect_equal(fit$singletons, 2)
    expect_equal(nobs(fit), nobs(ref))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
})

test_that("predict on new rows adds the effects of known levels, NA for unknown ones", {
    skip_if_not_installed("fixest")
    d <- panel()
    fit <- bigLm(y ~ x1 + x2 | g1 + g2, data = asBig(d))
    ref <- suppressMessages(fixest::feols(y ~ x1 + x2 | g1 + g2, d, fixef.tol = 1e-11))
    new <- data.frame(x1 = c(0, 1, 2), x2 = c(1, 0, -1), g1 = c(1, 5, 777), g2 = c(3, 4, 5))
    p <- predict(fit, new)
    expect_equal(p, predict(ref, newdata = new), tolerance = 1e-8)
    expect_true(is.na(p[3L]))
    expect_equal(predict(fit, bigmemory::as.big.matrix(as.matrix(new))), p)
})

test_that("tidy and glance give broom's columns for fixest", {
    skip_if_not_installed("fixest")
    skip_if_not_installed("broom")
    d <- panel()
    fit <- bigLm(y ~ x1 + x2 | g1 + g2, data = asBig(d))
    ref <- suppressMessages(fixest::feols(y ~ x1 + x2 | g1 + g2, d, fixef.tol = 1e-11))
    t1 <- generics::tidy(fit, conf.int = TRUE)
    t2 <- broom::tidy(summary(ref, vcov = "cluster"), conf.int = TRUE)
    expect_equal(t1$term, t2$term)
    for (col in c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high"))
        expect_equal(as.vector(t1[[col]]), as.vector(t2[[col]]), tolerance = 1e-6, info = col)
    g <- generics::glance(fit)
    gr <- broom::glance(ref)
    for (col in c("r.squared", "adj.r.squared", "within.r.squared", "sigma", "nobs"))
        expect_equal(g[[col]], gr[[col]], tolerance = 1e-8, info = col)
})

test_that("a regressor constant within levels is aliased, as lm and fixest drop it", {
    skip_if_not_installed("fixest")
    d <- panel()
    d$z <- d$g1 * 2 + 1
    fit <- bigLm(y ~ x1 + z + x2 | g1, data = asBig(d))
    ref <- suppressMessages(fixest::feols(y ~ x1 + z + x2 | g1, d))
    expect_true(is.na(coef(fit)[["z"]]))
    expect_equal(coef(fit)[c("x1", "x2")], coef(ref), tolerance = 1e-8)
    expect_equal(vcov(fit, type = "iid"), unclass(vcov(ref, vcov = "iid", attr = FALSE)), tolerance = 1e-8)
})

test_that("the fit reads a data.frame and a list of big.matrices as one", {
    d <- panel()
    a <- bigLm(y ~ x1 + x2 | g1 + g2, data = asBig(d))
    b <- bigLm(y ~ x1 + x2 | g1 + g2, data = d)
    parts <- list(asBig(d[1:700, ]), asBig(d[701:nrow(d), ]))
    c <- bigLm(y ~ x1 + x2 | g1 + g2, data = parts)
    expect_equal(coef(b), coef(a), tolerance = 1e-12)
    expect_equal(coef(c), coef(a), tolerance = 1e-12)
    expect_equal(vcov(c), vcov(a), tolerance = 1e-10)
})

test_that("arguments out of place are clear errors", {
    d <- panel(200)
    bm <- asBig(d)
    cases <- list(
        list(quote(bigLm(y ~ x1 | nope, data = bm)), "factors after '\\|' must be columns"),
        list(quote(bigLm(y ~ x1 | g1 | g2, data = bm)), "one '\\|'"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, threads = 0)), "'threads' must be a single whole number"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, nthreads = 2)), "does not take 'nthreads'"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, fixef.tol = 0)), "'fixef.tol'"),
        list(quote(bigLm(y ~ x1 | g1 + g2, data = bm, fixef.pairs = -1)), "'fixef.pairs' must be one number"),
        list(quote(bigLm(y ~ x1 | g1 + g2, data = bm, fixef.pairs = NA)), "'fixef.pairs' must be one number"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, fixef.rm = "perfect")), "'arg'"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, vcov = "twoway")), "'arg'"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, weights = -w)), "'weights' must not be negative"),
        list(quote(bigLm(y ~ 1 | g1, data = bm)), "at least one regressor"),
        list(quote(bigLm(y ~ x1 | g1, data = bm, subset = x1 > 100)), "no rows are left"),
        list(quote(bigLm(y ~ factor(g2) | g1, data = bm)), "must be numeric")
    )
    for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
    x <- bm[, "x1"]
    expect_equal(bm[, "x1"], x)  # the data are not changed
})

test_that("the fit does not read past its data in a child process with odd inputs", {
    skip_if_not_installed("callr")
    out <- callr::r(function(lib) {
        library(Kestrova, lib.loc = lib)
        d <- data.frame(g = c(1, 1, 2, 2, NA), x = c(1, NA, 3, 4, 5), y = c(1, 2, 3, 5, 1))
        bm <- bigmemory::as.big.matrix(as.matrix(d))
        fit <- bigLm(y ~ x | g, data = bm)
        c(nobs(fit), coef(fit))
    }, args = list(lib = dirname(system.file(package = "Kestrova"))))
    # Row 2 (NA x) leaves, then g = 1 is a singleton; g = 2 remains, two rows.
    expect_equal(out, c(2, x = 2))
})

test_that("Poisson with absorbed factors equals fixest::fepois", {
    skip_if_not_installed("fixest")
    set.seed(4)
    n <- 2500
    d <- data.frame(g1 = sample(50, n, TRUE), g2 = sample(12, n, TRUE), g3 = sample(5, n, TRUE),
                    x1 = rnorm(n), x2 = rnorm(n), w = runif(n, 0.5, 2))
    d$y <- rpois(n, exp(0.3 * d$x1 - 0.2 * d$x2 + d$g1 / 50 + sin(d$g2)))
    d$y[d$g1 == 5] <- 0        # a level of zeros, whose rows leave as in fixest
    d$g1[9] <- 99              # a singleton
    bm <- asBig(d)
    cases <- list(list(f = y ~ x1 + x2 | g1), list(f = y ~ x1 + x2 | g1 + g2),
                  list(f = y ~ x1 + x2 | g1 + g2 + g3), list(f = y ~ x1 | g2 + g1, weights = TRUE))
    for (case in cases) {
        fit <- if (isTRUE(case$weights)) bigGlm(case$f, data = bm, family = poisson(), weights = w, epsilon = 1e-12)
               else bigGlm(case$f, data = bm, family = poisson(), epsilon = 1e-12)
        args <- list(case$f, d, fixef.tol = 1e-11, glm.tol = 1e-12, notes = FALSE)
        if (isTRUE(case$weights)) args$weights <- ~w
        ref <- do.call(fixest::fepois, args)
        info <- deparse(case$f)
        expect_equal(fit$nobs, nobs(ref), info = info)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-8, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(fit, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                         tolerance = 1e-7, info = paste(info, type))
    }
    fit <- bigGlm(y ~ x1 + x2 | g1 + g2, data = bm, family = poisson(), epsilon = 1e-12)
    ref <- fixest::fepois(y ~ x1 + x2 | g1 + g2, d, fixef.tol = 1e-11, glm.tol = 1e-12, notes = FALSE)
    fr <- fixest::fixef(ref)
    for (k in names(fr))
        expect_equal(unname(fixef(fit)[[k]][names(fr[[k]])]), unname(c(fr[[k]])), tolerance = 1e-7, info = k)
    new <- data.frame(x1 = c(0, 1), x2 = c(1, -1), g1 = c(1, 2), g2 = c(3, 4))
    expect_equal(predict(fit, new), unname(predict(ref, newdata = new)), tolerance = 1e-8)
    expect_error(bigGlm(y ~ x1 | g1, data = bm, family = binomial()), "poisson")
    expect_error(bigGlm(y ~ x1 | g1, data = bm, family = poisson(), start = 2), "does not take 'start'")
})

test_that("sweeps read from the columns equal the sweeps read through R, and are the same on 1 and 3 threads", {
    # A term such as I(x1) takes the road through model frames, whose
    # sweeps run in R; plain columns of doubles take the compiled one.
    # Enough rows for several groups of rows (16384 each here), so that
    # three threads fold partials of different groups.
    d <- panel(60000, seed = 4)
    d$x1[c(10, 20, 40000)] <- NA
    cases <- list(
        list(plain = y ~ x1 + x2 | g1 + g2, frame = y ~ I(x1) + x2 | g1 + g2, args = list()),
        list(plain = y ~ x1 + x2 | g1 + g2 + g3, frame = y ~ I(x1) + x2 | g1 + g2 + g3,
             args = list(weights = quote(w), subset = quote(x2 < 1.5))),
        list(plain = y ~ x1 | nest + g2, frame = y ~ I(x1) | nest + g2, args = list(fixef.rm = "none"))
    )
    sources <- list(one = asBig(d), two = list(asBig(d[1:21000, ]), asBig(d[-(1:21000), ])))
    for (case in cases) for (s in names(sources)) {
        info <- paste(deparse(case$plain), s)
        # fixef.exact = 0: two factors take the sweeps too, not the elimination.
        fit <- function(f, threads) do.call(bigLm, c(list(f, data = sources[[s]], threads = threads, fixef.exact = 0),
                                                     case$args))
        one <- fit(case$plain, 1L)
        three <- fit(case$plain, 3L)
        old <- fit(case$frame, 1L)
        expect_gt(one$sweeps, 0L)
        expect_identical(coef(three), coef(one), info = info)
        expect_identical(vcov(three), vcov(one), info = info)
        expect_identical(fixef(three), fixef(one), info = info)
        expect_equal(unname(coef(one)), unname(coef(old)), tolerance = 1e-10, info = info)
        expect_equal(unname(vcov(one)), unname(vcov(old)), tolerance = 1e-10, info = info)
        expect_equal(fixef(one), fixef(old), tolerance = 1e-10, info = info)
        expect_equal(one$sweeps, old$sweeps, info = info)
    }
})

test_that("the compiled road equals the road through R on every element type and storage, the same on 1 and 3 threads", {
    # Plain columns of one big.matrix take the compiled road (rows, levels,
    # sums, sweeps and scores read in place); I(x1) reads rows through R.
    # Whole numbers throughout, so that every type holds the same panel.
    set.seed(7)
    n <- 40000
    d <- data.frame(g1 = sample(300, n, TRUE), g2 = sample(12, n, TRUE), x1 = round(rnorm(n) * 20),
                    x2 = sample(-50:50, n, TRUE), w = sample(1:3, n, TRUE))
    d$y <- round(d$x1 - 0.5 * d$x2 + d$g1 / 10 + 3 * sin(d$g2) + rnorm(n) * 10)
    d$x1[c(10, 20, 30000)] <- NA
    d$g1[c(5, 6)] <- c(1001, 1002)   # singletons
    m <- as.matrix(d)
    # (bigmemory warns of the down cast, which loses nothing here.)
    stores <- suppressWarnings(list(
        double = bigmemory::as.big.matrix(m, type = "double"),
        integer = bigmemory::as.big.matrix(m, type = "integer"),
        short = bigmemory::as.big.matrix(m, type = "short"),
        separated = bigmemory::as.big.matrix(m, type = "double", separated = TRUE)))
    cases <- list(
        list(plain = y ~ x1 + x2 | g1, frame = y ~ I(x1) + x2 | g1, args = list()),
        list(plain = y ~ x1 + x2 | g1, frame = y ~ I(x1) + x2 | g1,
             args = list(weights = quote(w), subset = quote(x2 < 30), vcov = "hetero")),
        list(plain = y ~ x1 + x2 | g1 + g2, frame = y ~ I(x1) + x2 | g1 + g2, args = list(weights = quote(w))))
    for (case in cases) for (s in names(stores)) {
        info <- paste(deparse(case$plain), s, length(case$args))
        fit <- function(f, threads) do.call(bigLm, c(list(f, data = stores[[s]], threads = threads), case$args))
        one <- fit(case$plain, 1L)
        three <- fit(case$plain, 3L)
        old <- fit(case$frame, 1L)
        expect_identical(coef(three), coef(one), info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_identical(vcov(three, type = type), vcov(one, type = type), info = info)
        expect_identical(fixef(three), fixef(one), info = info)
        expect_equal(nobs(one), nobs(old), info = info)
        expect_equal(one$singletons, old$singletons, info = info)
        expect_equal(one$n.dropped, old$n.dropped, info = info)
        expect_equal(unname(coef(one)), unname(coef(old)), tolerance = 1e-10, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(one, type = type)), unname(vcov(old, type = type)), tolerance = 1e-10,
                         info = paste(info, type))
        expect_equal(fixef(one), fixef(old), tolerance = 1e-10, info = info)
        expect_equal(Kestrova:::feR2(one), Kestrova:::feR2(old), tolerance = 1e-10, info = info)
    }
    # The short-typed matrix's NA marker is a missing value, as it is to R.
    expect_equal(nobs(bigLm(y ~ x1 + x2 | g1, data = stores$short)), nobs(bigLm(y ~ x1 + x2 | g1, data = d)))
    # na.fail stops at a missing value on the compiled road too.
    expect_error(bigLm(y ~ x1 + x2 | g1, data = stores$integer, na.action = na.fail), "missing values")
})

test_that("factor values that are not whole numbers take the road through R and give the same fit", {
    d <- panel()
    d$g1 <- d$g1 + 0.5
    a <- bigLm(y ~ x1 + x2 | g1 + g2, data = asBig(d))
    b <- bigLm(y ~ x1 + x2 | g1 + g2, data = d)
    expect_equal(coef(a), coef(b), tolerance = 1e-10)
    expect_equal(names(fixef(a)$g1), names(fixef(b)$g1))
})

test_that("a Poisson fit's summary has fepois' z tests and its glance fepois' columns", {
    skip_if_not_installed("fixest")
    skip_if_not_installed("broom")
    set.seed(5)
    n <- 1500
    d <- data.frame(g1 = sample(30, n, TRUE), g2 = sample(8, n, TRUE), x1 = rnorm(n), x2 = rnorm(n))
    d$y <- rpois(n, exp(0.3 * d$x1 - 0.2 * d$x2 + d$g1 / 30 + sin(d$g2)))
    fit <- bigGlm(y ~ x1 + x2 | g1 + g2, data = asBig(d), family = poisson(), epsilon = 1e-12)
    ref <- fixest::fepois(y ~ x1 + x2 | g1 + g2, d, fixef.tol = 1e-11, glm.tol = 1e-12, notes = FALSE)
    for (type in c("cluster", "hetero", "iid")) {
        s <- summary(fit, type = type)$coefficients
        r <- summary(ref, vcov = type)$coeftable
        expect_equal(colnames(s), colnames(r), info = type)
        expect_equal(unname(s), unname(r[, 1:4]), tolerance = 1e-7, info = type)
    }
    expect_output(print(summary(fit)), "Poisson model")
    g <- generics::glance(fit)
    gr <- broom::glance(ref)
    expect_equal(names(g), names(gr))
    for (col in c("pseudo.r.squared", "nobs", "AIC", "BIC", "logLik"))
        expect_equal(as.numeric(g[[col]]), as.numeric(gr[[col]]), tolerance = 1e-8, info = col)
    for (col in c("r.squared", "adj.r.squared", "within.r.squared", "sigma")) expect_true(is.na(g[[col]]), info = col)
    t1 <- generics::tidy(fit, conf.int = TRUE)
    t2 <- broom::tidy(summary(ref, vcov = "cluster"), conf.int = TRUE)
    for (col in c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high"))
        expect_equal(as.vector(t1[[col]]), as.vector(t2[[col]]), tolerance = 1e-6, info = col)
})

test_that("with no vector of rows kept, every pass leaves out the same rows as fixest", {
    skip_if_not_installed("fixest")
    # The compiled road decides a row's use in each pass from its mask,
    # weight, missing values and the levels left. Each fixture puts a row
    # that only one of those rules removes inside a level that stays, or
    # makes a chain of singletons: a pass that let such a row in would
    # change the sums, the sweeps or the counts.
    set.seed(11)
    n <- 400
    d <- data.frame(g1 = sample(25, n, TRUE), g2 = sample(8, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.5, 2))
    d$y <- d$x1 - d$x2 + d$g1 / 5 + cos(d$g2) + rnorm(n)
    # A chain: row 1 alone in g1 = 101; once it leaves, row 2 is alone in
    # g2 = 51, then row 3 in g1 = 102.
    d[1:3, c("g1", "g2")] <- cbind(c(101, 102, 102), c(51, 51, 52))
    d$g2[4] <- 52
    d$y[4] <- NA                  # so that g2 = 52 holds row 3 alone
    d$x2[5] <- NA                 # a missing regressor (only the sums read it)
    d$w[6] <- 0                   # weight 0: out
    d$w[7] <- NA                  # missing weight: out, and counted as dropped
    keep <- d$x1 > -1.5
    keep[8] <- NA                 # an NA in the subset: out
    bm <- asBig(d)
    cases <- list(
        list(name = "two factors, chain", f = y ~ x1 + x2 | g1 + g2, args = list()),
        list(name = "two factors, weights and subset", f = y ~ x1 + x2 | g1 + g2,
             args = list(weights = quote(w), subset = quote(keep))),
        list(name = "one factor, subset", f = y ~ x1 + x2 | g1, args = list(subset = quote(keep))))
    for (case in cases) {
        info <- case$name
        fit <- function(threads) do.call(bigLm, c(list(case$f, data = bm, threads = threads, fixef.tol = 1e-12),
                                                  case$args))
        one <- fit(1L)
        expect_identical(coef(fit(3L)), coef(one), info = info)
        rows <- if (!is.null(case$args$weights)) !is.na(d$w) & d$w > 0 else TRUE
        if (!is.null(case$args$subset)) rows <- rows & keep %in% TRUE
        args <- list(case$f, d[rows, ], fixef.tol = 1e-11, fixef.iter = 1e5)
        if (!is.null(case$args$weights)) args$weights <- ~w
        ref <- suppressMessages(do.call(fixest::feols, args))
        expect_equal(nobs(one), nobs(ref), info = info)
        expect_equal(unname(coef(one)), unname(coef(ref)), tolerance = 1e-8, info = info)
        expect_equal(unname(vcov(one, type = "cluster")), unname(unclass(vcov(ref, vcov = "cluster", attr = FALSE))),
                     tolerance = 1e-7, info = info)
        fr <- fixest::fixef(ref)
        for (k in names(fr))
            expect_equal(fixef(one)[[k]][names(fr[[k]])], fr[[k]], tolerance = 1e-6, info = paste(info, k))
        expect_equal(lengths(fixef(one)), lengths(fr), info = info)
    }
    # The chain leaves three rows, and no level of them is left.
    chain <- bigLm(y ~ x1 + x2 | g1 + g2, data = bm)
    expect_equal(chain$singletons, 3)
    expect_false(any(c("101", "102") %in% names(fixef(chain)$g1)))
    expect_false(any(c("51", "52") %in% names(fixef(chain)$g2)))
})

test_that("the tables of level pairs give D'WD v as the dummy columns do, on both roads and any threads", {
    # Repeated pairs in several groups of rows (16384 rows each), weights,
    # a missing value and a subset: each table's product must equal
    # D'WD v of the rows used, from their levels' sums in base R. The first
    # factor's 3000 levels make several blocks of the merge and product.
    set.seed(21)
    n <- 50000
    d <- data.frame(g1 = sample(3000, n, TRUE), g2 = sample(9, n, TRUE), g3 = sample(4, n, TRUE),
                    x = rnorm(n), y = rnorm(n), w = runif(n, 0.1, 3))
    d$x[c(5, 40000)] <- NA
    bm <- asBig(d)
    used <- !is.na(d$x) & d$g3 != 2
    levels <- lapply(d[used, c("g1", "g2", "g3")], function(v) sort(unique(v)))
    codes <- Map(function(v, l) match(v[used], l), d[c("g1", "g2", "g3")], levels)
    w <- d$w[used]
    v <- lapply(lengths(levels), function(G) matrix(rnorm(G * 2), G, 2))
    Dv <- Reduce(`+`, Map(function(vk, ck) vk[ck, , drop = FALSE], v, codes))
    want <- do.call(rbind, lapply(seq_along(codes), function(k) {
        s <- rowsum(w * Dv, codes[[k]], reorder = TRUE)
        s[match(seq_along(levels[[k]]), as.integer(rownames(s))), , drop = FALSE]
    }))
    W <- lapply(seq_along(codes), function(k) as.vector(tapply(w, factor(codes[[k]], seq_along(levels[[k]])), sum)))
    split <- function(m) { at <- rep(seq_along(levels), lengths(levels)); lapply(seq_along(levels), function(k) m[at == k, , drop = FALSE]) }
    Kestrova:::checkBigMatrix(bm, "data")
    compiled <- function(threads) {
        table <- list(address = bm@address, x = 4L, y = 5L, fe = 1:3, weights = d$w, offset = NULL,
                      mask = d$g3 != 2, use = NULL, missing = TRUE, levels = lapply(levels, as.double))
        .Call("absorbed_columns_sums", table, threads, 1e6, PACKAGE = "Kestrova")$pairs
    }
    one <- compiled(1L)
    expect_identical(compiled(3L), one)
    expect_equal(vapply(one, function(t) c(t$first, t$second), c(0L, 0L)), utils::combn(3L, 2L))
    # The road through R, in blocks of 7000 rows.
    collect <- Kestrova:::fePairCollector(levels, 1e6)
    for (from in seq(1, sum(used), by = 7000)) {
        rows <- from:min(sum(used), from + 6999)
        collect$add(list(y = rows, w = w[rows]), lapply(codes, `[`, rows))
    }
    viaR <- collect$tables()
    for (tables in list(compiled = one, R = viaR)) {
        got <- Kestrova:::feApplyPairs(tables, W, v)
        expect_equal(do.call(rbind, got), unname(want), tolerance = 1e-12)
        expect_identical(Kestrova:::feApplyPairs(tables, W, v, 3L), got)
        # Each table is N itself: the weights of each pair of levels.
        N <- tapply(w, list(factor(codes[[1L]], seq_along(levels[[1L]])), factor(codes[[2L]], seq_along(levels[[2L]]))), sum)
        t12 <- tables[[1L]]
        rows <- rep(seq_len(length(t12$start) - 1L), diff(t12$start))
        expect_equal(t12$weight, N[cbind(rows, t12$level + 1L)], tolerance = 1e-13)
        expect_equal(length(t12$weight), sum(!is.na(N)))
    }
    # A bound below the pairs found keeps none.
    table <- list(address = bm@address, x = 4L, y = 5L, fe = 1:3, weights = d$w, mask = d$g3 != 2,
                  levels = lapply(levels, as.double))
    expect_null(.Call("absorbed_columns_sums", table, 2L, 100, PACKAGE = "Kestrova")$pairs)
    small <- Kestrova:::fePairCollector(levels, 100)
    small$add(list(y = seq_along(w), w = w), codes)
    expect_null(small$tables())
})

test_that("sweeps in memory equal sweeps over the rows (fixef.pairs = 0) and fixest, on every road", {
    skip_if_not_installed("fixest")
    d <- panel(6000, seed = 9)
    d$x1[c(11, 12)] <- NA
    bm <- asBig(d)
    cases <- list(
        list(name = "three factors", f = y ~ x1 + x2 | g1 + g2 + g3, args = list()),
        list(name = "nested, weighted", f = y ~ x1 + x2 | g1 + nest, args = list(weights = quote(w)),
             irregular = TRUE),
        list(name = "weights and subset", f = y ~ x1 + x2 | g2 + g1, args = list(weights = quote(w), subset = quote(x2 > -1))),
        list(name = "through R", f = y ~ I(x1) + x2 | g1 + g2 + g3, args = list(weights = quote(w))))
    for (case in cases) {
        info <- case$name
        # The sweeps of two factors in memory, not their elimination (test-fixed-effects-elimination.R).
        fit <- function(...) do.call(bigLm, c(list(case$f, data = bm, fixef.exact = 0), case$args, list(...)))
        mem <- fit()
        rows <- fit(fixef.pairs = 0)
        bounded <- fit(fixef.pairs = 50)   # fewer than the pairs found: the rows are swept
        expect_gt(mem$pairs, 50, label = info)
        expect_equal(rows$pairs, 0, info = info)
        expect_equal(bounded$pairs, 0, info = info)
        expect_identical(coef(bounded), coef(rows), info = info)
        expect_equal(mem$sweeps, rows$sweeps, info = info)
        expect_equal(coef(mem), coef(rows), tolerance = 1e-10, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(vcov(mem, type = type), vcov(rows, type = type), tolerance = 1e-10, info = paste(info, type))
        expect_equal(Kestrova:::feR2(mem), Kestrova:::feR2(rows), tolerance = 1e-10, info = info)
        if (!isTRUE(case$irregular)) expect_equal(fixef(mem), fixef(rows), tolerance = 1e-9, info = info)
        expect_identical(coef(fit(threads = 3L)), coef(fit(threads = 1L)), info = info)
        keep <- if (is.null(case$args$subset)) TRUE else d$x2 > -1
        args <- list(case$f, d[keep, ], fixef.rm = "singletons", fixef.tol = 1e-11, fixef.iter = 1e5, notes = FALSE)
        if (!is.null(case$args$weights)) args$weights <- ~w
        ref <- do.call(fixest::feols, args)
        expect_equal(unname(coef(mem)), unname(coef(ref)), tolerance = 1e-8, info = info)
        expect_equal(unname(vcov(mem, type = "cluster")), unname(unclass(vcov(ref, vcov = "cluster", attr = FALSE))),
                     tolerance = 1e-7, info = info)
    }
    set.seed(3)
    d$y <- rpois(nrow(d), exp(0.3 * ifelse(is.na(d$x1), 0, d$x1) + d$g3 / 5))
    bm <- asBig(d)
    mem <- bigGlm(y ~ x1 + x2 | g1 + g2 + g3, data = bm, family = poisson(), epsilon = 1e-12)
    rows <- bigGlm(y ~ x1 + x2 | g1 + g2 + g3, data = bm, family = poisson(), epsilon = 1e-12, fixef.pairs = 0)
    expect_gt(mem$pairs, 0)
    expect_equal(rows$pairs, 0)
    expect_equal(coef(mem), coef(rows), tolerance = 1e-10)
    expect_equal(vcov(mem), vcov(rows), tolerance = 1e-10)
    ref <- fixest::fepois(y ~ x1 + x2 | g1 + g2 + g3, d, fixef.tol = 1e-11, glm.tol = 1e-12, notes = FALSE)
    expect_equal(coef(mem), coef(ref), tolerance = 1e-8)
})

test_that("a tolerance tighter than rounding stops each column at rounding, with lm's coefficients", {
    # Past the residual's rounding, a conjugate-gradient step is noise that
    # drifts along the effects' null space: with fixef.tol = 1e-16 the sweeps
    # over the rows once ran to fixef.iter and returned NA or wrong
    # coefficients. Each column now stops on its own.
    set.seed(11)
    n <- 600
    g <- sample(12, n, TRUE)
    h <- sample(5, n, TRUE)
    x1 <- rnorm(n) + g / 5
    x2 <- rnorm(n)
    y <- x1 - 0.5 * x2 + g / 3 + h / 2 + rnorm(n)
    bm <- bigmemory::as.big.matrix(cbind(y, x1, x2, g, h))
    ref <- coef(lm(y ~ x1 + x2 + factor(g) + factor(h)))[c("x1", "x2")]
    for (pairs in c(1e7, 0)) for (tol in c(1e-8, 1e-12, 1e-16, 1e-300)) {
        f <- bigLm(y ~ x1 + x2 | g + h, data = bm, fixef.tol = tol, fixef.pairs = pairs, threads = 1)
        expect_true(f$converged, info = sprintf("pairs %g, tol %g", pairs, tol))
        expect_equal(coef(f), ref, tolerance = 1e-10, info = sprintf("pairs %g, tol %g", pairs, tol))
    }
})
