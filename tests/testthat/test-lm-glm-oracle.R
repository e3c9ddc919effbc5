# bigLm and bigGlm against lm, glm and broom, on models a user meets first:
# data with NA rows (airquality), weights with zeros, aliased terms, and the
# families and links of glm.

aq_big <- function() bigmemory::as.big.matrix(as.matrix(airquality))

hills_weighted <- function() {
  h <- MASS::hills
  h$w <- 1 / h$dist^2
  h$w[c(3, 17)] <- 0
  h
}

test_that("update() to a sub-model fits the rows lm fits when the full model left rows out for NA", {
  bm <- aq_big()
  full <- bigLm(Ozone ~ Solar.R + Wind + Temp, data = bm)
  cases <- list(
    list(change = . ~ . - Solar.R, lm = Ozone ~ Wind + Temp),
    list(change = . ~ . - Solar.R - Wind, lm = Ozone ~ Temp),
    list(change = . ~ . - Temp, lm = Ozone ~ Solar.R + Wind))
  for (case in cases) {
    sub <- update(full, case$change)
    ref <- lm(case$lm, data = airquality)
    expect_equal(nobs(sub), nobs(ref), label = deparse(case$lm))
    expect_equal(coef(sub), coef(ref), tolerance = 1e-9)
    expect_equal(AIC(sub), AIC(ref), tolerance = 1e-9)
    expect_equal(unname(residuals(sub)), unname(residuals(ref)), tolerance = 1e-9)
    expect_equal(unname(vcov(sub)), unname(vcov(ref)), tolerance = 1e-9)
  }
  # Rows complete in every column: the sub-model comes from the statistics
  # alone, and so keeps no residuals.
  cc <- bigmemory::as.big.matrix(as.matrix(na.omit(airquality)))
  sub <- update(bigLm(Ozone ~ Solar.R + Wind + Temp, data = cc), . ~ . - Solar.R)
  expect_null(residuals(sub))
  expect_equal(coef(sub), coef(lm(Ozone ~ Wind + Temp, data = na.omit(airquality))))
})

test_that("update() after rows left out for NA says why it cannot, when it cannot read the rows", {
  X <- as.matrix(cbind(1, airquality[, c("Solar.R", "Wind")]))
  colnames(X)[1] <- "one"
  fit <- bigLm(bigmemory::as.big.matrix(X), airquality$Ozone)
  expect_error(update(fit, . ~ . - Solar.R), "left 42 rows out for missing values")
})

test_that("anova() of nested glm fits tests as glm does, whichever comes first", {
  set.seed(3)
  d <- data.frame(a = rnorm(300), b = rnorm(300))
  d$y <- rbinom(300, 1, plogis(0.3 + d$a + 2 * d$b))
  d$k <- rpois(300, exp(0.5 + 0.3 * d$a))
  d$g <- rgamma(300, shape = 3, rate = 3 / exp(0.2 + 0.4 * d$b))
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  cases <- list(list(y ~ a + b, y ~ a, binomial(), "Chisq"),
                list(k ~ a + b, k ~ b, poisson(), "LRT"),
                list(g ~ a + b, g ~ a, Gamma(link = "log"), "F"),
                list(g ~ a + b, g ~ 1, Gamma(link = "log"), "Chisq"))
  for (case in cases) {
    big <- bigGlm(case[[1]], data = bm, family = case[[3]])
    small <- bigGlm(case[[2]], data = bm, family = case[[3]])
    gbig <- glm(case[[1]], data = d, family = case[[3]])
    gsmall <- glm(case[[2]], data = d, family = case[[3]])
    for (order in list(c(1, 2), c(2, 1))) {
      ours <- anova(list(big, small)[[order[1]]], list(big, small)[[order[2]]], test = case[[4]])
      ref <- anova(list(gbig, gsmall)[[order[1]]], list(gbig, gsmall)[[order[2]]], test = case[[4]])
      expect_equal(as.data.frame(ours), as.data.frame(ref), tolerance = 1e-6,
                   ignore_attr = TRUE, label = paste(deparse(case[[1]]), case[[4]], order[1]))
    }
  }
})

