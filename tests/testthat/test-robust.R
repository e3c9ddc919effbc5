# Robust and cluster-robust covariances, against sandwich on the lm or glm
# fit of the same rows, and fixest as a second oracle for CR1.

robust_data <- function(n = 400, seed = 24) {
    set.seed(seed)
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:15, n, TRUE), h = sample(1:6, n, TRUE),
                    w = rpois(n, 2) + 0.5)
    d$x2 <- 2 * d$x  # aliased with x
    d$y <- 1 + d$x - 0.5 * d$z + rnorm(15)[d$g] + rnorm(n) * (1 + abs(d$x))
    d$yb <- rbinom(n, 1, plogis(0.3 + d$x))
    d$yp <- rpois(n, exp(0.2 + 0.4 * d$z))
    d
}

with_zero_weights <- function(d) {
    d$w[c(3, 10, 11, 50)] <- 0
    d
}

with_na_rows <- function(d) {
    d$x[5] <- NA
    d$z[77] <- NA
    d
}

fit_pair <- function(kind, formula, d, weights = FALSE, family = NULL) {
    bm <- as_big(as.matrix(d))
    f <- stats::as.formula(formula)
    w <- if (weights) d$w
    if (kind == "lm") {
        ref <- if (weights) lm(f, d, weights = w) else lm(f, d)
        fit <- suppressWarnings(if (weights) bigLm(f, data = bm, weights = w, method = "ldlt")
                                else bigLm(f, data = bm, method = "ldlt"))
    } else {
        ref <- suppressWarnings(if (weights) glm(f, family, d, weights = w) else glm(f, family, d))
        # As in glm, weights = w would name the data's column w: pass it only when weighted.
        fit <- suppressWarnings(if (weights) bigGlm(f, data = bm, family = family, weights = w)
                                else bigGlm(f, data = bm, family = family))
    }
    list(ref = ref, fit = fit, bm = bm)
}

test_that("vcovHC equals sandwich on lm and glm: weights with zeros, NA rows, aliased columns, HC0-HC3", {
    skip_if_not_installed("sandwich")
    base <- with_na_rows(robust_data())
    cases <- list(
        list("lm", "y ~ x + z", FALSE, NULL, base, c("HC0", "HC1", "HC2", "HC3")),
        list("lm", "y ~ x + z + x2", TRUE, NULL, with_zero_weights(base), c("HC0", "HC1")),
        # sandwich's HC2 and HC3 recycle hat values of the positive-weight rows over
        # all rows when some weights are 0, so those are compared on positive weights.
        list("lm", "y ~ x + z + x2", TRUE, NULL, base, c("HC2", "HC3")),
        list("lm", "y ~ x + factor(h)", TRUE, NULL, with_zero_weights(base), c("HC0", "HC1")),
        list("lm", "y ~ x + I(z^2)", FALSE, NULL, base, c("HC3")),
        list("glm", "yb ~ x + z + x2", TRUE, binomial(), with_zero_weights(base), c("HC0", "HC1")),
        list("glm", "yb ~ x + z", FALSE, binomial(), base, c("HC2", "HC3")),
        list("glm", "yp ~ x + z", TRUE, poisson(), with_zero_weights(base), c("HC0", "HC1")),
        list("glm", "yp ~ x + z + x2", FALSE, poisson(), base, c("HC2", "HC3")),
        list("glm", "yp ~ z + factor(h)", FALSE, poisson(), base, c("HC0", "HC3")),
        list("glm", "y ~ x + z", TRUE, gaussian(), base, c("HC1", "HC3")))
    for (case in cases) {
        p <- fit_pair(case[[1]], case[[2]], case[[5]], case[[3]], case[[4]])
        for (type in case[[6]]) {
            label <- paste(case[[1]], case[[2]], if (case[[3]]) "weighted", type)
            ref <- sandwich::vcovHC(p$ref, type = type)
            expect_equal(sandwich::vcovHC(p$fit, type = type, threads = 2), ref, tolerance = 1e-10,
                         label = label)
            full <- vcov(p$fit, type = type, threads = 2)
            expect_equal(full[rownames(ref), colnames(ref)], ref, tolerance = 1e-10, label = label)
            expect_true(all(is.na(full[setdiff(rownames(full), rownames(ref)), ])))
        }
    }
})

