# bigGlm against glm on the same data: every case fits both and compares
# what summary.glm, AIC and predict report.

glm_data <- function(n = 600) {
  set.seed(20240611)
  d <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n))
  d$y <- rbinom(n, 1, plogis(0.3 + d$a - 0.5 * d$b))
  d$trials <- sample(1:6, n, replace = TRUE)
  d$prop <- rbinom(n, d$trials, plogis(-0.2 + 0.7 * d$a)) / d$trials
  d$exposure <- d$c + 0.5
  d$count <- rpois(n, d$exposure * exp(0.2 + 0.4 * d$a - 0.3 * d$b))
  d$over <- rnbinom(n, mu = exp(1 + 0.3 * d$a), size = 2)
  d$gy <- rgamma(n, shape = 3, rate = 3 * (1 + 0.5 * d$c + 0.2 * abs(d$a)))
  d$z <- 1 + d$a - 2 * d$b + rnorm(n)
  d$ab <- d$a + d$b  # collinear with a and b
  d
}

d <- glm_data()
d_na <- d
d_na$a[c(3, 50, 51)] <- NA
d_na$count[c(7, 400)] <- NA
X <- bigmemory::as.big.matrix(as.matrix(d))
X_na <- bigmemory::as.big.matrix(as.matrix(d_na))
in_subset <- d$c > 0.3

glm_cases <- list(
  "binomial 0/1" = list(f = y ~ a + b + c, family = binomial()),
  "binomial probit" = list(f = y ~ a + b, family = binomial("probit")),
  "binomial cloglog" = list(f = y ~ a + b, family = binomial("cloglog")),
  "binomial proportions, weights" = list(f = prop ~ a + b, family = binomial(), weights = d$trials),
  "poisson with offset" = list(f = count ~ a + b, family = poisson(), offset = log(d$exposure)),
  "Gamma inverse" = list(f = gy ~ c + b, family = Gamma()),
  "Gamma log" = list(f = gy ~ c + a, family = Gamma("log")),
  "gaussian weighted" = list(f = z ~ a + b, family = gaussian(), weights = d$trials),
  "quasipoisson" = list(f = over ~ a + b, family = quasipoisson()),
  "quasibinomial" = list(f = prop ~ a, family = quasibinomial(), weights = d$trials),
  "no intercept" = list(f = count ~ a + b - 1, family = poisson(), offset = log(d$exposure)),
  "na.omit" = list(f = count ~ a + b, family = poisson(), data = "na"),
  "subset" = list(f = y ~ a + b, family = binomial(), subset = in_subset),
  "rank-deficient" = list(f = y ~ a + ab + b + c, family = binomial()),
  "quasi: R family functions" = list(f = over ~ a + b, family = quasi("log", "mu")),
  "inverse.gaussian: R family functions" = list(f = gy ~ c, family = inverse.gaussian()),
  "method qr" = list(f = count ~ a + b, family = poisson(), offset = log(d$exposure), method = "qr")
)

fit_both <- function(case, threads = 2) {
  df <- if (identical(case$data, "na")) d_na else d
  bm <- if (identical(case$data, "na")) X_na else X
  g <- do.call(glm, c(list(case$f, family = case$family, data = df),
                      case[intersect(names(case), c("weights", "offset", "subset"))]))
  b <- do.call(bigGlm, c(list(case$f, data = bm, family = case$family, threads = threads),
                         case[intersect(names(case), c("weights", "offset", "subset", "method"))]))
  list(glm = g, big = b)
}

test_that("bigGlm gives glm's coefficients, errors, deviances, AIC, df and iterations", {
  for (name in names(glm_cases)) {
    fits <- fit_both(glm_cases[[name]])
    g <- fits$glm
    b <- fits$big
    sg <- summary(g)
    sb <- summary(b)
    expect_equal(coef(b), coef(g), tolerance = 1e-8, label = name)
    expect_equal(sb$coefficients, sg$coefficients, tolerance = 1e-7, label = name)
    expect_equal(sb$dispersion, sg$dispersion, tolerance = 1e-8, label = name)
    expect_equal(deviance(b), deviance(g), tolerance = 1e-10, label = name)
    expect_equal(b$null.deviance, g$null.deviance, tolerance = 1e-8, label = name)
    if (b$native || b$family$family %in% c("binomial", "poisson", "gaussian", "Gamma")) {
      expect_equal(AIC(b), AIC(g), tolerance = 1e-9, label = name)
      expect_equal(BIC(b), BIC(g), tolerance = 1e-9, label = name)
    } else {
      # The AIC of an R-only family is not a sum over rows: not given.
      expect_identical(b$aic, NA_real_, label = name)
    }
    expect_equal(c(b$df.residual, b$df.null, b$rank, nobs(b)),
                 c(g$df.residual, g$df.null, g$rank, nobs(g)), label = name)
    expect_equal(b$iter, g$iter, label = name)
    expect_identical(b$converged, g$converged, label = name)
    expect_equal(unname(sb$aliased), unname(sg$aliased), label = name)
    expect_equal(vcov(b), vcov(g), tolerance = 1e-7, label = name)
  }
})