test_that("the residual types of a weighted bigLm are those of lm, 0 on rows of weight 0", {
  h <- hills_weighted()
  hb <- bigmemory::as.big.matrix(as.matrix(h))
  fits <- list(formula = bigLm(time ~ dist + climb, data = hb, weights = w),
               chunks = bigLm(time ~ log(dist) + climb, data = hb, weights = w))
  refs <- list(formula = lm(time ~ dist + climb, data = h, weights = w),
               chunks = lm(time ~ log(dist) + climb, data = h, weights = w))
  for (k in names(fits)) for (type in c("working", "response", "deviance", "pearson")) {
    expect_equal(residuals(fits[[k]], type = type), residuals(refs[[k]], type = type),
                 tolerance = 1e-8, label = paste(k, type))
  }
  expect_identical(unname(residuals(fits$formula, type = "pearson")[c(3, 17)]), c(0, 0))
  expect_equal(residuals(fits$formula, type = "partial"), residuals(refs$formula, type = "partial"),
               tolerance = 1e-8)
  expect_error(residuals(fits$formula, type = "quantile"), "should be one of")
})

test_that("AIC, BIC, logLik and extractAIC with weights of 0 count rows as lm and glm do", {
  h <- hills_weighted()
  hb <- bigmemory::as.big.matrix(as.matrix(h))
  full <- bigLm(time ~ dist + climb, data = hb, weights = w)
  sub <- update(full, . ~ . - climb)
  fresh <- bigLm(time ~ dist, data = hb, weights = w)
  ref <- lm(time ~ dist, data = h, weights = w)
  for (fit in list(sub, fresh)) {
    expect_equal(AIC(fit), AIC(ref), tolerance = 1e-9)
    expect_equal(BIC(fit), BIC(ref), tolerance = 1e-9)
    expect_equal(extractAIC(fit), extractAIC(ref), tolerance = 1e-9)
    expect_equal(nobs(fit), nobs(ref))
  }
  # glm's logLik counts the rows of weight 0, nobs() does not.
  set.seed(5)
  d <- data.frame(a = rnorm(80))
  d$k <- rpois(80, exp(1 + 0.5 * d$a))
  d$y <- rbinom(80, 1, plogis(d$a))
  d$w <- rep(c(1, 2, 0, 1), 20)
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  for (case in list(list(k ~ a, poisson()), list(y ~ a, binomial()), list(k ~ a, Gamma()))) {
    if (identical(case[[2]]$family, "Gamma")) { d$k <- d$k + 1; bm[, "k"] <- d$k }
    g <- bigGlm(case[[1]], data = bm, family = case[[2]], weights = "w")
    r <- glm(case[[1]], data = d, family = case[[2]], weights = w)
    expect_equal(BIC(g), BIC(r), tolerance = 1e-7, label = case[[2]]$family)
    expect_equal(attributes(logLik(g)), attributes(logLik(r)))
    expect_equal(nobs(g), nobs(r))
  }
})

test_that("predict() of a bigLm takes lm's scale, df, pred.var and weights, and type = \"terms\"", {
  h <- hills_weighted()
  h$w[c(3, 17)] <- 0.5
  hb <- bigmemory::as.big.matrix(as.matrix(h))
  fit <- bigLm(time ~ dist + climb, data = hb, weights = w)
  ref <- lm(time ~ dist + climb, data = h, weights = w)
  new <- h[1:5, ]
  cases <- list(list(interval = "prediction", weights = 1 / new$dist^2),
                list(interval = "prediction", weights = ~ 1 / dist^2),
                list(interval = "prediction", pred.var = 4),
                list(interval = "confidence", scale = 2, df = 10, se.fit = TRUE),
                list(interval = "prediction", level = 0.9))
  for (case in cases) {
    ours <- suppressWarnings(do.call(predict, c(list(fit, new), case)))
    theirs <- suppressWarnings(do.call(predict, c(list(ref, new), case)))
    expect_equal(ours, theirs, tolerance = 1e-8, label = paste(names(case), collapse = ","))
  }
  expect_equal(predict(fit, new, type = "terms"), predict(ref, new, type = "terms"), tolerance = 1e-8)
  expect_error(predict(fit, new, terms = "dist"), "type = \"terms\"")
})

