# bigGlm on formulas with terms that are not plain columns, and na.exclude,
# against glm on the same data.

formula_data <- function(n = 700) {
  set.seed(8031)
  d <- data.frame(a = rnorm(n), b = runif(n, 0.5, 3), g = sample(1:4, n, replace = TRUE),
                  h = sample(c(2, 5, 9), n, replace = TRUE), e = runif(n, 0.5, 2))
  d$y <- rbinom(n, 1, plogis(0.2 + d$a - 0.3 * d$g + 0.1 * d$h * d$a))
  d$count <- rpois(n, d$e * exp(0.1 + 0.3 * d$a + 0.2 * (d$g == 3) - 0.2 * log(d$b)))
  d$trials <- sample(1:5, n, replace = TRUE)
  d$prop <- rbinom(n, d$trials, plogis(-0.3 + 0.4 * (d$g > 2))) / d$trials
  d
}

fd <- formula_data()
FX <- bigmemory::as.big.matrix(as.matrix(fd))
fd_na <- fd
fd_na$g[c(4, 90, 650)] <- NA
fd_na$a[c(10, 11)] <- NA
FX_na <- bigmemory::as.big.matrix(as.matrix(fd_na))

formula_cases <- list(
  "binomial, factor" = list(f = y ~ factor(g) + a, family = binomial()),
  "binomial, interaction with a factor" = list(f = y ~ a * factor(h), family = binomial()),
  "binomial, proportions, weights, factor" = list(f = prop ~ factor(g), family = binomial(),
                                                  weights = fd$trials),
  "poisson, log() and offset term" = list(f = count ~ log(b) + factor(g) + offset(log(e)),
                                          family = poisson()),
  "poisson, raw poly and I()" = list(f = count ~ poly(a, 2, raw = TRUE) + I(b^2), family = poisson(),
                                     offset = log(fd$e)),
  "poisson, factor:numeric, no intercept" = list(f = count ~ factor(g):a + log(b) - 1,
                                                 family = poisson()),
  "quasipoisson, subset" = list(f = count ~ factor(h) + a, family = quasipoisson(),
                                subset = fd$b > 1),
  "binomial, NA in a factor column" = list(f = y ~ factor(g) + a, family = binomial(), data = "na"),
  "binomial, method qr" = list(f = y ~ factor(g) * a, family = binomial(), method = "qr"),
  "poisson, aliased interaction" = list(f = count ~ factor(g) + factor(g):I(g > 2), family = poisson())
)

fit_formula_both <- function(case, threads = 2) {
  na <- identical(case$data, "na")
  args <- case[intersect(names(case), c("weights", "offset", "subset", "na.action"))]
  g <- do.call(glm, c(list(case$f, family = case$family, data = if (na) fd_na else fd), args))
  b <- do.call(bigGlm, c(list(case$f, data = if (na) FX_na else FX, family = case$family,
                              threads = threads),
                         args, case[intersect(names(case), "method")]))
  list(glm = g, big = b)
}

test_that("formulas with factors, interactions and transforms give glm's fit", {
  for (name in names(formula_cases)) {
    fits <- fit_formula_both(formula_cases[[name]])
    g <- fits$glm
    b <- fits$big
    sg <- summary(g)
    sb <- summary(b)
    # Terms within the engine's grammar, with per-row rules of the data's
    # own columns or weights and subset as vectors of the caller's, take the
    # native terms pass; an offset vector, qr and a logical term take
    # model.matrix on chunks.
    road <- if (name %in% c("poisson, raw poly and I()", "binomial, method qr",
                            "poisson, aliased interaction")) "chunks" else "terms"
    expect_identical(b$road, road, label = name)
    expect_identical(b$native, road == "terms", label = name)
    expect_identical(names(coef(b)), names(coef(g)), label = name)
    expect_equal(coef(b), coef(g), tolerance = 1e-8, label = name)
    expect_equal(sb$coefficients, sg$coefficients, tolerance = 1e-7, label = name)
    expect_equal(sb$dispersion, sg$dispersion, tolerance = 1e-8, label = name)
    expect_equal(deviance(b), deviance(g), tolerance = 1e-10, label = name)
    expect_equal(b$null.deviance, g$null.deviance, tolerance = 1e-8, label = name)
    if (b$family$family != "quasipoisson") expect_equal(AIC(b), AIC(g), tolerance = 1e-9, label = name)
    expect_equal(c(b$df.residual, b$df.null, b$rank, nobs(b), b$iter),
                 c(g$df.residual, g$df.null, g$rank, nobs(g), g$iter), label = name)
    expect_equal(vcov(b), vcov(g), tolerance = 1e-7, label = name)
    expect_equal(b$xlevels, g$xlevels, label = name)
    expect_equal(b$contrasts, g$contrasts, label = name)
    expect_equal(unname(predict(b, type = "response")), unname(predict(g, type = "response")),
                 tolerance = 1e-8, label = name)
    expect_identical(names(predict(b)), names(predict(g)), label = name)
    for (type in c("deviance", "pearson", "working", "response"))
      expect_equal(residuals(b, type), residuals(g, type), tolerance = 1e-7,
                   label = paste(name, type))
  }
})

