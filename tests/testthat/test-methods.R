methods_data <- function(n = 150, seed = 5) {
    set.seed(seed)
    X <- cbind(`(Intercept)` = 1, a = rnorm(n), b = runif(n), c = rnorm(n))
    y <- drop(X %*% c(1, 0.5, -2, 0)) + rnorm(n)
    list(X = X, y = y, x = as_big(X))
}

test_that("summary agrees with summary.lm element by element", {
    d <- methods_data()
    ref <- summary(lm(d$y ~ d$X[, -1]))  # centred R-squared: the design has an intercept
    ref0 <- summary(lm(d$y ~ 0 + d$X))
    for (method in c("llt", "ldlt")) {
        s <- summary(bigLm(d$x, d$y, method = method))
        expect_equal(s$coefficients, ref0$coefficients, tolerance = 1e-10, ignore_attr = TRUE)
        expect_identical(rownames(s$coefficients), colnames(d$X))
        expect_identical(colnames(s$coefficients), colnames(ref0$coefficients))
        expect_equal(s$sigma, ref$sigma, tolerance = 1e-12)
        expect_equal(s$df, ref$df)
        expect_equal(s$r.squared, ref$r.squared, tolerance = 1e-12)
        expect_equal(s$adj.r.squared, ref$adj.r.squared, tolerance = 1e-12)
        expect_equal(s$fstatistic, ref$fstatistic, tolerance = 1e-10)
        expect_equal(s$cov.unscaled, ref0$cov.unscaled, tolerance = 1e-10, ignore_attr = TRUE)
        expect_equal(s$residuals, ref$residuals, tolerance = 1e-10, ignore_attr = TRUE)
        expect_identical(unname(s$aliased), rep(FALSE, 4))
    }
})

test_that("R-squared is uncentred without a column of ones", {
    d <- methods_data()
    X <- d$X[, -1]
    ref <- summary(lm(d$y ~ 0 + X))
    s <- summary(bigLm(as_big(X), d$y))
    expect_false(bigLm(as_big(X), d$y)$intercept)
    expect_equal(s$r.squared, ref$r.squared, tolerance = 1e-12)
    expect_equal(s$adj.r.squared, ref$adj.r.squared, tolerance = 1e-12)
    expect_equal(s$fstatistic, ref$fstatistic, tolerance = 1e-10)
    only <- summary(bigLm(as_big(matrix(1, 20, 1)), rnorm(20)))
    expect_null(only$fstatistic)
    expect_identical(only$r.squared, 0)
})

test_that("the summary prints as summary.lm does", {
    d <- methods_data()
    out <- capture.output(print(summary(bigLm(d$x, d$y))))
    ref <- capture.output(print(summary(lm(d$y ~ d$X[, -1]))))
    expect_true(any(grepl("^Residual standard error: .* on 146 degrees of freedom$", out)))
    expect_identical(grep("R-squared|F-statistic|Signif", out, value = TRUE),
                     grep("R-squared|F-statistic|Signif", ref, value = TRUE))
    expect_true(any(grepl("^\\(Intercept\\) .*\\*\\*\\*", out)))
    expect_output(print(bigLm(d$x, d$y)), "Coefficients:")
})

test_that("the accessors agree with those of lm", {
    d <- methods_data()
    ref <- lm(d$y ~ 0 + d$X)
    fit <- bigLm(d$x, d$y)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, ignore_attr = TRUE)
    expect_named(coef(fit), colnames(d$X))
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(confint(fit), confint(ref), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(confint(fit, "b", level = 0.9), confint(ref, 3, level = 0.9),
                 tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(residuals(fit), residuals(ref), tolerance = 1e-10, ignore_attr = TRUE)
    expect_identical(nobs(fit), nobs(ref))
    expect_equal(sigma(fit), sigma(ref), tolerance = 1e-12)
    expect_identical(df.residual(fit), df.residual(ref))
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-12)
    expect_equal(logLik(fit), logLik(ref), tolerance = 1e-12, ignore_attr = "nall")
    expect_equal(AIC(fit), AIC(ref), tolerance = 1e-12)
    expect_equal(BIC(fit), BIC(ref), tolerance = 1e-12)
})

