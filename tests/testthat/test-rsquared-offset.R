# summary()'s R-squared, adjusted R-squared and F statistic of a fit with an
# offset, against summary(lm()): summary.lm forms the model sum of squares
# from the fitted values, offset included, which a fit that keeps no
# residuals must form from its statistics alone.

offset_fixture <- function(n = 400) {
  set.seed(31)
  d <- data.frame(x = rnorm(n), z = rnorm(n), o = 3 * rnorm(n), w = runif(n, 0.5, 2))
  d$x2 <- 2 * d$x  # aliased with x
  d$y <- 1 + 2 * d$x - d$z + d$o + rnorm(n)
  d
}

# The models, as lm takes them on the data.frame.
offset_models <- list(
  offset = list(formula = y ~ x + z, weights = FALSE),
  `weights and offset` = list(formula = y ~ x + z, weights = TRUE),
  `no intercept` = list(formula = y ~ 0 + x + z, weights = FALSE),
  `no intercept, weighted` = list(formula = y ~ 0 + x, weights = TRUE),
  aliased = list(formula = y ~ x + x2 + z, weights = FALSE),
  `offset() term too` = list(formula = y ~ x + offset(z), weights = TRUE)
)

expect_r2_of <- function(fit, ref, label) {
  s <- summary(fit)
  expect_equal(s$r.squared, ref$r.squared, tolerance = 1e-10, label = paste(label, "r.squared"))
  expect_equal(s$adj.r.squared, ref$adj.r.squared, tolerance = 1e-10, label = paste(label, "adj.r.squared"))
  expect_equal(s$fstatistic, ref$fstatistic, tolerance = 1e-10, label = paste(label, "fstatistic"))
}

fit_ways <- function(formula, data, weighted, parallel = FALSE) {
  quiet <- function(e) suppressWarnings(e)  # the aliased model warns with llt
  w <- if (weighted) quote(w)
  one <- function(...) quiet(eval(bquote(bigLm(.(formula), data = data, offset = o, weights = .(w), threads = 2, ...))))
  part <- function(rows) quiet(eval(bquote(bigLmPart(.(formula), data = data, rows = rows, offset = o,
                                                    weights = .(w), threads = 2))))
  ways <- list(
    `residuals kept` = one(),
    `residuals = FALSE` = one(residuals = FALSE),
    `qr, residuals = FALSE` = one(residuals = FALSE, method = "qr"),
    `merged parts` = quiet(bigLm(c(part(1:150), part(151:260), part(261:400)))))
  if (parallel) {
    ways$`parallel = TRUE` <- one(parallel = TRUE, chunks = 3)
    ways$`parallel = TRUE, residuals = FALSE` <- one(parallel = TRUE, chunks = 3, residuals = FALSE)
  }
  ways
}

test_that("R-squared and F of a fit with an offset are summary.lm's, whether or not the fit keeps residuals", {
  d <- offset_fixture()
  X <- bigmemory::as.big.matrix(as.matrix(d))
  parallel <- requireNamespace("future", quietly = TRUE)
  if (parallel) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  for (model in names(offset_models)) {
    m <- offset_models[[model]]
    ref <- summary(eval(bquote(lm(.(m$formula), data = d, offset = o, weights = .(if (m$weights) quote(w))))))
    for (road in c("default", "chunks")) {
      withr::local_options(kestrova.road = if (road == "chunks") "chunks")
      ways <- fit_ways(m$formula, X, m$weights, parallel = parallel && road == "default")
      for (way in names(ways)) expect_r2_of(ways[[way]], ref, paste(model, road, way, sep = " / "))
    }
    # A data.frame goes through the same roads.
    expect_r2_of(fit_ways(m$formula, d, m$weights)$`residuals = FALSE`, ref, paste(model, "data.frame"))
  }
})

test_that("an offset given as the caller's vector, and by the matrix interface, gives summary.lm's R-squared", {
  d <- offset_fixture()
  X <- bigmemory::as.big.matrix(as.matrix(d))
  ov <- d$o
  ref <- summary(lm(y ~ x + z, data = d, offset = ov, weights = w))
  for (residuals in c(TRUE, FALSE))
    expect_r2_of(bigLm(y ~ x + z, data = X, offset = ov, weights = w, residuals = residuals, threads = 2),
                 ref, paste("caller's vector, residuals =", residuals))
  M <- bigmemory::as.big.matrix(cbind(`(Intercept)` = 1, x = d$x, z = d$z))
  for (residuals in c(TRUE, FALSE))
    expect_r2_of(bigLm(M, d$y, offset = d$o, weights = d$w, residuals = residuals, threads = 2),
                 ref, paste("matrix interface, residuals =", residuals))
  ref0 <- summary(lm(y ~ 0 + x + z, data = d, offset = ov))
  M0 <- bigmemory::as.big.matrix(cbind(x = d$x, z = d$z))
  expect_r2_of(bigLm(M0, d$y, offset = d$o, residuals = FALSE, threads = 2), ref0, "matrix interface, no intercept")
})