test_that("vcovCL equals sandwich: one- and two-way clusters, multi0, cadjust, HC0/HC1, clusters of one row", {
    skip_if_not_installed("sandwich")
    d <- with_zero_weights(with_na_rows(robust_data()))
    d$single <- seq_len(nrow(d))
    d$mixed <- ifelse(seq_len(nrow(d)) %% 3 == 0, d$g, 100 + seq_len(nrow(d)))
    for (kind in c("lm", "glm")) {
        p <- fit_pair(kind, if (kind == "lm") "y ~ x + z + x2" else "yb ~ x + z", d, TRUE, binomial())
        cases <- list(
            list(~ g, list()), list(~ g, list(type = "HC0")), list(~ g, list(type = "HC1", cadjust = FALSE)),
            list(~ g + h, list()), list(~ g + h, list(multi0 = TRUE)), list(~ g + h, list(type = "HC1")),
            list(~ single, list()), list(~ mixed, list(type = "HC1")), list(~ g + mixed, list()))
        for (case in cases) {
            label <- paste(kind, deparse(case[[1]]), paste(names(case[[2]]), case[[2]], collapse = " "))
            ref <- do.call(sandwich::vcovCL, c(list(p$ref, cluster = case[[1]]), case[[2]]))
            got <- do.call(vcov, c(list(p$fit, cluster = case[[1]], complete = FALSE, threads = 2), case[[2]]))
            expect_equal(got, ref, tolerance = 1e-10, label = label)
        }
        # Every row its own cluster, as sandwich takes cluster = NULL.
        expect_equal(Kestrova:::robustCL(p$fit, NULL, NULL, TRUE, FALSE, TRUE, FALSE, 2),
                     sandwich::vcovCL(p$ref), tolerance = 1e-10)
    }
})

test_that("subset and offset leave the same rows and residuals as in the fit, with and without kept residuals", {
    skip_if_not_installed("sandwich")
    d <- with_na_rows(robust_data())
    d$keep <- d$z > -1  # a column, which sandwich's model frames find again
    bm <- as_big(as.matrix(d))
    ref <- lm(y ~ x + z, d, weights = w, subset = keep, offset = z / 3)
    for (res in c(TRUE, FALSE)) {
        fit <- bigLm(y ~ x + z, bm, weights = d$w, subset = keep == 1, offset = d$z / 3, residuals = res)
        expect_equal(vcov(fit, type = "HC3", complete = FALSE), sandwich::vcovHC(ref), tolerance = 1e-10)
        expect_equal(vcov(fit, cluster = ~ g, complete = FALSE), sandwich::vcovCL(ref, cluster = ~ g),
                     tolerance = 1e-10)
    }
    chunked <- bigLm(y ~ x + I(z), bm, weights = d$w, subset = keep == 1, offset = d$z / 3)
    expect_equal(unname(vcov(chunked, type = "HC3")), unname(sandwich::vcovHC(ref)), tolerance = 1e-10)
    gref <- glm(yb ~ x + z, binomial, d, subset = keep, offset = z / 3)
    gfit <- bigGlm(yb ~ x + z, data = bm, family = binomial(), subset = d$keep, offset = d$z / 3)
    expect_equal(sandwich::vcovHC(gfit), sandwich::vcovHC(gref), tolerance = 1e-10)
    expect_equal(vcov(gfit, cluster = d$g, complete = FALSE), sandwich::vcovCL(gref, cluster = ~ g),
                 tolerance = 1e-10)
    qfit <- bigGlm(yb ~ x + z, data = bm, family = binomial(), method = "qr")
    expect_equal(sandwich::vcovHC(qfit), sandwich::vcovHC(glm(yb ~ x + z, binomial, d)), tolerance = 1e-10)
})

test_that("clusters given as vectors, factors and names equal clusters read from columns", {
    skip_if_not_installed("sandwich")
    d <- with_na_rows(robust_data())
    p <- fit_pair("lm", "y ~ x + z", d)
    ref <- sandwich::vcovCL(p$ref, cluster = ~ g + h)
    expect_equal(vcov(p$fit, cluster = list(d$g, letters[d$h]), complete = FALSE), ref, tolerance = 1e-10)
    expect_equal(vcov(p$fit, cluster = c("g", "h"), complete = FALSE), ref, tolerance = 1e-10)
    # A factor's G is its level count, unused levels included, as sandwich counts it.
    f <- factor(d$g, levels = 0:20)
    expect_equal(vcov(p$fit, cluster = f, complete = FALSE),
                 sandwich::vcovCL(p$ref, cluster = f[-p$ref$na.action]), tolerance = 1e-10)
    expect_equal(vcov(p$fit, cluster = as.character(d$g), complete = FALSE),
                 sandwich::vcovCL(p$ref, cluster = ~ g), tolerance = 1e-10)
})

