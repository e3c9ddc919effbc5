formula_data <- function(n = 120, seed = 11) {
    set.seed(seed)
    D <- data.frame(y = rnorm(n), a = rnorm(n), b = runif(n), g = sample(1:4, n, TRUE),
                    h = sample(0:1, n, TRUE), w = runif(n, 0.5, 2), o = rnorm(n))
    D$y <- D$y + 2 * D$a - D$b + D$g + D$o
    D
}

expect_like_lm <- function(fit, ref, info, residuals = TRUE) {
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9, info = info)
    s <- summary(fit)
    r <- summary(ref)
    expect_equal(s$coefficients, r$coefficients, tolerance = 1e-8, info = info)
    expect_identical(df.residual(fit), df.residual(ref), info = info)
    expect_identical(nobs(fit), nobs(ref), info = info)
    expect_equal(sigma(fit), sigma(ref), tolerance = 1e-9, info = info)
    expect_equal(s$r.squared, r$r.squared, tolerance = 1e-9, info = info)
    expect_equal(s$fstatistic, r$fstatistic, tolerance = 1e-8, info = info)
    expect_identical(s$aliased, r$aliased, info = info)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, info = info)
    if (residuals) {
        expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-8, info = info)
        expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-8, info = info)
    }
}

test_that("formula fits agree with lm on the same data, over a table of cases", {
    D <- formula_data()
    bm <- as_big(as.matrix(D))
    cases <- list(
        list(y ~ a + b),
        list(y ~ 0 + a + b),
        list(y ~ a + b - 1),
        list(y ~ .),
        list(log(abs(y) + 1) ~ a + I(b^2) + exp(a / 4)),
        list(y ~ a * b),
        list(y ~ a + factor(g)),
        list(y ~ 0 + factor(g) + b),
        list(y ~ factor(g):a + factor(h)),
        list(y ~ a + I(b > 0.5)),
        list(y ~ poly(a, 2, raw = TRUE)),
        list(y ~ a + b + offset(o)),
        list(y ~ a + b, weights = quote(w)),
        list(y ~ a + factor(g), weights = quote(w), subset = quote(a > -0.5)),
        list(y ~ a + b, offset = quote(o)),
        list(y ~ a, subset = quote(g != 2))
    )
    for (case in cases) {
        f <- case[[1L]]
        args <- case[-1L]
        info <- paste(deparse(f), paste(names(args), collapse = " "))
        fit <- do.call(bigLm, c(list(f, data = bm), args))
        ref <- do.call(lm, c(list(f, data = D), args))
        expect_like_lm(fit, ref, info)
        expect_equal(anova(fit), anova(ref), tolerance = 1e-8, ignore_attr = TRUE, info = info)
        new <- D[c(3, 9, 40), ]
        expect_equal(predict(fit, new, interval = "confidence"), predict(ref, new, interval = "confidence"),
                     tolerance = 1e-8, info = info)
    }
})

test_that("each element type and views fit as lm on the values read", {
    D <- formula_data()
    M <- round(as.matrix(D[, c("y", "a", "b", "g")]) * 10)
    for (type in c("double", "float", "integer", "short", "char")) {
        X <- if (type == "char") pmax(pmin(M, 127), -127) else M
        old <- options(bigmemory.allow.dimnames = TRUE)
        bm <- big(X, type = type)
        colnames(bm) <- colnames(M)
        options(old)
        values <- as.data.frame(bm[, ])
        expect_like_lm(bigLm(y ~ a + b + factor(g), data = bm), lm(y ~ a + b + factor(g), values),
                       info = type)
    }
    parent <- as_big(as.matrix(D))
    view <- bigmemory::sub.big.matrix(parent, firstRow = 11, lastRow = 100, firstCol = 1, lastCol = 4)
    expect_like_lm(bigLm(y ~ a + factor(g), data = view), lm(y ~ a + factor(g), D[11:100, ]), "view")
    expect_like_lm(bigLm(y ~ a + b, data = view), lm(y ~ a + b, D[11:100, ]), "plain view")
})

