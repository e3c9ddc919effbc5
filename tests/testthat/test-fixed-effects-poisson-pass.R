# A Poisson fit with absorbed factors on plain columns of a big.matrix runs
# its IRLS on the compiled passes; a term such as I(x1) gives the same model
# on the road through R. Each case is checked against fixest::fepois, and
# the two roads against each other.

poissonPanel <- function(n = 3000, seed = 7) {
    set.seed(seed)
    d <- data.frame(g1 = sample(50, n, TRUE), g2 = sample(12, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.5, 2), e = runif(n, 0.5, 3))
    d$y <- rpois(n, d$e * exp(0.3 * d$x1 - 0.2 * d$x2 + d$g1 / 50 + sin(d$g2)))
    d$y[d$g1 == 5] <- 0          # a level of zeros: its rows leave, as in fepois
    d$g1[c(9, 19)] <- c(99, 98)  # singletons
    d$w0 <- d$w
    d$w0[seq(4, n, by = 17)] <- 0
    d
}

poissonCases <- list(
    list(name = "one factor", f = y ~ x1 + x2 | g1),
    list(name = "two factors", f = y ~ x1 + x2 | g1 + g2),
    list(name = "two factors, rows swept", f = y ~ x1 + x2 | g1 + g2, args = list(fixef.pairs = 0)),
    list(name = "weights with zeros", f = y ~ x1 + x2 | g1 + g2, args = list(weights = quote(w0)), weights = ~w0),
    list(name = "offset", f = y ~ x1 + x2 | g1, args = list(offset = quote(log(e))), offset = ~log(e)),
    list(name = "NA rows", f = y ~ x1 + x2 | g1 + g2, na = TRUE),
    list(name = "subset", f = y ~ x1 + x2 | g1 + g2, args = list(subset = quote(x2 < 1)), subset = TRUE),
    list(name = "singletons kept", f = y ~ x1 | g1, args = list(fixef.rm = "none"), rm = "none"),
    list(name = "chains of leaving levels", f = y ~ x1 + x2 | g1 + g2, chain = TRUE)
)

poissonFit <- function(case, d, f = case$f, ...) {
    do.call(bigGlm, c(list(f, data = bigmemory::as.big.matrix(as.matrix(d)), family = poisson(),
                           epsilon = 1e-12), case$args, list(...)))
}

poissonData <- function(case) {
    d <- poissonPanel()
    if (isTRUE(case$na)) {
        d$x1[c(30, 31, 500)] <- NA
        d$g2[c(40, 700)] <- NA
    }
    if (isTRUE(case$chain)) {
        # Row 1 is a singleton of g2; once it leaves, g1 = 201 is row 2
        # alone, a singleton of zeros; then g2 = 302 is row 3 alone, and
        # g1 = 202 after it. Row 4 is a singleton of g2 whose leaving leaves
        # g1 = 203 with zeros only. Each round of the levels takes one step.
        d[1:5, c("g1", "g2", "y")] <- list(c(201, 201, 202, 203, 203), c(301, 302, 302, 303, 1), c(2, 0, 1, 3, 0))
        d$g2[5:6] <- c(1, 1)
    }
    d
}

test_that("the compiled Poisson road equals fixest::fepois", {
    skip_if_not_installed("fixest")
    for (case in poissonCases) {
        d <- poissonData(case)
        fit <- poissonFit(case, d)
        keep <- if (isTRUE(case$subset)) d$x2 < 1 else TRUE
        args <- list(case$f, d[keep, ], fixef.tol = 1e-11, glm.tol = 3e-13, notes = FALSE)
        # fepois drops the levels of zeros and singletons by default; with
        # "infinite_coef" the levels of zeros alone, as fixef.rm = "none" here.
        if (identical(case$rm, "none")) args$fixef.rm <- "infinite_coef"
        if (!is.null(case$weights)) args$weights <- case$weights
        if (!is.null(case$offset)) args$offset <- case$offset
        ref <- do.call(fixest::fepois, args)
        info <- case$name
        expect_true(fit$compiled, info = info)
        expect_equal(fit$nobs, nobs(ref), info = info)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-8, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(sqrt(diag(vcov(fit, type = type)))), unname(sqrt(diag(vcov(ref, vcov = type)))),
                         tolerance = 1e-8, info = paste(info, type))
        expect_equal(fit$deviance, deviance(ref), tolerance = 1e-8, info = info)
        expect_equal(fit$logLik, as.numeric(logLik(ref)), tolerance = 1e-8, info = info)
        fr <- fixest::fixef(ref)
        # The effects of two factors are defined up to a constant moved
        # between them: their sum over a row's levels is what both fix.
        if (length(fr) == 1L) {
            expect_equal(unname(fixef(fit)[[1L]][names(fr[[1L]])]), unname(c(fr[[1L]])), tolerance = 1e-8, info = info)
        } else {
            rows <- d[keep, ][!is.na(fitted(ref)), ][seq_len(200), ]
            rows <- rows[as.character(rows$g1) %in% names(fr$g1) & as.character(rows$g2) %in% names(fr$g2), ]
            ours <- fixef(fit)$g1[as.character(rows$g1)] + fixef(fit)$g2[as.character(rows$g2)]
            theirs <- fr$g1[as.character(rows$g1)] + fr$g2[as.character(rows$g2)]
            expect_equal(unname(ours), unname(theirs), tolerance = 1e-8, info = info)
        }
    }
})