test_that("a response of several columns is fitted for each column, or refused, never fitted by its first", {
  hb <- bigmemory::as.big.matrix(as.matrix(MASS::hills))
  ref <- lm(cbind(time, dist) ~ climb, data = MASS::hills)
  expect_equal(coef(bigLm(cbind(time, dist) ~ climb, data = hb)), coef(ref), tolerance = 1e-10)
  expect_equal(coef(bigLm(cbind(time, dist) ~ climb, data = MASS::hills)), coef(ref), tolerance = 1e-10)
  # A matrix response other than cbind() has no columns bigLm could name.
  expect_error(bigLm(I(cbind(time, dist)) ~ climb, data = hb), "has 2 columns")
})

test_that("arguments no fit function or method takes are refused by name", {
  hb <- bigmemory::as.big.matrix(as.matrix(MASS::hills))
  fit <- bigLm(time ~ dist, data = hb)
  gfit <- bigGlm(time ~ dist, data = hb, family = Gamma(link = "log"))
  x <- bigmemory::as.big.matrix(cbind(one = 1, dist = MASS::hills$dist))
  calls <- list(
    list(quote(bigLm(time ~ dist, data = hb, cluster = 1)), "bigLm\\(\\) has no argument 'cluster'"),
    list(quote(bigLm(time ~ dist, data = hb, wieghts = dist)), "'wieghts' \\(did you mean 'weights'\\?\\)"),
    list(quote(bigLm(x, MASS::hills$time, lambda = 1)), "'lambda'"),
    list(quote(bigGlm(time ~ dist, data = hb, lambda = 0.1)), "bigGlm\\(\\) has no argument 'lambda'"),
    list(quote(bigGlm(x, MASS::hills$time, famly = poisson())), "did you mean 'family'"),
    list(quote(summary(fit, cluster = "dist")), "summary\\(\\) has no argument 'cluster'"),
    list(quote(vcov(fit, tpye = "HC0")), "did you mean 'type'"),
    list(quote(confint(gfit, levl = 0.9)), "did you mean 'level'"),
    list(quote(predict(fit, MASS::hills, intervals = "confidence")), "did you mean 'interval'"),
    list(quote(predict(gfit, MASS::hills, interval = "confidence")), "predict\\(\\) has no argument 'interval'"),
    list(quote(residuals(gfit, cluster = 1)), "'cluster'"),
    list(quote(update(fit, . ~ . - dist, cluster = 1)), "update\\(\\) has no argument 'cluster'"),
    list(quote(drop1(fit, test = "F", cluster = 1)), "'cluster'"),
    list(quote(summary(gfit, robust = TRUE)), "'robust'"),
    list(quote(generics::tidy(fit, conf.lvl = 0.9)), "did you mean 'conf.level'"))
  for (case in calls) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # What glm's control takes stays an argument of bigGlm, and step() still
  # passes trace on to drop1.
  expect_s3_class(bigGlm(time ~ dist, data = hb, family = Gamma(link = "log"), maxit = 50),
                  class(gfit)[1])
  expect_no_error(drop1(fit, trace = 0))
})

# Models of the tables below: NA rows, weights with zeros, aliased terms,
# factors and functions of columns (read by chunks), subsets.
lm_cases <- function() {
  aq <- airquality
  aq$w <- rep(c(1, 2, 0, 1.5), length.out = nrow(aq))
  aq$S2 <- 2 * aq$Solar.R
  aq$g <- aq$Month %% 3
  list(
    list(f = Ozone ~ Solar.R + Wind + Temp, args = list()),
    list(f = Ozone ~ Solar.R + Wind, args = list(weights = quote(w))),
    list(f = Ozone ~ Solar.R + S2 + Wind, args = list(), aliased = TRUE),
    list(f = Ozone ~ log(Wind) + factor(g), args = list()),
    list(f = Ozone ~ Temp + I(Temp^2), args = list(subset = quote(Month > 5))),
    list(f = Ozone ~ Wind + Temp, args = list(na.action = quote(na.exclude)))
  ) -> cases
  list(data = aq, cases = cases)
}

