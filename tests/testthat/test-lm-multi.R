# Fits of several responses, cbind(y1, y2) ~ x, against lm's "mlm".

mlmData <- function() {
  d <- mtcars
  d$mpg[3] <- NA        # lm drops the row for every response
  d$qsec[7] <- NA
  d$twice <- 2 * d$wt   # aliased with wt
  d$w <- c(0, rep(1:3, length.out = nrow(d) - 1))  # a zero weight
  d
}

mlmCases <- list(
  list(name = "plain columns, NA in each response", f = cbind(mpg, qsec) ~ wt + hp, args = list()),
  list(name = "three responses, a factor, an interaction", f = cbind(mpg, qsec, disp) ~ wt * am + factor(cyl),
       args = list()),
  list(name = "an expression response, no intercept", f = cbind(mpg, log(qsec)) ~ 0 + wt + hp, args = list()),
  list(name = "an aliased column", f = cbind(mpg, qsec) ~ wt + twice + hp, args = list()),
  list(name = "na.exclude", f = cbind(mpg, qsec) ~ wt, args = list(na.action = "na.exclude")),
  list(name = "a subset", f = cbind(mpg, qsec) ~ wt + hp, args = list(subset = quote(gear > 3)))
)

test_that("coef, vcov, summaries, anova, residuals and predict agree with lm's mlm", {
  d <- mlmData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  new <- d[c(1, 5, 9), ]
  for (case in mlmCases) for (data in list(bm, d)) for (method in c("llt", "ldlt", "qr")) {
    label <- sprintf("%s, %s, %s", case$name, class(data)[1L], method)
    ref <- suppressWarnings(do.call(lm, c(list(case$f, data = d), case$args)))
    fit <- suppressWarnings(do.call(bigLm, c(list(case$f, data = data, method = method), case$args)))
    expect_s3_class(fit, "kestrovaMlm")
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = label)
    expect_equal(residuals(fit), residuals(ref), tolerance = 1e-8, label = label)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-8, label = label)
    expect_equal(nobs(fit), nobs(ref), label = label)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8, label = label)
    expect_equal(predict(fit, new), predict(ref, new), tolerance = 1e-8, label = label)
    s <- summary(fit)
    r <- summary(ref)
    expect_equal(names(s), names(r), label = label)
    for (k in seq_along(r)) {
      expect_equal(coef(s[[k]]), coef(r[[k]]), tolerance = 1e-8, label = label)
      expect_equal(s[[k]]$r.squared, r[[k]]$r.squared, tolerance = 1e-8, label = label)
      expect_equal(s[[k]]$fstatistic, r[[k]]$fstatistic, tolerance = 1e-8, label = label)
    }
    for (test in c("Pillai", "Wilks", "Hotelling-Lawley", "Roy"))
      expect_equal(as.data.frame(anova(fit, test = test)), as.data.frame(anova(ref, test = test)),
                   tolerance = 1e-7, label = paste(label, test))
  }
})

test_that("weights, zeros among them, give each response the weighted fit lm gives it", {
  d <- mlmData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  fit <- bigLm(cbind(mpg, lq = log(qsec)) ~ wt + factor(cyl), data = bm, weights = w)
  ref <- lm(cbind(mpg, lq = log(qsec)) ~ wt + factor(cyl), data = d, weights = w)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(residuals(fit), residuals(ref), tolerance = 1e-10)
  expect_equal(fit$df.residual, ref$df.residual)
  # lm gives no vcov of a weighted mlm; each response's block is that of its own weighted lm.
  V <- vcov(fit)
  for (y in c("mpg", "lq")) {
    one <- lm(stats::reformulate(c("wt", "factor(cyl)"), response = str2lang(c(mpg = "mpg", lq = "log(qsec)")[[y]])),
              data = d, weights = w,
              subset = !is.na(mpg) & !is.na(qsec))
    at <- startsWith(rownames(V), paste0(y, ":"))
    expect_equal(unname(V[at, at]), unname(vcov(one)), tolerance = 1e-10, label = y)
    expect_equal(coef(summary(fit)[[paste("Response", y)]]), coef(summary(one)), tolerance = 1e-10)
  }
})

test_that("what a fit of several responses does not take is refused by name", {
  d <- mlmData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  cases <- list(
    list(quote(bigLm(cbind(mpg, qsec) ~ wt, data = bm, residuals = "file")), "'residuals' .* TRUE or FALSE"),
    list(quote(bigLm(cbind(mpg, wt) ~ wt, data = bm)), "must differ"),
    list(quote(bigLm(cbind(mpg, mpg) ~ wt, data = bm)), "must differ"))
  path <- withr::local_tempdir()
  fb <- bigmemory::as.big.matrix(as.matrix(d), backingfile = "d.bin", backingpath = path,
                                 descriptorfile = "d.desc")
  cases <- c(cases, list(list(quote(bigLm(cbind(mpg, qsec) ~ wt, data = fb, parallel = TRUE)),
                              "parallel = TRUE fits one response, not the 2")))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
  fit <- bigLm(cbind(mpg, qsec) ~ wt, data = bm, residuals = FALSE)
  expect_equal(coef(fit), coef(lm(cbind(mpg, qsec) ~ wt, data = d)), tolerance = 1e-10)
  expect_error(residuals(fit), "residuals = TRUE")
  other <- bigLm(cbind(mpg, disp) ~ wt, data = bm, residuals = FALSE)
  expect_error(anova(fit, other), "same responses")
  expect_error(anova(fit, bigLm(mpg ~ wt, data = bm)), "only with other fits of several responses")
})

test_that("anova() of nested fits of several responses is anova.mlmlist's table", {
  d <- mlmData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  forms <- list(cbind(mpg, qsec) ~ wt + hp + factor(cyl), cbind(mpg, qsec) ~ wt + hp, cbind(mpg, qsec) ~ 1)
  ours <- lapply(forms, function(f) bigLm(f, data = bm, residuals = FALSE))
  refs <- lapply(forms, function(f) lm(f, data = d))
  for (test in c("Pillai", "Wilks", "Hotelling-Lawley", "Roy"))
    for (order in list(1:3, 3:1, c(2, 1))) {
      got <- do.call(anova, c(ours[order], test = test))
      want <- do.call(anova, c(refs[order], test = test))
      expect_equal(as.data.frame(got), as.data.frame(want), tolerance = 1e-7,
                   label = paste(test, paste(order, collapse = "")))
      expect_match(attr(got, "heading")[2L], "Model 1: cbind(mpg, qsec) ~", fixed = TRUE)
    }
})
