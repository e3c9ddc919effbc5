# predict(type = "terms") and residuals(type = "partial") of bigGlm fits, against glm's.

test_that("terms and partial residuals agree with glm's over families, NA rows and weights", {
  d <- mtcars
  d$hp[4] <- NA
  d$w <- rep(1:3, length.out = nrow(d))
  d$twice <- 2 * d$wt
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  new <- d[c(2, 6, 9), ]
  control <- list(epsilon = 1e-12, maxit = 100)
  cases <- list(
    list(f = am ~ wt + hp, family = binomial()),
    list(f = am ~ wt + factor(cyl), family = binomial()),
    list(f = carb ~ wt + log(hp), family = poisson()),
    list(f = carb ~ wt + twice + hp, family = poisson()),       # an aliased column
    list(f = mpg ~ 0 + wt + hp, family = Gamma("log")),          # no intercept: no centring
    list(f = mpg ~ wt * am, family = gaussian()))
  for (case in cases) for (na in c("na.omit", "na.exclude")) for (pw in list(NULL, d$w)) {
    label <- paste(deparse(case$f), case$family$family, na, if (is.null(pw)) "unweighted" else "weighted")
    fit <- suppressWarnings(bigGlm(case$f, data = bm, family = case$family, na.action = na, weights = pw,
                                   control = control))
    ref <- suppressWarnings(glm(case$f, data = d, family = case$family, na.action = na, weights = pw,
                                control = control))
    own <- predict(fit, type = "terms")
    want <- predict(ref, type = "terms")
    expect_equal(unname(own), unname(want), tolerance = 1e-7, label = label)
    expect_equal(attr(own, "constant"), attr(want, "constant"), tolerance = 1e-7, label = label)
    expect_equal(colnames(own), colnames(want), label = label)
    expect_equal(suppressWarnings(predict(fit, new, type = "terms", se.fit = TRUE)),
                 suppressWarnings(predict(ref, new, type = "terms", se.fit = TRUE)), tolerance = 1e-7, label = label)
    expect_equal(unname(residuals(fit, type = "partial")), unname(residuals(ref, type = "partial")),
                 tolerance = 1e-7, label = label)
  }
  fit <- bigGlm(am ~ wt + hp, data = bm, family = binomial())
  ref <- glm(am ~ wt + hp, data = d, family = binomial())
  expect_equal(unname(predict(fit, new, type = "terms", terms = "hp")),
               unname(predict(ref, new, type = "terms", terms = "hp")), tolerance = 1e-7)
})

test_that("predict(type = \"terms\") of a bigGlm refuses what it cannot honour, by name", {
  d <- mtcars
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  fit <- bigGlm(am ~ wt + hp, data = bm, family = binomial())
  expect_error(predict(fit, type = "terms", terms = "disp"), "'terms' must name terms of the model")
  expect_error(predict(fit, terms = "wt"), "type = \"terms\"")
  expect_error(predict(fit, type = "terms", offset = rep(1, 32)), "'offset'")
  withr::local_options(Kestrova.copyLimit = 10)
  expect_error(predict(fit, type = "terms"), "Kestrova.copyLimit")
  expect_error(residuals(fit, type = "partial"), "Kestrova.copyLimit")
})