test_that("the compiled Poisson road equals the road through R, and is the same on 1 and 3 threads", {
    for (case in poissonCases) {
        d <- poissonData(case)
        # More rows than one group of rows, so that three threads fold
        # partials of different groups.
        # (Copies would undo the chain of leaving levels, and make of its
        # levels a group whose effects run off to +-20.)
        if (!isTRUE(case$chain)) {
            d <- rbind(d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d)
            d$y <- d$y + (seq_len(nrow(d)) %% 3 == 0)
            d$y[d$g1 == 5] <- 0
        }
        fast <- poissonFit(case, d, threads = 1L)
        three <- poissonFit(case, d, threads = 3L)
        slow <- poissonFit(case, d, f = stats::as.formula(sub("x1", "I(x1)", deparse(case$f))))
        info <- case$name
        expect_true(fast$compiled, info = info)
        expect_false(slow$compiled, info = info)
        expect_equal(unname(coef(fast)), unname(coef(slow)), tolerance = 1e-10, info = info)
        for (type in c("iid", "hetero", "cluster"))
            expect_equal(unname(vcov(fast, type = type)), unname(vcov(slow, type = type)), tolerance = 1e-10,
                         info = paste(info, type))
        expect_equal(fast$deviance, slow$deviance, tolerance = 1e-10, info = info)
        expect_equal(fast$logLik, slow$logLik, tolerance = 1e-10, info = info)
        expect_equal(fast$nullLogLik, slow$nullLogLik, tolerance = 1e-10, info = info)
        expect_equal(fast$iterations, slow$iterations, info = info)
        expect_equal(fast$nobs, slow$nobs, info = info)
        expect_equal(fast$singletons, slow$singletons, info = info)
        expect_equal(fast$n.dropped, slow$n.dropped, info = info)
        expect_equal(fast$levels, slow$levels, info = info)
        expect_equal(fixef(fast), fixef(slow), tolerance = 1e-9, info = info)
        for (part in c("coefficients", "deviance", "logLik", "meat", "clusterMeat", "bread", "effects", "sweeps"))
            expect_identical(three[[part]], fast[[part]], info = paste(info, part))
    }
})

test_that("the compiled Poisson road refuses a negative response and warns when it does not converge", {
    d <- poissonPanel(400)
    d$y[3] <- -1
    expect_error(bigGlm(y ~ x1 | g2, data = bigmemory::as.big.matrix(as.matrix(d)), family = poisson()),
                 "must not be negative")
    d <- poissonPanel(400)
    expect_warning(fit <- bigGlm(y ~ x1 + x2 | g2, data = bigmemory::as.big.matrix(as.matrix(d)), family = poisson(),
                                 maxit = 1),
                   "did not converge in 1 iterations")
    expect_false(fit$converged)
    expect_error(bigGlm(y ~ x1 | g2, data = bigmemory::as.big.matrix(as.matrix(d)), family = poisson(), threads = 0),
                 "threads")
})

