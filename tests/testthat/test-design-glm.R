# The terms road of bigGlm (factors, interactions and transforms evaluated
# by the native IRLS pass) against glm, and what reads a terms fit's rows
# again (model.matrix, predict, augment) against lm.

glm_terms_fixture <- function(n = 2000, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, 1, 3), g = sample(1:9, n, TRUE),
                  f = sample(1:3, n, TRUE), o = rnorm(n, 0, 0.1), w = runif(n, 0.5, 2))
  d$w[sample(n, 20)] <- 0
  eta <- 0.2 + 0.5 * d$x1 - 0.05 * d$g + 0.3 * (d$f == 2) + d$o
  d$b <- rbinom(n, 1, plogis(eta))
  d$cnt <- rpois(n, exp(eta))
  d$pos <- rgamma(n, shape = 4, rate = 4 / exp(0.1 * eta))
  d$y <- eta + rnorm(n)
  d
}

test_that("bigGlm fits factor terms natively as glm fits them, and as the chunks road does", {
  d <- glm_terms_fixture()
  x <- bigmemory::as.big.matrix(as.matrix(d))
  cases <- list(
    list(f = b ~ x1 + factor(g) + log(x2), family = binomial()),
    list(f = b ~ x1 * factor(f), family = binomial(link = "probit"), subset = quote(x2 > 1.4)),
    list(f = cnt ~ factor(f):factor(g) + offset(o), family = poisson(), weights = quote(w)),
    list(f = cnt ~ x1 + factor(g) + I(x2^2) + offset(o), family = poisson(), weights = quote(w * 2),
         subset = quote(f != 3 & x1 > -2)),
    list(f = pos ~ factor(f) + sqrt(x2), family = Gamma(link = "log")),
    list(f = y ~ poly(x1, 2, raw = TRUE) + factor(g), family = gaussian()))
  for (case in cases) {
    label <- deparse(case$f)
    ref <- eval(bquote(glm(.(case$f), family = .(case$family), data = d, weights = .(case$weights),
                           subset = .(case$subset))))
    call <- bquote(bigGlm(.(case$f), data = x, family = .(case$family), weights = .(case$weights),
                          subset = .(case$subset), threads = 2))
    fit <- eval(call)
    expect_identical(fit$road, "terms", label = label)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, label = label)
    expect_identical(names(coef(fit)), names(coef(ref)), label = label)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = label)
    expect_equal(fit$null.deviance, ref$null.deviance, tolerance = 1e-9, label = label)
    expect_equal(fit$df.residual, ref$df.residual, label = label)
    expect_equal(AIC(fit), AIC(ref), tolerance = 1e-10, label = label)
    expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-7, label = label)
    chunks <- withr::with_options(list(kestrova.road = "chunks"), eval(call))
    expect_identical(chunks$road, "chunks", label = label)
    expect_equal(coef(fit), coef(chunks), tolerance = 1e-10, label = label)
    expect_equal(deviance(fit), deviance(chunks), tolerance = 1e-10, label = label)
  }
})

test_that("a native terms glm is bit-identical on 1 and 2 threads, and leaves NA rows as glm does", {
  d <- glm_terms_fixture()
  d$x2[c(3, 50)] <- NA
  d$g[c(7, 60)] <- NA
  x <- bigmemory::as.big.matrix(as.matrix(d))
  one <- bigGlm(b ~ x1 * factor(f) + factor(g), data = x, family = binomial(), threads = 1)
  two <- bigGlm(b ~ x1 * factor(f) + factor(g), data = x, family = binomial(), threads = 2)
  expect_identical(one$road, "terms")
  expect_identical(coef(one), coef(two))
  expect_identical(deviance(one), deviance(two))
  ref <- glm(b ~ x1 * factor(f) + factor(g) + log(x2), data = d, family = binomial(),
             na.action = na.exclude)
  ex <- bigGlm(b ~ x1 * factor(f) + factor(g) + log(x2), data = x, family = binomial(),
               na.action = na.exclude, threads = 2)
  expect_equal(unname(coef(ex)), unname(coef(ref)), tolerance = 1e-9)
  expect_equal(unname(fitted(ex)), unname(fitted(ref)), tolerance = 1e-9)
  expect_true(all(is.na(fitted(ex)[c(3, 7, 50, 60)])))
  expect_error(bigGlm(b ~ factor(g), data = x, family = binomial(), na.action = na.fail),
               "missing values in object")
})

test_that("predict of a glm with offset() terms adds them for new rows", {
  d <- glm_terms_fixture()
  x <- bigmemory::as.big.matrix(as.matrix(d))
  new <- d[1:40, ]
  new$o <- seq(-1, 1, length.out = 40)
  for (f in list(cnt ~ x1 + offset(o), cnt ~ x1 + factor(f) + offset(o), cnt ~ x1 + offset(o / 2 + 1))) {
    ref <- glm(f, family = poisson(), data = d)
    fit <- bigGlm(f, data = x, family = poisson(), threads = 2)
    for (type in c("link", "response")) {
      expect_equal(unname(predict(fit, new, type = type)), unname(predict(ref, new, type = type)),
                   tolerance = 1e-9, label = paste(deparse(f), type, "data.frame"))
      expect_equal(unname(predict(fit, bigmemory::as.big.matrix(as.matrix(new)), type = type)),
                   unname(predict(ref, new, type = type)), tolerance = 1e-9,
                   label = paste(deparse(f), type, "big.matrix"))
    }
  }
})