test_that("NA rows leave the fit as na.omit and na.exclude have them leave lm", {
    D <- formula_data()
    D$a[c(3, 50)] <- NA
    D$y[7] <- NA
    D$w[9] <- NA
    bm <- as_big(as.matrix(D))
    for (na in c("na.omit", "na.exclude")) for (f in list(y ~ a + b, y ~ a + factor(g))) {
        info <- paste(na, deparse(f))
        fit <- bigLm(f, data = bm, na.action = na, weights = w)
        ref <- lm(f, data = D, na.action = na, weights = w)
        expect_like_lm(fit, ref, info)
        expect_identical(unclass(fit$na.action), unclass(ref$na.action), info = info)
        expect_identical(class(fit$na.action), class(ref$na.action), info = info)
        expect_identical(is.na(residuals(fit)), unname(is.na(residuals(ref))), info = info)
    }
    expect_error(bigLm(y ~ a, data = bm, na.action = na.fail), "missing values in object")
    old <- options(na.action = "na.exclude")
    on.exit(options(old))
    expect_s3_class(bigLm(y ~ a, data = bm)$na.action, "exclude")
})

test_that("residuals, fitted values and predictions keep the row names of data", {
    D <- formula_data(n = 30)
    rownames(D) <- paste0("r", seq_len(30))
    bm <- bigmemory::as.big.matrix(as.matrix(D))
    for (f in list(y ~ a, y ~ factor(g))) {
        fit <- bigLm(f, data = bm)
        ref <- lm(f, data = D)
        expect_identical(names(residuals(fit)), names(residuals(ref)))
        expect_identical(names(fitted(fit)), names(fitted(ref)))
        expect_identical(names(predict(fit, D[4:6, ])), names(predict(ref, D[4:6, ])))
    }
})

test_that("rank-deficient designs give lm's NA pattern, df, sigma, aliased and summary text", {
    D <- formula_data(n = 40)
    D$c <- D$a + D$b
    D$d <- D$a
    D$k <- as.integer(D$g == 1) + 2 * as.integer(D$g == 3)
    small <- D[1:3, ]
    bm <- as_big(as.matrix(D))
    cases <- list(
        list(y ~ a + d + b, D),
        list(y ~ a + b + c, D),
        list(y ~ factor(g) + I(g == 1) + a, D),
        list(y ~ factor(g) * factor(h), D[!(D$g == 2 & D$h == 1), ]),
        list(y ~ a + b + g + o + w, small)
    )
    for (case in cases) for (method in c("llt", "ldlt")) {
        f <- case[[1L]]
        data <- case[[2L]]
        info <- paste(deparse(f), method)
        fit <- suppressWarnings(bigLm(f, data = as_big(as.matrix(data)), method = method))
        ref <- lm(f, data = data)
        expect_identical(is.na(coef(fit)), is.na(coef(ref)), info = info)
        expect_identical(fit$rank, ref$rank, info = info)
        expect_identical(df.residual(fit), df.residual(ref), info = info)
        expect_identical(summary(fit)$aliased, summary(ref)$aliased, info = info)
        if (df.residual(ref) > 0) {
            expect_equal(coef(fit), coef(ref), tolerance = 1e-7, info = info)
            expect_equal(sigma(fit), sigma(ref), tolerance = 1e-8, info = info)
            strip <- function(x) sub("^Call:.*", "", x[-(1:3)])
            expect_identical(strip(capture.output(print(summary(fit)))),
                             strip(capture.output(print(summary(ref)))), info = info)
        }
    }
    expect_warning(bigLm(y ~ a + d, data = bm), "d is aliased.*\"ldlt\" or \"qr\"")
})

test_that("a saturated fit's summary is lm's NaN, without a warning, whatever rounding leaves in rss", {
    set.seed(5)
    D <- data.frame(y = rnorm(3), a = rnorm(3), b = rnorm(3))
    fit <- bigLm(y ~ a + b, data = as_big(as.matrix(D)))
    expect_gt(fit$rss, 0)  # the Gram leaves a few ulps where lm's residuals are 0
    expect_no_warning(s <- summary(fit))
    expect_identical(s$coefficients[, -1], summary(lm(y ~ a + b, D))$coefficients[, -1])
})