test_that("the compiled Poisson passes check their arguments in a child process", {
    skip_if_not_installed("callr")
    out <- callr::r(function(lib) {
        library(Kestrova, lib.loc = lib)
        d <- data.frame(y = c(1, 0, 2, 3, 1, 4), x = c(1, 2, 3, 4, 5, 7), g = c(1, 1, 2, 2, 3, 3))
        bm <- bigmemory::as.big.matrix(as.matrix(d))
        table <- list(address = bm@address, x = 2L, y = 1L, fe = 3L, weights = NULL, offset = NULL, mask = NULL,
                      use = rep(TRUE, 6), missing = FALSE, levels = list(c(1, 2, 3)))
        call <- function(...) tryCatch(.Call(..., PACKAGE = "Kestrova"), error = conditionMessage)
        fit <- bigGlm(y ~ x | g, data = bm, family = poisson())
        list(ok = .Call("absorbed_poisson_totals", table, 2L, PACKAGE = "Kestrova")$count,
             noUse = .Call("absorbed_poisson_totals", replace(table, "use", list(NULL)), 1L, PACKAGE = "Kestrova")$count,
             badMissing = call("absorbed_poisson_totals", replace(table, "missing", NA), 1L),
             shortUse = call("absorbed_poisson_totals", replace(table, "use", list(c(TRUE, FALSE))), 1L),
             badColumn = call("absorbed_poisson_totals", replace(table, "x", list(9L)), 1L),
             unsorted = call("absorbed_poisson_totals", replace(table, "levels", list(list(c(2, 1, 3)))), 1L),
             badB = call("absorbed_poisson_step", table, c(1, 2), list(c(0, 0, 0)), 1, 0, 1L),
             badA = call("absorbed_poisson_step", table, 1, list(c(0, 0)), 1, 0, 1L),
             badYbar = call("absorbed_poisson_step", table, NULL, NULL, -1, 0, 1L),
             coef = coef(fit))
    }, args = list(lib = dirname(system.file(package = "Kestrova"))))
    expect_equal(out$ok, 6)
    expect_equal(out$noUse, 6)
    expect_match(out$badMissing, "table\\$missing")
    expect_match(out$shortUse, "table\\$use")
    expect_match(out$badColumn, "table\\$x")
    expect_match(out$unsorted, "sorted")
    expect_match(out$badB, "b must be")
    expect_match(out$badA, "effects must")
    expect_match(out$badYbar, "ybar")
    ref <- stats::glm(y ~ x + factor(g), family = poisson(),
                      data = data.frame(y = c(1, 0, 2, 3, 1, 4), x = c(1, 2, 3, 4, 5, 7), g = c(1, 1, 2, 2, 3, 3)))
    expect_equal(out$coef, coef(ref)["x"], tolerance = 1e-7)
})

test_that("the passes of both fits with absorbed factors refuse a table that is not a named list, by name", {
    skip_if_not_installed("callr")
    # Each read its table's fields by name: one without names is refused
    # before any is read, never a crash or R's own error from inside a pass.
    out <- callr::r(function(lib) {
        library(Kestrova, lib.loc = lib)
        bm <- bigmemory::as.big.matrix(matrix(c(1, 0, 2, 3, 1, 1, 2, 2), 4))
        call <- function(...) tryCatch(.Call(..., PACKAGE = "Kestrova"), error = conditionMessage)
        tables <- list(unnamed = list(bm@address, 1L, 2L), number = 3, empty = list())
        unlist(lapply(tables, function(table) c(
            sums = call("absorbed_columns_sums", table, 1L, 0),
            levels = call("absorbed_columns_levels", table, FALSE, FALSE, 1L),
            apply = call("absorbed_columns_apply", table, list(), 1L),
            totals = call("absorbed_poisson_totals", table, 1L),
            step = call("absorbed_poisson_step", table, NULL, NULL, 1, 0, 1L))))
    }, args = list(lib = dirname(system.file(package = "Kestrova"))))
    expect_length(out, 15)
    for (what in names(out)) expect_identical(out[[what]], "table must be a named list", info = what)
})

test_that("a response that is not a whole number has the same finite log-likelihood on both roads, as fepois", {
    d <- poissonPanel(n = 1500, seed = 11)
    d$y <- d$y + 0.25 * (seq_len(nrow(d)) %% 2)
    d$y[d$g1 == 5] <- 0
    case <- poissonCases[[1]]
    fast <- suppressWarnings(poissonFit(case, d, threads = 2L))
    slow <- suppressWarnings(poissonFit(case, d, f = y ~ I(x1) + x2 | g1))
    expect_true(fast$compiled)
    expect_false(slow$compiled)
    expect_true(is.finite(fast$logLik))
    expect_equal(fast$logLik, slow$logLik, tolerance = 1e-10)
    expect_equal(fast$nullLogLik, slow$nullLogLik, tolerance = 1e-10)
    skip_if_not_installed("fixest")
    ref <- suppressWarnings(fixest::fepois(y ~ x1 + x2 | g1, data = d, glm.tol = 3e-13, notes = FALSE))
    expect_equal(fast$logLik, as.numeric(logLik(ref)), tolerance = 1e-8)
})