test_that("the robust pass gives the same bits on 1 and 4 threads, and over several big.matrices", {
    set.seed(3)
    n <- 70000  # several groups of rows
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:500, n, TRUE), h = sample(1:40, n, TRUE))
    d$y <- d$x + rnorm(500)[d$g] + rnorm(n)
    bm <- as_big(as.matrix(d))
    fit <- bigLm(y ~ x + z, data = bm)
    for (args in list(list(type = "HC3"), list(cluster = ~ g), list(cluster = ~ g + h))) {
        one <- do.call(vcov, c(list(fit), args, threads = 1))
        expect_identical(do.call(vcov, c(list(fit), args, threads = 4)), one)
    }
    half <- n / 2
    parts <- list(as_big(as.matrix(d[1:half, ])), as_big(as.matrix(d[-(1:half), ])))
    fit2 <- bigLm(y ~ x + z, data = parts)
    expect_equal(vcov(fit2, cluster = ~ g + h), vcov(fit, cluster = ~ g + h), tolerance = 1e-10)
    expect_equal(vcov(fit2, type = "HC1"), vcov(fit, type = "HC1"), tolerance = 1e-10)
    # A third source merges with the first two's merged clusters.
    thirds <- list(1:20000, 20001:45000, 45001:n)
    fit3 <- bigLm(y ~ x + z, data = lapply(thirds, function(r) as_big(as.matrix(d[r, ]))))
    expect_equal(vcov(fit3, cluster = ~ g + h), vcov(fit, cluster = ~ g + h), tolerance = 1e-10)
    g <- bigGlm(I(y > 0) ~ x + z, data = bm, family = binomial())
    expect_error(g, NA)
})

test_that("cluster codes of a small box and of a wide range give sandwich's covariance, the same bits on any threads", {
    skip_if_not_installed("sandwich")
    set.seed(5)
    n <- 60000  # several groups of rows beside the 2000 clusters of g x h
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:200, n, TRUE), h = sample(1:10, n, TRUE))
    d$y <- d$x + rnorm(200)[d$g] + rnorm(n) * (1 + abs(d$z))
    # The same clusters with codes too far apart to number by their place
    # in a box of their ranges, and with negative codes.
    d$gw <- d$g * 1e7 - 3e9
    d$hw <- -d$h * 123457
    ref <- lm(y ~ x + z, d)
    fit <- bigLm(y ~ x + z, data = as_big(as.matrix(d)))
    cases <- list(list(~ g, ~ gw), list(~ g + h, ~ gw + hw), list(~ h + g, ~ hw + gw), list(~ g + hw, ~ gw + h))
    for (case in cases) {
        oracle <- sandwich::vcovCL(ref, cluster = case[[1]])
        for (cl in case) {
            one <- vcov(fit, cluster = cl, threads = 1, complete = FALSE)
            expect_equal(one, oracle, tolerance = 1e-10)
            expect_identical(vcov(fit, cluster = cl, threads = 3, complete = FALSE), one)
        }
    }
})

test_that("ways summed from their intersection, and a box folded over many lanes, give sandwich's covariance and the same bits on any threads", {
    skip_if_not_installed("sandwich")
    set.seed(8)
    # 8 groups of rows, each a lane of its own, over a g x h box of 200 000
    # clusters: the lanes are folded on several threads.
    n <- 8 * 16384
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:200, n, TRUE), h = sample(1:1000, n, TRUE),
                    k = sample(1:3, n, TRUE))
    d$y <- d$x + rnorm(200)[d$g] + rnorm(n) * (1 + abs(d$x))
    ref <- lm(y ~ x + z, d)
    fit <- bigLm(y ~ x + z, data = as_big(as.matrix(d)))
    cases <- list(list(cluster = ~ g + h), list(cluster = ~ g + h, multi0 = TRUE), list(cluster = ~ h + g + k),
                  list(cluster = ~ k + g, type = "HC0", cadjust = FALSE))
    for (case in cases) {
        one <- do.call(vcov, c(list(fit), case, threads = 1, complete = FALSE))
        expect_equal(one, do.call(sandwich::vcovCL, c(list(ref), case)), tolerance = 1e-10,
                     label = deparse(case))
        # Twice: the second call reuses the blocks the first gave back.
        for (threads in c(4, 3)) expect_identical(do.call(vcov, c(list(fit), case, threads = threads, complete = FALSE)), one)
    }
})