test_that("Longley as NIST gives it: the certified values, and df that match the estimates", {
    path <- file.path(nist_data_dir(), "Longley.csv")
    X <- as.matrix(read.csv(path))
    colnames(X) <- c("y", paste0("x", 1:6))
    certified <- c(-3482258.63459582, 15.0618722713733, -0.358191792925910E-01,
                   -2.02022980381683, -1.03322686717359, -0.511041056535807E-01, 1829.15146461355)
    for (method in c("llt", "ldlt")) {
        fit <- bigLm(y ~ ., data = as_big(X), method = method)
        ref <- lm(y ~ ., data = as.data.frame(X))
        expect_identical(fit$rank, 7L)
        expect_identical(df.residual(fit), df.residual(ref))
        expect_false(anyNA(coef(fit)))
        expect_equal(unname(coef(fit)), certified, tolerance = 1e-6)
        expect_equal(sigma(fit), 304.854073561965, tolerance = 1e-6)
    }
})

test_that("anova of nested fits, drop1, add1 and update of terms agree with lm, reading no data", {
    D <- formula_data()
    bm <- as_big(as.matrix(D))
    fit <- bigLm(y ~ a + b + factor(g), data = bm, weights = w)
    ref <- lm(y ~ a + b + factor(g), data = D, weights = w)
    small <- update(fit, . ~ . - b)
    rsmall <- update(ref, . ~ . - b)
    expect_like_lm(small, rsmall, "update", residuals = FALSE)
    expect_equal(anova(small, fit), anova(rsmall, ref), tolerance = 1e-8, ignore_attr = TRUE)
    for (test in c("none", "F", "Chisq")) {
        expect_equal(drop1(fit, test = test), drop1(ref, test = test), tolerance = 1e-8,
                     ignore_attr = TRUE, info = test)
        expect_equal(add1(small, ~ . + b, test = test), add1(rsmall, ~ . + b, test = test),
                     tolerance = 1e-8, ignore_attr = TRUE, info = test)
    }
    expect_equal(extractAIC(fit), extractAIC(ref), tolerance = 1e-10)
    expect_equal(extractAIC(small), extractAIC(rsmall), tolerance = 1e-10)
    expect_like_lm(update(fit, . ~ a), lm(y ~ a, D, weights = w), "to a", residuals = FALSE)
    expect_error(update(fit, . ~ . + h), "h is not among them")
    expect_error(update(fit, . ~ . - 1), "coded with other columns")
    expect_equal(predict(small, D[1:4, ]), predict(rsmall, D[1:4, ]), tolerance = 1e-10)
})

test_that("update with more rows, and a list of big.matrices, equal the fit over all rows", {
    D <- formula_data()
    first <- as_big(as.matrix(D[1:70, ]))
    rest <- D[71:120, ]
    for (f in list(y ~ a + b, y ~ a + factor(g))) {
        ref <- lm(f, data = D, weights = w)
        part <- bigLm(f, data = first, weights = w)
        info <- deparse(f)
        expect_like_lm(update(part, rest), ref, info, residuals = FALSE)
        expect_like_lm(update(part, as_big(as.matrix(rest))), ref, info, residuals = FALSE)
        expect_like_lm(bigLm(f, data = list(first, as_big(as.matrix(rest))), weights = w), ref, info)
    }
    onlyOne <- bigLm(y ~ factor(g), data = as_big(as.matrix(D[D$g != 4, ])))
    expect_error(update(onlyOne, D[D$g == 4, ]), "new level")
})

test_that("update with more rows reads its subset and weights over the new rows' columns", {
    D <- formula_data()
    first <- as_big(as.matrix(D[1:70, ]))
    rest <- D[71:120, ]
    part <- bigLm(y ~ a + b, data = first, weights = w)
    # Each: the new rows' arguments, and lm's rows and weights of them.
    cases <- list(
        list(fit = update(part, rest, subset = a > 0), rows = rest$a > 0, w = rest$w),
        list(fit = update(part, as_big(as.matrix(rest)), subset = b < 0.5, weights = 2 * w),
             rows = rest$b < 0.5, w = 2 * rest$w))
    for (i in seq_along(cases)) {
        case <- cases[[i]]
        all <- rbind(D[1:70, ], rest[case$rows, ])
        all$wt <- c(D$w[1:70], case$w[case$rows])
        expect_like_lm(case$fit, lm(y ~ a + b, data = all, weights = wt), paste("case", i), residuals = FALSE)
    }
})