test_that("rows left out for NA in the response or the offset leave the R-squared of the rows fitted", {
  d <- offset_fixture()
  d$y[c(3, 40)] <- NA
  d$o[c(7, 41)] <- NA
  X <- bigmemory::as.big.matrix(as.matrix(d))
  ref <- summary(lm(y ~ x + z, data = d, offset = o, weights = w))
  for (road in c("default", "chunks")) {
    withr::local_options(kestrova.road = if (road == "chunks") "chunks")
    for (way in c("residuals = FALSE", "merged parts"))
      expect_r2_of(fit_ways(y ~ x + z, X, TRUE)[[way]], ref, paste(road, way))
  }
})

test_that("a fit from a CSV file with an offset gives summary.lm's R-squared", {
  d <- offset_fixture()
  d$g <- rep(c("a", "b", "c", "d"), length.out = nrow(d))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  expect_r2_of(bigLm(y ~ x + z, data = csv, offset = o, weights = w, threads = 2),
               summary(lm(y ~ x + z, data = d, offset = o, weights = w)), "numeric columns")
  expect_r2_of(bigLm(y ~ x + g, data = csv, offset = o, threads = 2),
               summary(lm(y ~ x + g, data = d, offset = o)), "a text column")
})

test_that("update() with new rows keeps summary.lm's R-squared of a fit with an offset", {
  d <- offset_fixture()
  first <- 1:200
  ref <- summary(lm(y ~ x + z, data = d, offset = o))
  X1 <- bigmemory::as.big.matrix(as.matrix(d[first, ]))
  X2 <- bigmemory::as.big.matrix(as.matrix(d[-first, ]))
  expect_r2_of(update(bigLm(y ~ x + z, data = X1, offset = o, residuals = FALSE, threads = 2), X2),
               ref, "formula")
  M <- function(rows) bigmemory::as.big.matrix(cbind(1, d$x[rows], d$z[rows]))
  fit <- bigLm(M(first), d$y[first], offset = d$o[first], residuals = FALSE, threads = 2)
  expect_r2_of(update(fit, M(-first), y = d$y[-first], offset = d$o[-first]), ref, "matrix interface")
  # A fit that kept its fitted values formed no statistics of its offset:
  # with new rows it cannot say, and says NA rather than a wrong number.
  kept <- update(bigLm(y ~ x + z, data = X1, offset = o, threads = 2), X2)
  expect_equal(coef(kept), coef(lm(y ~ x + z, data = d, offset = o)), tolerance = 1e-10)
  expect_true(is.na(summary(kept)$r.squared))
})

test_that("the offset's statistics read in the fit's own pass give summary.lm's R-squared on every road", {
  d <- offset_fixture()
  set.seed(32)
  d$g <- sample(1:6, nrow(d), TRUE)
  d$h <- sample(1:3, nrow(d), TRUE)
  d$o[c(7, 40)] <- NA
  d$y[90] <- NA
  X <- bigmemory::as.big.matrix(as.matrix(d))
  keep <- d$x < 1.5
  ov <- d$o
  cases <- list(
    `factor blocks` = list(formula = y ~ x + factor(g) + factor(h), road = "terms"),
    `factor and a function of a column` = list(formula = y ~ factor(g) + log(abs(z)) + x, road = "terms"),
    `factor interaction` = list(formula = y ~ x * factor(h) + factor(g), road = "terms"),
    `plain columns, offset a column` = list(formula = y ~ x + z, road = "terms"),
    `plain columns, offset a vector` = list(formula = y ~ x + z, road = "engine", offset = quote(ov))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    off <- cs$offset %||% quote(o)
    for (weighted in c(FALSE, TRUE)) {
      w <- if (weighted) quote(w)
      ref <- summary(eval(bquote(lm(.(cs$formula), data = d, offset = .(off), weights = .(w), subset = keep))))
      fit <- function(threads) eval(bquote(bigLm(.(cs$formula), data = X, offset = .(off), weights = .(w),
                                                 subset = keep, residuals = FALSE, threads = threads)))
      one <- fit(1)
      expect_identical(one$road, cs$road, label = name)
      expect_r2_of(one, ref, paste(name, if (weighted) "weighted"))
      expect_equal(coef(one), coef(ref)[, 1], tolerance = 1e-10)
      # The same pass on two threads gives the same bits.
      expect_identical(summary(fit(2))$r.squared, summary(one)$r.squared)
      expect_identical(one$statistics, fit(2)$statistics)
    }
  }
})
