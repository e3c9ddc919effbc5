# A fit of several responses with an offset, against lm's "mlm": the offset
# is subtracted from every response, so the coefficients are those of
# cbind(y1 - o, y2 - o), the fitted values include the offset, and the
# residuals, summaries, covariance, anova and predictions follow.

mlm_offset_fixture <- function(n = 90) {
  set.seed(61)
  d <- data.frame(x = rnorm(n), z = rnorm(n), o = 2 * rnorm(n), w = runif(n, 0.5, 2),
                  g = rep(c("a", "b", "c"), length.out = n))
  d$y1 <- 1 + d$x + d$o + rnorm(n)
  d$y2 <- -d$x + 0.5 * d$z + d$o + rnorm(n)
  d$y3 <- d$z + rnorm(n)
  d
}

# lm gives no vcov or anova of a weighted mlm: each response's summary is
# still summary.lm's.
expect_mlm_like <- function(fit, ref, label, residuals = TRUE) {
  weighted <- !is.null(ref$weights)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = paste(label, "coef"))
  if (!weighted)
    expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-10, label = paste(label, "vcov"))
  s <- summary(fit)
  r <- summary(ref)
  for (k in names(r)) {
    expect_equal(coef(s[[k]]), coef(r[[k]]), tolerance = 1e-10, label = paste(label, k))
    expect_equal(s[[k]]$r.squared, r[[k]]$r.squared, tolerance = 1e-10, label = paste(label, k, "r.squared"))
    expect_equal(s[[k]]$fstatistic, r[[k]]$fstatistic, tolerance = 1e-10, label = paste(label, k, "F"))
  }
  if (!weighted)
    expect_equal(anova(fit)$Pillai, anova(ref)$Pillai, tolerance = 1e-10, label = paste(label, "anova"))
  if (residuals) {
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-10, label = paste(label, "fitted"))
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-10, label = paste(label, "residuals"))
  }
}

test_that("bigLm of several responses takes an offset as lm does", {
  d <- mlm_offset_fixture()
  X <- bigmemory::as.big.matrix(as.matrix(d[setdiff(names(d), "g")]))
  ov <- d$o
  cases <- list(
    list(label = "offset = o", fit = quote(bigLm(cbind(y1, y2) ~ x + z, data = X, offset = o, threads = 2)),
         ref = quote(lm(cbind(y1, y2) ~ x + z, data = d, offset = o))),
    list(label = "caller's vector", fit = quote(bigLm(cbind(y1, y2) ~ x + z, data = X, offset = ov, threads = 2)),
         ref = quote(lm(cbind(y1, y2) ~ x + z, data = d, offset = ov))),
    list(label = "qr", fit = quote(bigLm(cbind(y1, y2) ~ x + z, data = X, offset = o, method = "qr", threads = 2)),
         ref = quote(lm(cbind(y1, y2) ~ x + z, data = d, offset = o))),
    list(label = "offset() term, weights, three responses",
         fit = quote(bigLm(cbind(y1, y2, y3) ~ x + offset(z), data = X, weights = w, threads = 2)),
         ref = quote(lm(cbind(y1, y2, y3) ~ x + offset(z), data = d, weights = w))),
    list(label = "both, no intercept",
         fit = quote(bigLm(cbind(y1, y2) ~ 0 + x + offset(z), data = X, offset = o, threads = 2)),
         ref = quote(lm(cbind(y1, y2) ~ 0 + x + offset(z), data = d, offset = o))),
    list(label = "data.frame with a factor",
         fit = quote(bigLm(cbind(y1, y2) ~ x + g, data = d, offset = o, threads = 2)),
         ref = quote(lm(cbind(y1, y2) ~ x + g, data = d, offset = o))))
  for (case in cases) {
    ref <- eval(case$ref)
    expect_mlm_like(eval(case$fit), ref, case$label)
    # Without residuals the statistics alone give the same.
    lean <- eval(as.call(c(as.list(case$fit), residuals = FALSE)))
    expect_mlm_like(lean, ref, paste(case$label, "residuals = FALSE"), residuals = FALSE)
  }
  # Predictions read the offset of the new rows, as predict.mlm does.
  nd <- d[1:6, ]
  nd$o <- nd$o + 1
  nd$z <- nd$z - 2
  expect_equal(predict(bigLm(cbind(y1, y2) ~ x + z, data = X, offset = o, threads = 2), nd),
               predict(lm(cbind(y1, y2) ~ x + z, data = d, offset = o), nd), tolerance = 1e-10)
  expect_equal(predict(bigLm(cbind(y1, y2) ~ x + offset(z), data = X, threads = 2), nd),
               predict(lm(cbind(y1, y2) ~ x + offset(z), data = d), nd), tolerance = 1e-10)
  # With both, predict.mlm adds the offset() terms alone where predict.lm
  # adds both, as the fitted values do: each response's lm is the oracle.
  both <- predict(bigLm(cbind(y1, y2) ~ x + offset(z), data = X, offset = o, threads = 2), nd)
  each <- cbind(y1 = predict(lm(y1 ~ x + offset(z), data = d, offset = o), nd),
                y2 = predict(lm(y2 ~ x + offset(z), data = d, offset = o), nd))
  expect_equal(both, each, tolerance = 1e-10)
})

test_that("rows left out for NA in a response or the offset leave every response, as lm leaves them", {
  d <- mlm_offset_fixture()
  d$y2[4] <- NA
  d$o[9] <- NA
  X <- bigmemory::as.big.matrix(as.matrix(d[setdiff(names(d), "g")]))
  ref <- lm(cbind(y1, y2) ~ x + z, data = d, offset = o)
  fit <- bigLm(cbind(y1, y2) ~ x + z, data = X, offset = o, threads = 2)
  expect_mlm_like(fit, ref, "NA")
  expect_identical(nobs(fit), nobs(ref))
})