test_that("model.matrix, predict with standard errors and augment of a terms fit are lm's", {
  d <- glm_terms_fixture()
  d$x1[5] <- NA
  x <- bigmemory::as.big.matrix(as.matrix(d))
  cases <- list(
    list(f = y ~ x1 + factor(g), weights = quote(w), subset = quote(x2 > 1.5)),
    list(f = y ~ x1 * factor(f) + log(x2) + offset(o), weights = quote(w * 2), subset = NULL),
    list(f = y ~ factor(f) + factor(f):x1, weights = NULL, subset = quote(g != 4 | x1 > 0)))
  for (case in cases) {
    label <- deparse(case$f)
    ref <- eval(bquote(lm(.(case$f), data = d, weights = .(case$weights), subset = .(case$subset))))
    fit <- eval(bquote(bigLm(.(case$f), data = x, weights = .(case$weights), subset = .(case$subset),
                             threads = 2)))
    expect_identical(fit$road, "terms", label = label)
    mm <- model.matrix(fit)
    expect_equal(unname(mm), unname(model.matrix(ref)), label = label)
    expect_identical(rownames(mm), rownames(model.matrix(ref)), label = label)
    p <- predict(fit, se.fit = TRUE, interval = "confidence")
    pr <- predict(ref, se.fit = TRUE, interval = "confidence")
    expect_equal(unname(p$fit), unname(pr$fit), tolerance = 1e-9, label = label)
    expect_equal(unname(p$se.fit), unname(pr$se.fit), tolerance = 1e-9, label = label)
    if (requireNamespace("broom", quietly = TRUE)) {
      a <- broom::augment(fit)
      ar <- broom::augment(ref)
      for (col in c(".fitted", ".resid", ".hat", ".cooksd"))
        expect_equal(a[[col]], ar[[col]], tolerance = 1e-8, label = paste(label, col))
    }
  }
})

test_that("on the terms road, weights that are all zero get the zero-weight error", {
  d <- glm_terms_fixture(n = 50)
  d$w0 <- 0
  x <- bigmemory::as.big.matrix(as.matrix(d))
  for (f in list(y ~ x1, y ~ factor(f), y ~ log(x2)))
    expect_error(bigLm(f, data = x, weights = w0), "every weight is zero", label = deparse(f))
  expect_error(bigLm(y ~ factor(f), data = x, weights = w0, subset = x1 > 100), "^0 \\(non-NA\\) cases")
})

test_that("weights = D$w is the caller's vector even when data has a column named w", {
  d <- glm_terms_fixture(n = 400)
  D <- data.frame(w = runif(400, 0.2, 3))
  x <- bigmemory::as.big.matrix(as.matrix(d))  # its column w is not D$w
  ref <- lm(y ~ x1, data = d, weights = D$w)
  expect_equal(coef(bigLm(y ~ x1, data = x, weights = D$w, threads = 2)), coef(ref), tolerance = 1e-10)
  expect_equal(coef(bigLm(y ~ x1 + factor(f), data = x, weights = D$w, threads = 2)),
               coef(lm(y ~ x1 + factor(f), data = d, weights = D$w)), tolerance = 1e-10)
  skip_if_not_installed("future")
  future::plan("sequential")
  par <- bigLm(y ~ x1, data = x, weights = D$w, parallel = TRUE, chunks = 3)
  expect_equal(coef(par), coef(ref), tolerance = 1e-10)
  part <- bigLmPart(y ~ x1, data = x, weights = D$w)
  expect_equal(coef(bigLm(part)), coef(ref), tolerance = 1e-10)
})

test_that("a terms fit takes lm's tol for its rank", {
  set.seed(4)
  n <- 300
  d <- data.frame(x1 = rnorm(n), g = sample(1:4, n, TRUE))
  d$x2 <- d$x1 + rnorm(n, sd = 1e-6)
  d$y <- d$x1 + d$g + rnorm(n)
  x <- bigmemory::as.big.matrix(as.matrix(d))
  for (tol in c(1e-7, 1e-3)) {
    ref <- lm(y ~ x1 + x2 + factor(g), data = d, tol = tol)
    fit <- suppressWarnings(bigLm(y ~ x1 + x2 + factor(g), data = x, tol = tol, threads = 2))
    expect_identical(fit$road, "terms")
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = paste("tol", tol))
    # x1 and x2 kept apart are ill-conditioned: normal equations and QR agree loosely.
    expect_equal(coef(fit), coef(ref), tolerance = 1e-2, label = paste("tol", tol))
  }
})