test_that("predict with se.fit, fitted values and residuals are glm's", {
  nd <- d[1:25, ]
  for (name in c("binomial 0/1", "poisson with offset", "Gamma inverse", "na.omit", "rank-deficient",
                 "quasipoisson")) {
    fits <- fit_both(glm_cases[[name]])
    g <- fits$glm
    b <- fits$big
    for (type in c("link", "response")) {
      if (!is.null(glm_cases[[name]]$offset)) {
        # glm's predict() would evaluate the offset argument again, for all
        # rows: compare with its predictions on the rows of the fit instead.
        pg <- predict(g, type = type, se.fit = TRUE)
        pg$fit <- pg$fit[1:25]
        pg$se.fit <- pg$se.fit[1:25]
        pb <- predict(b, newdata = nd, type = type, se.fit = TRUE, offset = log(nd$exposure))
      } else {
        # Both warn that a rank-deficient fit may mislead.
        pg <- suppressWarnings(predict(g, newdata = nd, type = type, se.fit = TRUE))
        pb <- suppressWarnings(predict(b, newdata = nd, type = type, se.fit = TRUE))
      }
      expect_equal(pb$fit, pg$fit, tolerance = 1e-8, label = paste(name, type))
      expect_equal(pb$se.fit, pg$se.fit, tolerance = 1e-7, label = paste(name, type))
      expect_equal(pb$residual.scale, pg$residual.scale, tolerance = 1e-8, label = name)
      pbig <- suppressWarnings(predict(b, newdata = bigmemory::as.big.matrix(as.matrix(nd)), type = type, se.fit = TRUE,
                      offset = if (!is.null(glm_cases[[name]]$offset)) log(nd$exposure)))
      expect_equal(pbig, pb, tolerance = 1e-12, label = paste(name, type, "big.matrix newdata"))
    }
    expect_equal(unname(predict(b)), unname(predict(g)), tolerance = 1e-8, label = name)
    expect_equal(unname(fitted(b)), unname(fitted(g)), tolerance = 1e-8, label = name)
    expect_equal(names(predict(b)), names(predict(g)), label = name)
    for (type in c("deviance", "pearson", "working", "response"))
      expect_equal(unname(residuals(b, type)), unname(residuals(g, type)), tolerance = 1e-7,
                   label = paste(name, type))
  }
})

test_that("the matrix form fits the same model as the formula", {
  g <- glm(y ~ a + b, binomial, d)
  b1 <- bigGlm(X, "y", columns = c("a", "b"), family = binomial, threads = 1)
  b2 <- bigGlm(X, d$y, columns = match(c("a", "b"), colnames(X)), family = "binomial", threads = 1)
  expect_equal(unname(coef(b1)), unname(coef(g)), tolerance = 1e-8)
  expect_identical(coef(b1), coef(b2))
  expect_equal(b1$null.deviance, g$null.deviance, tolerance = 1e-10)
  g0 <- glm(cbind(round(prop * trials), trials - round(prop * trials)) ~ a + b, binomial, d)
  b0 <- bigGlm(X, cbind(round(d$prop * d$trials), d$trials - round(d$prop * d$trials)),
               columns = c("a", "b"), family = binomial(), threads = 1)
  expect_equal(unname(coef(b0)), unname(coef(g0)), tolerance = 1e-8)
  expect_equal(AIC(b0), AIC(g0), tolerance = 1e-9)
  gs <- glm(y ~ a + b, binomial, d, start = c(0.1, 0.5, -0.2))
  bs <- bigGlm(y ~ a + b, data = X, family = binomial(), start = c(0.1, 0.5, -0.2), threads = 1)
  expect_equal(coef(bs), coef(gs), tolerance = 1e-8)
  expect_equal(bs$iter, gs$iter)
})