test_that("each way's S'S from the pass equals the crossproduct of the cluster sums it hands back to merge, the same bits on any threads", {
    set.seed(11)
    n <- 30000
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:300, n, TRUE), h = sample(1:40, n, TRUE))
    d$one <- seq_len(n)        # clusters of one row
    d$wide <- d$g * 1e7 + 5    # codes too far apart to number by a box: hashed
    d$y <- d$x + rnorm(300)[d$g] + rnorm(n)
    fit <- bigLm(y ~ x + z, data = as_big(as.matrix(d)))
    # g + h: ways summed from a box; h + g: the same in the other order;
    # wide + h: a hashed way beside a box; g + one: a box beside a hashed
    # intersection of 9e6 cells; one: every row its own cluster.
    cases <- list("g", c("g", "h"), c("h", "g"), "one", c("wide", "h"), c("g", "one"))
    for (vars in cases) {
        cl <- Kestrova:::clusterVariables(fit, vars)
        ways <- unlist(lapply(seq_along(vars), function(i) utils::combn(length(vars), i, simplify = FALSE)),
                       recursive = FALSE)
        arg <- list(variables = cl$variables, ways = ways, meat = FALSE)
        sums <- Kestrova:::robustPassAll(fit, 0L, arg, 2, products = FALSE)
        one <- Kestrova:::robustPassAll(fit, 0L, arg, 1, products = TRUE)
        for (i in seq_along(ways)) {
            label <- paste(paste(vars, collapse = " + "), "way", i)
            S <- sums$clusters[[i]]$scores
            expect_equal(one$clusters[[i]]$count, nrow(S), label = label)
            expect_equal(one$clusters[[i]]$products, crossprod(S), tolerance = 1e-12, label = label)
        }
        expect_identical(Kestrova:::robustPassAll(fit, 0L, arg, 3, products = TRUE), one)
    }
})

test_that("a cluster column's values that are no code widen nothing that matters, outside the fit, and stop it inside", {
    skip_if_not_installed("sandwich")
    set.seed(9)
    n <- 3000
    d <- data.frame(x = rnorm(n), g = sample(1:30, n, TRUE), h = sample(1:4, n, TRUE))
    d$y <- d$x + rnorm(30)[d$g] + rnorm(n)
    out <- c(5, 77, 2900)
    d$y[out] <- NA
    ref <- lm(y ~ x, d)
    # Rows the fit left out hold a fraction, a huge value and an infinite one.
    for (odd in list(c(2.5, 1e300, Inf), c(-0.5, -Inf, 1e17), c(0.25, 31.5, NaN))) {
        e <- d
        e$g[out] <- odd
        fit <- bigLm(y ~ x, data = as_big(as.matrix(e)))
        for (cl in list(~ g, ~ g + h)) {
            one <- vcov(fit, cluster = cl, threads = 1, complete = FALSE)
            expect_equal(one, sandwich::vcovCL(ref, cluster = cl), tolerance = 1e-10, label = paste(odd, collapse = " "))
            expect_identical(vcov(fit, cluster = cl, threads = 3, complete = FALSE), one)
        }
    }
    e <- d
    e$g[10] <- 4.5
    fit <- bigLm(y ~ x, data = as_big(as.matrix(e)))
    expect_error(vcov(fit, cluster = ~ g + h), "no value on 1 rows")
})

test_that("fixest's CR1 equals the clustered covariance of HC1 type", {
    skip_if_not_installed("fixest")
    d <- with_na_rows(robust_data())
    bm <- as_big(as.matrix(d))
    fit <- bigLm(y ~ x + z, data = bm)
    ref <- fixest::feols(y ~ x + z, d, vcov = ~ g, notes = FALSE)
    expect_equal(unname(vcov(fit, cluster = ~ g, complete = FALSE)), unname(stats::vcov(ref)[, ]),
                 tolerance = 1e-10)
    ref2 <- fixest::feols(y ~ x + z, d, vcov = ~ g + h, notes = FALSE,
                          ssc = fixest::ssc(cluster.adj = TRUE, cluster.df = "conventional"))
    expect_equal(unname(vcov(fit, cluster = ~ g + h, complete = FALSE)), unname(stats::vcov(ref2)[, ]),
                 tolerance = 1e-10)
})