test_that("the matrix interface matches newdata by column name", {
    D <- formula_data()
    X <- cbind(`(Intercept)` = 1, a = D$a, b = D$b)
    fit <- bigLm(as_big(X), D$y)
    ref <- lm(y ~ a + b, D)
    shuffled <- X[1:5, c("b", "(Intercept)", "a")]
    expect_equal(unname(predict(fit, shuffled)), unname(predict(ref, D[1:5, ])), tolerance = 1e-10)
    expect_equal(unname(predict(fit, as_big(shuffled))), unname(predict(ref, D[1:5, ])), tolerance = 1e-10)
    expect_error(predict(fit, X[, c("a", "b")]), "lacks the columns \\(Intercept\\)")
    expect_identical(fit$s, fit$sigma)
    expect_equal(fit$se, unname(summary(ref)$coefficients[, 2]), tolerance = 1e-10)
    sub <- update(fit, . ~ . - b)
    expect_equal(unname(coef(sub)), unname(coef(lm(y ~ a, D))), tolerance = 1e-10)
    more <- update(bigLm(as_big(X[1:60, ]), D$y[1:60]), as_big(X[61:120, ]), y = D$y[61:120])
    expect_equal(coef(more), coef(fit), tolerance = 1e-10)
})

test_that("broom's tidiers agree with broom's for lm", {
    skip_if_not_installed("broom")
    D <- formula_data()
    bm <- as_big(as.matrix(D))
    for (f in list(y ~ a + b, y ~ a + factor(g))) {
        fit <- bigLm(f, data = bm)
        ref <- lm(f, data = D)
        expect_equal(as.data.frame(generics::tidy(fit, conf.int = TRUE)),
                     as.data.frame(broom::tidy(ref, conf.int = TRUE)), tolerance = 1e-8)
        expect_equal(as.data.frame(generics::glance(fit)), as.data.frame(broom::glance(ref)),
                     tolerance = 1e-8)
        expect_equal(as.data.frame(generics::augment(fit, data = D)),
                     as.data.frame(broom::augment(ref, data = D)), tolerance = 1e-8, ignore_attr = TRUE)
        expect_equal(as.data.frame(generics::augment(fit, newdata = D[1:5, ], se_fit = TRUE)),
                     as.data.frame(broom::augment(ref, newdata = D[1:5, ], se_fit = TRUE)),
                     tolerance = 1e-8, ignore_attr = TRUE)
    }
})

test_that("data-dependent bases and bad arguments are refused with clear errors", {
    D <- formula_data(n = 20)
    bm <- as_big(as.matrix(D))
    expect_error(bigLm(y ~ poly(a, 2), data = bm), "poly\\(a, 2\\): a basis computed from all")
    expect_error(bigLm(y ~ scale(a), data = bm), "scale\\(a\\)")
    expect_error(bigLm(y ~ a, data = as_big(unname(as.matrix(D)))), "'data' must have column names")
    expect_error(bigLm(y ~ a, data = bm, weights = 1:3), "'weights' must have one value per row")
    expect_error(bigLm(y ~ a, data = bm, weights = "nope"), "names no column")
    expect_error(bigLm(y ~ a, data = bm, na.action = na.pass), "'na.action' must be")
    expect_error(bigLm(matrix(1, 2, 2), 1:2), "'x' must be a big.matrix, not a matrix of 2 rows and 2 columns")
    expect_identical(coef(bigLm(formula = y ~ a, data = bm)), coef(bigLm(y ~ a, data = bm)))
    lev <- bigLm(y ~ factor(g), data = bm, levels = list(g = 1:5), method = "ldlt")
    # A level given that no row has is dropped, as lm drops it.
    expect_identical(names(coef(lev)), names(coef(lm(y ~ factor(g), data = D))))
    expect_false(anyNA(coef(lev)))
})

