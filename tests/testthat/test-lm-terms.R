# predict(type = "terms") and residuals(type = "partial") against lm's, on
# fits with NA rows (na.omit and na.exclude), weights with zeros, aliased
# terms, factors, no intercept, and the matrix interface.

terms_cases <- function() {
    aq <- airquality
    aq$Month <- factor(aq$Month)
    h <- MASS::hills
    h$w <- 1 / h$dist^2
    h$w[c(3, 17)] <- 0
    mt <- mtcars
    mt$wt2 <- 2 * mt$wt  # aliased with wt
    list(
        na_omit = list(f = Ozone ~ Solar.R + Wind + Month, data = aq),
        na_exclude = list(f = Ozone ~ Wind + log(Temp), data = aq, na.action = na.exclude),
        zero_weights = list(f = time ~ dist + climb, data = h, weights = h$w),
        aliased = list(f = mpg ~ wt + wt2 + hp, data = mt),
        interaction = list(f = mpg ~ wt * factor(cyl), data = mt),
        no_intercept = list(f = mpg ~ 0 + wt + qsec, data = mt))
}

fit_pair <- function(case) {
    args <- list(case$f, data = case$data)
    if (!is.null(case$weights)) args$weights <- case$weights
    if (!is.null(case$na.action)) args$na.action <- case$na.action
    list(ours = suppressWarnings(do.call(bigLm, args)), ref = do.call(lm, args))
}

test_that("predict(type = \"terms\") and partial residuals are lm's, with and without newdata", {
    for (name in names(terms_cases())) {
        case <- terms_cases()[[name]]
        fits <- fit_pair(case)
        expect_equal(predict(fits$ours, type = "terms"), predict(fits$ref, type = "terms"),
                     tolerance = 1e-8, label = name)
        expect_equal(residuals(fits$ours, type = "partial"), residuals(fits$ref, type = "partial"),
                     tolerance = 1e-8, label = name)
        ours <- predict(fits$ours, type = "terms", se.fit = TRUE)
        ref <- suppressWarnings(predict(fits$ref, type = "terms", se.fit = TRUE))
        expect_equal(ours$se.fit, ref$se.fit, tolerance = 1e-8, label = name)
        expect_equal(ours$residual.scale, ref$residual.scale, tolerance = 1e-10, label = name)
        new <- case$data[c(5, 1, 20, 9), ]
        expect_equal(predict(fits$ours, new, type = "terms"), suppressWarnings(predict(fits$ref, new, type = "terms")),
                     tolerance = 1e-8, label = paste(name, "newdata"))
        one <- attr(fits$ref$terms, "term.labels")[1L]
        expect_equal(predict(fits$ours, new, type = "terms", terms = one),
                     suppressWarnings(predict(fits$ref, new, type = "terms", terms = one)),
                     tolerance = 1e-8, label = paste(name, "terms ="))
    }
})

test_that("type = \"terms\" of the matrix interface is lm's on the same columns", {
    set.seed(11)
    X <- cbind(a = rnorm(50), b = rnorm(50), c = rnorm(50))
    y <- drop(X %*% c(1, -2, 0.5)) + rnorm(50)
    fit <- bigLm(as_big(X), y)
    ref <- lm(y ~ 0 + a + b + c, data = as.data.frame(X))
    expect_equal(predict(fit, type = "terms"), predict(ref, type = "terms"), tolerance = 1e-8,
                 ignore_attr = "dimnames")
    expect_equal(predict(fit, as_big(X[1:4, ]), type = "terms"),
                 predict(ref, as.data.frame(X[1:4, ]), type = "terms"), tolerance = 1e-8,
                 ignore_attr = "dimnames")
})

test_that("type = \"terms\" refuses what it cannot give, by name", {
    fit <- bigLm(mpg ~ wt + hp, data = mtcars)
    expect_error(predict(fit, type = "terms", terms = "qsec"), "'terms' must name terms of the model: wt, hp")
    expect_error(predict(fit, type = "terms", interval = "confidence"), "no intervals")
    expect_error(predict(fit, terms = "wt"), "give type = \"terms\"")
    old <- options(Kestrova.copyLimit = 10)
    on.exit(options(old))
    expect_error(predict(fit, type = "terms"), "Kestrova.copyLimit")
    expect_error(residuals(fit, type = "partial"), "Kestrova.copyLimit")
})

test_that("step() and update(evaluate = FALSE) on a bigLm are lm's", {
    aq <- na.omit(airquality)
    cases <- list(plain = list(f = mpg ~ wt + hp + qsec + drat, data = mtcars),
                  weighted = list(f = mpg ~ wt + hp + qsec + drat, data = mtcars,
                                  weights = rep(c(1, 0, 2, 1), 8)),
                  factors = list(f = Ozone ~ Solar.R + Wind + Temp + factor(Month), data = aq))
    for (name in names(cases)) {
        case <- cases[[name]]
        args <- list(case$f, data = case$data)
        if (!is.null(case$weights)) args$weights <- case$weights
        ours <- step(do.call(bigLm, args), trace = 0)
        ref <- step(do.call(lm, args), trace = 0)
        expect_equal(coef(ours), coef(ref), tolerance = 1e-8, label = name)
        expect_equal(ours$anova$AIC, ref$anova$AIC, tolerance = 1e-8, label = name)
        expect_identical(as.character(ours$anova$Step), as.character(ref$anova$Step), label = name)
    }
    fit <- bigLm(mpg ~ wt + hp, data = mtcars)
    call <- update(fit, "~ . - hp", evaluate = FALSE)
    expect_true(is.call(call))
    expect_equal(coef(eval(call)), coef(lm(mpg ~ wt, mtcars)), tolerance = 1e-8)
    expect_equal(coef(update(fit, "~ . - hp")), coef(lm(mpg ~ wt, mtcars)), tolerance = 1e-8)
    expect_error(update(fit, ~ . - hp, evaluate = NA), "'evaluate' must be TRUE or FALSE")
})