test_that("summary, coeftest, confint and tidy give the robust table of lmtest and broom", {
    skip_if_not_installed("sandwich")
    skip_if_not_installed("lmtest")
    d <- with_na_rows(robust_data())
    for (kind in c("lm", "glm")) {
        p <- fit_pair(kind, if (kind == "lm") "y ~ x + z + x2" else "yp ~ x + z", d, FALSE, poisson())
        ref <- lmtest::coeftest(p$ref, vcov. = sandwich::vcovHC, type = "HC1")
        got <- lmtest::coeftest(p$fit, vcov. = sandwich::vcovHC, type = "HC1")
        expect_equal(unclass(got), unclass(ref), tolerance = 1e-10, ignore_attr = TRUE)
        s <- summary(p$fit, vcov = "HC1")
        expect_equal(unname(s$coefficients), unname(ref[, ]), tolerance = 1e-10)
        expect_output(print(s), "Standard errors: heteroskedasticity-robust \\(HC1\\)")
        ci <- confint(p$fit, vcov = ~ g)
        refci <- lmtest::coefci(p$ref, vcov. = sandwich::vcovCL, cluster = ~ g,
                                df = if (kind == "lm") NULL else Inf)
        expect_equal(ci[rownames(refci), ], refci, tolerance = 1e-10, ignore_attr = TRUE)
        s2 <- summary(p$fit, vcov = sandwich::vcovCL(p$ref, cluster = ~ g))
        expect_equal(s2$coefficients[, 2], sqrt(diag(sandwich::vcovCL(p$ref, cluster = ~ g))),
                     tolerance = 1e-10)
        skip_if_not_installed("broom")
        # broom keeps an aliased coefficient as a row of NA; sandwich leaves it out.
        td <- generics::tidy(p$fit, conf.int = TRUE, vcov = ~ g)
        expect_true(all(is.na(td$std.error[is.na(td$estimate)])))
        td <- td[!is.na(td$estimate), ]
        expect_equal(td$std.error, unname(sqrt(diag(sandwich::vcovCL(p$ref, cluster = ~ g)))),
                     tolerance = 1e-10)
        expect_equal(td$conf.low, unname(refci[td$term, 1]), tolerance = 1e-10)
    }
    # The F of summary with a robust covariance is the Wald test of the slopes with it.
    p <- fit_pair("lm", "y ~ x + z", d)
    V <- sandwich::vcovHC(p$ref, type = "HC1")[-1, -1]
    b <- coef(p$ref)[-1]
    expect_equal(unname(summary(p$fit, vcov = "HC1")$fstatistic["value"]),
                 drop(b %*% solve(V, b)) / 2, tolerance = 1e-10)
})

test_that("robust covariances refuse what they cannot do with clear errors", {
    d <- with_na_rows(robust_data())
    bm <- as_big(as.matrix(d))
    fit <- bigLm(y ~ x + z, data = bm)
    expect_error(vcov(fit, cluster = 1:3), "one value per row of the data \\(400\\)")
    expect_error(vcov(fit, cluster = ~ nothere), "names no column of the data: nothere")
    expect_error(vcov(fit, cluster = ~ g, type = "HC3"), "\"HC0\" or \"HC1\"")
    expect_error(vcov(fit, type = "HC9"), "should be one of")
    g <- d$g
    g[20] <- NA
    expect_error(vcov(fit, cluster = g), "no value on 1 rows of the fit")
    g[5] <- NA  # a row the fit left out: no error for it
    g[20] <- 1
    expect_error(vcov(fit, cluster = g), NA)
    dd <- d
    dd$g <- dd$g + 0.5
    fit2 <- bigLm(y ~ x + z, data = as_big(as.matrix(dd)))
    expect_error(vcov(fit2, cluster = ~ g), "not a whole number")
    # A sub-model of a fit that left rows out for NA is fitted again from the
    # data, so its rows can be read; one solved from the statistics cannot.
    expect_equal(unname(vcov(update(fit, . ~ . - z), type = "HC1")),
                 unname(sandwich::vcovHC(lm(y ~ x, data = d), type = "HC1")), tolerance = 1e-10)
    whole <- bigLm(y ~ x + z, data = as_big(as.matrix(robust_data())))
    expect_error(vcov(update(whole, . ~ . - z), type = "HC1"), "fit the model with bigLm")
    X <- as_big(cbind(1, d$x))
    expect_error(vcov(bigLm(X, d$y, residuals = FALSE), type = "HC0"), "residuals = TRUE")
    expect_error(summary(fit, vcov = matrix(1, 2, 2)), "each of the 3 coefficients")
})