test_that("glm's warnings: separation, non-convergence, non-integer successes", {
  sep <- data.frame(x = c(-3:-1, 1:3), y = c(0, 0, 0, 1, 1, 1))
  S <- bigmemory::as.big.matrix(as.matrix(sep))
  expect_warning(g <- glm(y ~ x, binomial, sep), "fitted probabilities numerically 0 or 1")
  expect_warning(b <- bigGlm(y ~ x, data = S, family = binomial(), threads = 1),
                 "fitted probabilities numerically 0 or 1")
  expect_equal(b$iter, g$iter)
  expect_equal(coef(b), coef(g), tolerance = 1e-6)
  expect_warning(bigGlm(y ~ a + b, data = X, family = binomial(), control = list(maxit = 2), threads = 1),
                 "glm.fit: algorithm did not converge")
  expect_warning(bigGlm(y ~ a, data = X, family = binomial(), weights = rep(1.5, nrow(d)), threads = 1),
                 "non-integer #successes")
})

test_that("results are the same to the bit on 1, 2 and 3 threads", {
  set.seed(5)
  n <- 150000
  m <- cbind(a = rnorm(n), b = rnorm(n), c = rnorm(n))
  m <- cbind(m, y = rbinom(n, 1, plogis(m %*% c(0.5, -0.3, 0.2))))
  big_one <- bigmemory::as.big.matrix(m)
  fits <- lapply(1:3, function(t) bigGlm(y ~ a + b + c, data = big_one, family = binomial(), threads = t))
  for (f in fits[-1]) {
    expect_identical(coef(f), coef(fits[[1]]))
    expect_identical(deviance(f), deviance(fits[[1]]))
    expect_identical(vcov(f), vcov(fits[[1]]))
    expect_identical(f$aic, fits[[1]]$aic)
  }
  expect_equal(coef(fits[[1]]), coef(glm(y ~ a + b + c, binomial, as.data.frame(m))), tolerance = 1e-8)
})

test_that("anova of nested fits is anova.glm's", {
  for (case in list(list(family = binomial(), y = "y", test = "Chisq"),
                    list(family = quasipoisson(), y = "over", test = "Chisq"),
                    list(family = quasipoisson(), y = "over", test = "F"))) {
    f1 <- stats::reformulate("a", case$y)
    f2 <- stats::reformulate(c("a", "b", "c"), case$y)
    ag <- anova(glm(f1, case$family, d), glm(f2, case$family, d), test = case$test)
    ab <- anova(bigGlm(f1, data = X, family = case$family, threads = 1),
                bigGlm(f2, data = X, family = case$family, threads = 1), test = case$test)
    expect_equal(as.data.frame(ab), as.data.frame(ag), tolerance = 1e-7, ignore_attr = TRUE)
    expect_equal(names(ab), names(ag))
  }
})

test_that("confint is Wald, tidy and glance are broom's", {
  g <- glm(count ~ a + b, poisson, d, offset = log(exposure))
  b <- bigGlm(count ~ a + b, data = X, family = poisson(), offset = log(d$exposure), threads = 1)
  expect_equal(confint(b), confint.default(g), tolerance = 1e-7)
  skip_if_not_installed("broom")
  tg <- as.data.frame(broom::tidy(g, conf.int = FALSE))
  tb <- as.data.frame(broom::tidy(b))
  expect_equal(tb, tg, tolerance = 1e-7, ignore_attr = TRUE)
  gg <- as.data.frame(broom::glance(g))
  gb <- as.data.frame(broom::glance(b))
  expect_equal(gb[names(gg)], gg, tolerance = 1e-9, ignore_attr = TRUE)
  expect_output(print(b), "Residual Deviance")
  deficient <- bigGlm(y ~ a + ab + b, data = X, family = binomial(), threads = 1)
  expect_warning(predict(deficient, newdata = d[1:3, ]), "rank-deficient")
  expect_output(print(summary(bigGlm(y ~ a + ab + b, data = X, family = binomial(), threads = 1))),
                "1 not defined because of singularities")
})

test_that("bad arguments are refused with messages that name them", {
  expect_error(bigGlm(y ~ nothere, data = X, family = binomial()), "nothere")
  expect_error(bigGlm(gy ~ a, data = X, family = "nofamily"), "nofamily")
  expect_error(bigGlm(z ~ a, data = X, family = poisson()), "negative values not allowed")
  expect_error(bigGlm(count ~ a, data = X, family = binomial()), "y values must be 0 <= y <= 1")
  expect_error(bigGlm(y ~ a, data = X, family = binomial(), weights = 1:3), "'weights'")
  expect_error(bigGlm(y ~ a, data = X, family = binomial(), start = 1), "length of 'start'")
  expect_error(bigGlm(count ~ a, data = X_na, family = poisson(), na.action = na.fail), "missing values")
  expect_error(bigGlm(d, d$y), "big.matrix")
})