test_that("a fit works from its statistics after saveRDS and readRDS in a new R process", {
    D <- formula_data()
    bm <- as_big(as.matrix(D))
    fit <- bigLm(y ~ a + b + factor(g), data = bm)
    ref <- lm(y ~ a + b + factor(g), data = D)
    path <- tempfile(fileext = ".rds")
    saveRDS(list(fit = fit, new = D[1:5, ]), path)
    out <- tempfile(fileext = ".rds")
    code <- sprintf(paste(
        "library(Kestrova); d <- readRDS('%s'); f <- d$fit;",
        "e <- tryCatch(predict(f, se.fit = TRUE), error = conditionMessage);",
        "saveRDS(list(s = summary(f)$coefficients, a = anova(f), v = vcov(f),",
        "p = predict(f, d$new, interval = 'prediction'), u = coef(update(f, . ~ . - b)),",
        "text = capture.output(print(summary(f))), e = e), '%s')"), path, out)
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                      stdout = FALSE, stderr = FALSE,
                      env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    expect_identical(status, 0L)
    got <- readRDS(out)
    expect_equal(got$s, summary(ref)$coefficients, tolerance = 1e-8)
    expect_equal(got$a, anova(ref), tolerance = 1e-8, ignore_attr = TRUE)
    expect_equal(got$v, vcov(ref), tolerance = 1e-8)
    expect_equal(got$p, predict(ref, D[1:5, ], interval = "prediction"), tolerance = 1e-8)
    expect_equal(got$u, coef(lm(y ~ a + factor(g), D)), tolerance = 1e-8)
    expect_true(any(grepl("Multiple R-squared", got$text)))
    expect_match(got$e, "standard errors of the fitted rows of this fit need 'newdata'|no longer reachable")
})

test_that("method qr gives lm's fit from the stored factor, for sub-models and more rows too", {
    skip_if_not(exists("accumulateQR", envir = asNamespace("Kestrova")), "no QR accumulator")
    D <- formula_data()
    D$c <- D$a + D$b
    bm <- as_big(as.matrix(D))
    for (f in list(y ~ a + b, y ~ a + factor(g), y ~ a + b + c)) {
        fit <- bigLm(f, data = bm, method = "qr", weights = w)
        ref <- lm(f, data = D, weights = w)
        info <- deparse(f)
        expect_identical(fit$statistics$kind, "qr")
        expect_like_lm(fit, ref, info)
        expect_equal(anova(fit), anova(ref), tolerance = 1e-8, ignore_attr = TRUE, info = info)
        expect_equal(drop1(fit), drop1(ref), tolerance = 1e-8, ignore_attr = TRUE, info = info)
        part <- bigLm(f, data = as_big(as.matrix(D[1:70, ])), method = "qr", weights = w)
        expect_like_lm(update(part, D[71:120, ]), ref, info, residuals = FALSE)
    }
    fit <- bigLm(y ~ a + b + factor(g), data = bm, method = "qr")
    expect_like_lm(update(fit, . ~ . - b), lm(y ~ a + factor(g), D), "qr sub-model", residuals = FALSE)
    X <- cbind(`(Intercept)` = 1, a = D$a, b = D$b)
    m <- bigLm(as_big(X), D$y, method = "qr")
    expect_equal(coef(m), coef(lm(y ~ a + b, D)), tolerance = 1e-10)
    expect_equal(summary(m)$r.squared, summary(lm(y ~ a + b, D))$r.squared, tolerance = 1e-10)
})

test_that("summary warns of ill-conditioned normal equations, naming method qr", {
  X <- cbind(1, poly(1:50, 6, raw = TRUE))
  set.seed(3)
  y <- drop(X %*% rep(1e-6, 7)) + rnorm(50)
  fit <- bigLm(bigmemory::as.big.matrix(X), y)
  expect_warning(summary(fit), "ill-conditioned .* method = \"qr\"")
  expect_no_warning(summary(bigLm(bigmemory::as.big.matrix(X), y, method = "qr")))
  well <- matrix(rnorm(200), 50)
  expect_no_warning(summary(bigLm(bigmemory::as.big.matrix(cbind(1, well)), rnorm(50))))
})