test_that("predict agrees with predict.lm for both kinds of newdata and both intervals", {
    d <- methods_data()
    fit <- bigLm(d$x, d$y)
    ref <- lm(y ~ 0 + ., data = data.frame(y = d$y, d$X, check.names = FALSE))
    set.seed(6)
    new <- cbind(1, matrix(rnorm(15), 5))
    colnames(new) <- colnames(d$X)
    nd <- as.data.frame(new, check.names = FALSE)
    for (newdata in list(new, as_big(new))) {
        expect_equal(predict(fit, newdata), predict(ref, nd), tolerance = 1e-10, ignore_attr = TRUE)
        for (interval in c("confidence", "prediction")) {
            expect_equal(predict(fit, newdata, interval = interval, level = 0.9),
                         predict(ref, nd, interval = interval, level = 0.9),
                         tolerance = 1e-10, ignore_attr = TRUE)
        }
        se <- predict(fit, newdata, se.fit = TRUE)
        se_ref <- predict(ref, nd, se.fit = TRUE)
        expect_equal(se$se.fit, se_ref$se.fit, tolerance = 1e-10, ignore_attr = TRUE)
        expect_identical(se$df, se_ref$df)
        expect_equal(se$residual.scale, se_ref$residual.scale, tolerance = 1e-12)
    }
    expect_equal(predict(fit, interval = "confidence"), predict(ref, interval = "confidence"),
                 tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("the argument checks name the argument and what was expected", {
    d <- methods_data(n = 20)
    fit <- bigLm(d$x, d$y)
    cases <- list(
        list(quote(bigLm(d$X, d$y)), "'x' must be a big.matrix, not a matrix of 20 rows and 4 columns"),
        list(quote(bigLm(d$x, letters[1:20])), "'y' must be a numeric vector, not a character vector of length 20"),
        list(quote(bigLm(d$x, d$y[-1])), "'y' must have one value per row of 'x' \\(20\\), not 19"),
        list(quote(bigLm(d$x, d$y, method = "svd")), "'arg' should be one of"),
        list(quote(bigLm(d$x, d$y, blocks = 0)), "'blocks' must be a single whole number"),
        list(quote(bigLm(d$x, d$y, blocks = 2.5)), "'blocks' must be a single whole number"),
        list(quote(bigLm(d$x, d$y, blocks = NA)), "'blocks' must be a single whole number"),
        list(quote(bigLm(d$x, d$y, weights = -d$y^2)), "'weights' must not be negative"),
        list(quote(bigLm(d$x, replace(d$y, 3, NA), na.action = na.fail)), "missing values in object"),
        list(quote(predict(fit, unname(d$X[, 1:2]))), "'newdata' must have the 4 columns of the model matrix, not 2"),
        list(quote(predict(fit, d$X[, c("a", "b")])), "'newdata' lacks the columns \\(Intercept\\), c of the model matrix"),
        list(quote(predict(fit, list(1))), "'newdata' must be a big.matrix, a numeric matrix or a data.frame, not a list")
    )
    for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a rank-deficient fit is lm's: NA for the aliased column, a warning from llt alone", {
    d <- methods_data(n = 40)
    X <- cbind(d$X, d = d$X[, "a"])
    ref <- lm(d$y ~ 0 + X)
    expect_no_warning(fit <- bigLm(as_big(X), d$y, method = "ldlt"))
    expect_warning(llt <- bigLm(as_big(X), d$y), "rank 4 of 5 columns\\): d is aliased.*method = \"ldlt\" or \"qr\"")
    for (f in list(fit, llt)) {
        expect_identical(df.residual(f), 36L)
        expect_equal(unname(coef(f)), unname(coef(ref)), tolerance = 1e-10)
    }
})

test_that("rows with NA in x or y leave the fit, as lm's na.omit", {
    d <- methods_data(n = 30)
    X <- d$X
    X[4, "b"] <- NA
    X[9, "c"] <- NaN
    y <- replace(d$y, 12, NA)
    fit <- bigLm(as_big(X), y)
    ref <- lm(y ~ 0 + X)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
    expect_identical(nobs(fit), 27L)
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-10)
    expect_identical(unclass(fit$na.action), unclass(ref$na.action))
    expect_identical(snapshot(as_big(X)), X)
})
