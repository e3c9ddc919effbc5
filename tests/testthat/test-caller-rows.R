# Weights and subsets the caller gives as vectors keep a fit with a factor
# on the terms road, beside expressions of the data's columns. Each against
# lm and glm on the same rows.

caller_fixture <- function(n = 1500, seed = 21) {
  set.seed(seed)
  m <- cbind(x1 = rnorm(n), x2 = runif(n, 0.5, 2), g = sample.int(12, n, TRUE), h = sample.int(3, n, TRUE))
  cbind(m, y = m[, "x1"] + m[, "g"] / 4 + rnorm(n), b = rbinom(n, 1, plogis(m[, "x1"] - m[, "h"] / 3)))
}

test_that("caller vectors of weights and subset fit with a factor on the terms road, as lm fits them", {
  m <- caller_fixture()
  n <- nrow(m)
  df <- as.data.frame(m)
  vw <- runif(n, 0, 2)
  vw[c(4, 40)] <- c(NA, 0)
  vs <- m[, "x2"] > 0.8
  half <- n %/% 2
  forms <- list(
    one = function() bigmemory::as.big.matrix(m),
    two = function() list(bigmemory::as.big.matrix(m[seq_len(half), ]),
                          bigmemory::as.big.matrix(m[-seq_len(half), ])))
  cases <- list(
    "weights vector" = list(w = quote(vw), s = NULL),
    "subset vector" = list(w = NULL, s = quote(vs)),
    "both vectors" = list(w = quote(vw), s = quote(vs)),
    "weights vector, subset expression" = list(w = quote(vw), s = quote(x1 < 1)),
    "weights expression, subset vector" = list(w = quote(x2 * 2), s = quote(vs)))
  for (form in names(forms)) for (name in names(cases)) {
    case <- cases[[name]]
    label <- paste(form, name)
    fit <- eval(bquote(bigLm(y ~ x1 + factor(g), data = forms[[form]](), weights = .(case$w),
                             subset = .(case$s), na.action = na.exclude, threads = 2)))
    ref <- eval(bquote(lm(y ~ x1 + factor(g), data = df, weights = .(case$w), subset = .(case$s),
                          na.action = na.exclude)))
    expect_identical(fit$road, "terms", label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
    expect_identical(fit$df.residual, ref$df.residual, label = label)
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-9, label = label)
    expect_equal(unname(weights(fit)), unname(weights(ref)), label = label)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-9, label = label)
  }
  # A vector of the wrong length is refused by name, on this road as on the others.
  x <- bigmemory::as.big.matrix(m)
  short <- vw[-1]
  expect_error(bigLm(y ~ x1 + factor(g), data = x, weights = short), "'weights'")
  neg <- replace(vw, 3, -1)
  expect_error(bigLm(y ~ x1 + factor(g), data = x, weights = neg), "'weights' must not be negative")
})

test_that("bigGlm fits with a factor and caller vectors on the terms road, as glm does", {
  m <- caller_fixture()
  df <- as.data.frame(m)
  x <- bigmemory::as.big.matrix(m)
  vw <- rpois(nrow(m), 2)
  vs <- m[, "x2"] > 0.8
  fit <- bigGlm(b ~ x1 + factor(g), data = x, family = binomial(), weights = vw, subset = vs, threads = 2)
  ref <- glm(b ~ x1 + factor(g), data = df, family = binomial(), weights = vw, subset = vs)
  expect_identical(fit$road, "terms")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_equal(fit$df.residual, ref$df.residual)
})