test_that("predict on new rows with factor terms is glm's, from a data.frame or a big.matrix", {
  # New rows that hold only some of the levels, in another order.
  nd <- fd[c(5, 1, 17, 3, 40, 41), ]
  nd$g <- c(3, 3, 1, 4, 1, 3)
  for (name in c("binomial, factor", "binomial, interaction with a factor",
                 "poisson, log() and offset term", "poisson, aliased interaction")) {
    fits <- fit_formula_both(formula_cases[[name]])
    for (type in c("link", "response")) {
      pg <- suppressWarnings(predict(fits$glm, newdata = nd, type = type, se.fit = TRUE))
      pb <- suppressWarnings(predict(fits$big, newdata = nd, type = type, se.fit = TRUE))
      expect_equal(pb, pg, tolerance = 1e-8, label = paste(name, type))
      pm <- suppressWarnings(predict(fits$big, newdata = bigmemory::as.big.matrix(as.matrix(nd)),
                                     type = type, se.fit = TRUE))
      expect_equal(unname(pm$fit), unname(pb$fit), tolerance = 1e-12, label = paste(name, type))
      expect_equal(unname(pm$se.fit), unname(pb$se.fit), tolerance = 1e-12, label = paste(name, type))
    }
  }
  b <- fit_formula_both(formula_cases[["binomial, factor"]])$big
  unseen <- fd[1:2, ]
  unseen$g <- c(1, 7)
  expect_error(predict(b, newdata = unseen), "new level")
})

test_that("na.exclude pads residuals, fitted values and predictions with NA as glm does", {
  cases <- list(
    "plain columns, native pass" = list(f = y ~ a + b, family = binomial()),
    "factor term" = list(f = y ~ factor(g) + a, family = binomial()),
    "factor term, subset" = list(f = count ~ factor(g) + a, family = poisson(),
                                 subset = fd$b > 1.2))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- case[intersect(names(case), "subset")]
    g <- do.call(glm, c(list(case$f, family = case$family, data = fd_na, na.action = na.exclude), args))
    b <- do.call(bigGlm, c(list(case$f, data = FX_na, family = case$family, na.action = na.exclude,
                                threads = 2), args))
    expect_s3_class(b$na.action, "exclude")
    expect_equal(unclass(b$na.action), unclass(g$na.action), ignore_attr = TRUE, label = name)
    expect_identical(names(b$na.action), names(g$na.action), label = name)
    expect_equal(coef(b), coef(g), tolerance = 1e-8, label = name)
    for (type in c("deviance", "pearson", "working", "response"))
      expect_equal(residuals(b, type), residuals(g, type), tolerance = 1e-7, label = paste(name, type))
    expect_equal(fitted(b), fitted(g), tolerance = 1e-8, label = name)
    pg <- predict(g, se.fit = TRUE)
    pb <- predict(b, se.fit = TRUE)
    expect_equal(pb$fit, pg$fit, tolerance = 1e-8, label = name)
    expect_equal(pb$se.fit, pg$se.fit, tolerance = 1e-7, label = name)
    # na.omit leaves the rows out instead.
    o <- do.call(bigGlm, c(list(case$f, data = FX_na, family = case$family, na.action = na.omit,
                                threads = 2), args))
    expect_s3_class(o$na.action, "omit")
    expect_length(residuals(o), nobs(o))
    expect_false(anyNA(fitted(o)))
  }
})

test_that("a fit over several chunks finds the levels of later chunks and keeps their order", {
  set.seed(77)
  n <- 9500
  big <- data.frame(a = rnorm(n), g = c(sample(1:3, 5000, TRUE), sample(1:5, n - 5000, TRUE)))
  big$count <- rpois(n, exp(0.2 + 0.1 * big$g + 0.3 * big$a))
  big$a[c(2, 4500, 9000)] <- NA
  g <- glm(count ~ factor(g) * a, poisson, big, na.action = na.exclude)
  b <- bigGlm(count ~ factor(g) * a, data = bigmemory::as.big.matrix(as.matrix(big)),
              family = poisson(), na.action = na.exclude, threads = 2)
  expect_equal(b$xlevels, g$xlevels)
  expect_equal(coef(b), coef(g), tolerance = 1e-8)
  expect_equal(c(deviance(b), b$null.deviance, AIC(b)), c(deviance(g), g$null.deviance, AIC(g)),
               tolerance = 1e-10)
  expect_equal(residuals(b, "deviance"), residuals(g, "deviance"), tolerance = 1e-7)
})

test_that("factor levels given in 'levels' spare the pass and give the same fit", {
  b1 <- bigGlm(y ~ factor(g) + a, data = FX, family = binomial(), threads = 1)
  b2 <- bigGlm(y ~ factor(g) + a, data = FX, family = binomial(), threads = 1,
               levels = list(g = 1:4))
  expect_identical(coef(b2), coef(b1))
  expect_error(bigGlm(y ~ factor(g), data = FX, family = binomial(), levels = 1:4), "'levels'")
})

test_that("terms whose basis needs all of the data, and matrix responses, are refused", {
  expect_error(bigGlm(count ~ poly(a, 2), data = FX, family = poisson()),
               "basis computed from all of the data")
  expect_error(bigGlm(y ~ log(nothere), data = FX, family = binomial()), "nothere")
  expect_error(bigGlm(cbind(y, 1 - y) ~ factor(g), data = FX, family = binomial()),
               "needs a numeric response")
})