fit_pair <- function(case, aq) {
  bm <- bigmemory::as.big.matrix(as.matrix(aq))
  ours <- suppressWarnings(do.call(bigLm, c(list(case$f, data = bm), case$args)))
  ref <- do.call(lm, c(list(case$f, data = quote(aq)), case$args))
  list(ours = ours, ref = ref)
}

test_that("model.matrix, predict without newdata, augment and tidy give lm's and broom's", {
  setup <- lm_cases()
  aq <- setup$data
  for (case in setup$cases) {
    label <- paste(deparse(case$f), names(case$args))
    p <- fit_pair(case, aq)
    mm <- model.matrix(p$ref)
    expect_equal(model.matrix(p$ours), mm, tolerance = 1e-12, label = label,
                 ignore_attr = "contrasts")
    for (interval in c("none", "confidence", "prediction")) {
      ours <- suppressWarnings(predict(p$ours, se.fit = TRUE, interval = interval))
      ref <- suppressWarnings(predict(p$ref, se.fit = TRUE, interval = interval))
      expect_equal(unname(ours$se.fit), unname(ref$se.fit), tolerance = 1e-8, label = label)
      expect_equal(unname(ours$fit), unname(ref$fit), tolerance = 1e-8, label = label)
    }
    skip_if_not_installed("broom")
    expect_equal(as.data.frame(generics::tidy(p$ours, conf.int = TRUE)),
                 as.data.frame(broom::tidy(p$ref, conf.int = TRUE)), tolerance = 1e-8, label = label)
    if (is.null(case$args$na.action)) {
      a <- as.data.frame(generics::augment(p$ours))
      b <- as.data.frame(broom::augment(p$ref))
      expect_named(a, names(b), label = label)
      expect_equal(a, b, tolerance = 1e-7, ignore_attr = TRUE, label = label)
    }
  }
})

test_that("model.matrix refuses past Kestrova.copyLimit, naming the option", {
  p <- fit_pair(lm_cases()$cases[[1]], airquality)
  old <- options(Kestrova.copyLimit = 100)
  on.exit(options(old))
  expect_error(model.matrix(p$ours), "Kestrova.copyLimit")
  options(Kestrova.copyLimit = 1e3)
  expect_equal(dim(model.matrix(p$ours)), c(111L, 4L))
})

test_that("eval(getCall(fit)) refits a fit made with formula =", {
  bm <- bigmemory::as.big.matrix(as.matrix(airquality))
  w <- rep(1:2, length.out = nrow(airquality))
  fit <- bigLm(formula = Ozone ~ Wind + Temp, data = bm, weights = w)
  again <- eval(getCall(fit))
  expect_equal(coef(again), coef(lm(Ozone ~ Wind + Temp, data = airquality, weights = w)))
  expect_equal(coef(bigLm(data = bm, formula = Ozone ~ Wind)), coef(lm(Ozone ~ Wind, airquality)))
  expect_equal(coef(bigLm(data = airquality, formula = Ozone ~ Wind)), coef(lm(Ozone ~ Wind, airquality)))
  expect_equal(coef(eval(getCall(bigGlm(formula = Ozone ~ Wind, data = bm)))),
               coef(glm(Ozone ~ Wind, data = airquality)))
})

test_that("lm's tol is bigLm's: Filip-like columns stay in with tol = 1e-10", {
  set.seed(11)
  x <- seq(-9, -3, length.out = 80)
  X <- outer(x, 0:7, `^`)
  colnames(X) <- paste0("x", 0:7)
  y <- drop(X %*% rep(1, 8)) + rnorm(80, sd = 1e-3)
  d <- as.data.frame(cbind(y = y, X[, -1]))
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  f <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7
  for (tol in c(1e-7, 1e-10)) {
    ours <- suppressWarnings(bigLm(f, data = bm, method = "qr", tol = tol))
    ref <- lm(f, data = d, tol = tol)
    expect_equal(is.na(coef(ours)), is.na(coef(ref)), label = paste("tol", tol))
    expect_equal(ours$rank, ref$rank)
  }
  expect_error(bigLm(f, data = bm, tol = -1), "'tol' must be a number")
})