test_that("the entry point turns bad arguments into R errors, in a child process", {
    code <- paste(
        "library(Kestrova); x <- bigmemory::as.big.matrix(matrix(c(1, 2, 3, 4, 5, 6), 3));",
        "Kestrova:::checkBigMatrix(x, 'x');",
        "e <- function(expr) tryCatch({expr; 'no error'}, error = conditionMessage);",
        "r <- c(",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2, 3), NULL, 0L, NULL, NULL, NULL, TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 2L, 1, NULL, NULL, TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 0L, NULL, list(1:2), list(1L), TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 0L, NULL, list(list(column = 9L)), list(1L), TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 0L, NULL, list(1:3), list(5L), TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), list(family = 'nope', link = 'logit'), 0L, NULL, NULL, NULL, TRUE, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 0L, NULL, list(1:3), list(1L), NA, FALSE, 1L, PACKAGE = 'Kestrova')),",
        "e(.Call('robust_big', x@address, 1L, TRUE, 2L, NULL, NULL, NULL, NULL, c(1, 2), NULL, 0L, NULL, list(1:3), list(1L), TRUE, NA, 1L, PACKAGE = 'Kestrova')));",
        "writeLines(r)")
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    expect_identical(attr(out, "status"), NULL)
    expect_length(out, 8L)
    expect_match(out[1], "one value per column")
    expect_match(out[2], "inverse must be")
    expect_match(out[3], "one per row")
    expect_match(out[4], "column number")
    expect_match(out[5], "no such cluster")
    expect_match(out[6], "no native pass for the family")
    expect_match(out[7], "meat must be TRUE or FALSE")
    expect_match(out[8], "products must be TRUE or FALSE")
})

test_that("a cluster code outside the box of a sample of the rows is still added, in a child process", {
    skip_if_not_installed("sandwich")
    # Over 65 536 rows the boxes come from a sample of 8192 rows spread from
    # the first to the last; a code beyond the sample's box (row 5 is none of
    # the sample's, nor is row 6) sends the pass back to the codes' exact
    # ranges. Each case sets row 5's codes: a box the exact ranges still
    # number densely, one too wide for that, a code below the box, a way of
    # an intersection; and a factor whose last two levels are those of rows 5
    # and 6 (codes 201 and 202, beyond the box of 1 to 200 widened by one).
    # Sorted codes, whose sample holds their extremes, run once.
    code <- '
        suppressPackageStartupMessages(library(Kestrova))
        set.seed(11)
        n <- 70000
        base <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:200, n, TRUE), h = sample(1:20, n, TRUE))
        base$y <- base$x + rnorm(200)[base$g] + rnorm(n) * (1 + abs(base$z))
        cases <- list(
            high = list(g = 5000, cl = ~ g), low = list(g = -3000, cl = ~ g), wide = list(g = 1e8, cl = ~ g),
            pair = list(h = 400, cl = ~ g + h), pairWide = list(g = 3e7, cl = ~ h + g),
            factor = list(g = c(5000, 6000), cl = "factor"), sorted = list(cl = ~ g + h))
        for (name in names(cases)) {
            case <- cases[[name]]
            d <- base
            if (name == "sorted") d <- d[order(d$g, d$h), ]
            for (v in intersect(names(case), c("g", "h"))) d[[v]][4 + seq_along(case[[v]])] <- case[[v]]
            cl <- if (identical(case$cl, "factor")) factor(d$g) else case$cl
            ref <- sandwich::vcovCL(lm(y ~ x + z, d), cluster = cl)
            fit <- bigLm(y ~ x + z, data = bigmemory::as.big.matrix(as.matrix(d)))
            one <- vcov(fit, cluster = cl, threads = 1, complete = FALSE)
            same <- identical(vcov(fit, cluster = cl, threads = 3, complete = FALSE), one)
            cat(name, max(abs(one - ref) / abs(ref)), same, "\n")
        }'
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    expect_identical(attr(out, "status"), NULL)
    got <- read.table(text = out, col.names = c("case", "diff", "same"))
    expect_identical(got$case, c("high", "low", "wide", "pair", "pairWide", "factor", "sorted"))
    expect_true(all(got$diff < 1e-10), label = paste(out, collapse = "; "))
    expect_true(all(got$same), label = paste(out, collapse = "; "))
})