test_that("weights(gfit) gives glm's prior and working weights", {
  set.seed(9)
  d <- data.frame(a = rnorm(150), w = rep(c(1, 0, 2), 50))
  d$k <- rpois(150, exp(0.3 + 0.5 * d$a))
  d$y <- rbinom(150, 1, plogis(d$a))
  d$g <- rgamma(150, 2, 2 / exp(0.1 * d$a))
  d$k[4] <- NA
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  cases <- list(list(k ~ a, poisson()), list(y ~ a, binomial(link = "probit")),
                list(g ~ a, Gamma(link = "inverse")), list(g ~ log(abs(a)), Gamma(link = "log")),
                list(y ~ a, binomial()), list(k ~ a + I(2 * a), poisson()))
  for (case in cases) {
    label <- paste(case[[2]]$family, case[[2]]$link, deparse(case[[1]]))
    ours <- bigGlm(case[[1]], data = bm, family = case[[2]], weights = "w",
                   control = list(epsilon = 1e-12, maxit = 100))
    ref <- glm(case[[1]], data = d, family = case[[2]], weights = w,
               control = list(epsilon = 1e-12, maxit = 100))
    expect_equal(unname(weights(ours)), unname(weights(ref)), label = label)
    expect_equal(unname(weights(ours, type = "working")), unname(weights(ref, type = "working")),
                 tolerance = 1e-6, label = label)
    skip_if_not_installed("broom")
    expect_equal(as.data.frame(generics::tidy(ours)), as.data.frame(suppressWarnings(broom::tidy(ref))),
                 tolerance = 1e-6, label = label)
  }
})

test_that("Inf in a column of the model is refused, naming the column, by every method and path", {
  X <- cbind(one = 1, a = c(1, 2, Inf, 4, 5, 6, 2, 3), b = c(2, 1, 3, 5, 4, 7, 1, 1))
  y <- c(1, 3, 2, 5, 4, 6, 2, 2)
  bm <- bigmemory::as.big.matrix(X)
  d <- bigmemory::as.big.matrix(cbind(y = y, X[, -1]))
  for (method in c("llt", "ldlt", "qr")) {
    expect_error(bigLm(bm, y, method = method), "model column a holds infinite values", label = method)
    expect_error(bigLm(y ~ a + b, data = d, method = method), "column a holds infinite", label = method)
    expect_error(bigLm(y ~ b + I(-a), data = d, method = method), "column I\\(-a\\) holds infinite")
  }
  d[2, "y"] <- -Inf
  expect_error(bigLm(y ~ b, data = d), "the response holds infinite values")
  # NA is a missing value, left out as lm leaves it out.
  d[2, "y"] <- NA
  d[3, "a"] <- NA
  expect_equal(coef(bigLm(y ~ a + b, data = d)),
               coef(lm(y ~ a + b, data = as.data.frame(d[, ]))))
})

test_that("binomial residuals on rows of weight 0 are glm's, which takes y as 0 there", {
  set.seed(11)
  d <- data.frame(x = rnorm(60))
  d$y <- rbinom(60, 1, plogis(0.3 + d$x))
  d$w <- rep(1, 60)
  d$w[c(3, 9, 40)] <- 0
  d$y[c(3, 9)] <- 1
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  for (fam in list(binomial(), quasibinomial(), binomial("probit"))) {
    ours <- bigGlm(y ~ x, data = bm, family = fam, weights = w)
    ref <- glm(y ~ x, data = d, family = fam, weights = w)
    for (type in c("working", "response", "deviance", "pearson")) {
      expect_equal(unname(residuals(ours, type = type)), unname(residuals(ref, type = type)),
                   tolerance = 1e-8, label = paste(fam$family, fam$link, type))
    }
  }
})
