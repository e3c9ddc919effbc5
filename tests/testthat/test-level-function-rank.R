# A numeric column that is exactly a function of a factor's level (z set
# per level of g) is collinear with the factor's dummies. On the terms road
# the rank, the aliased coefficient and the covariance of the kept ones are
# lm's: z is aliased when it comes after the factor, the last dummy it
# involves when it comes before. The data are drawn so that lm's answer is
# clear-cut (its remainder near 1e-14 against the tolerance 1e-7).

levelFunctionData <- function(seed, levels, n = 500, values = NULL) {
  set.seed(seed)
  d <- data.frame(y = rnorm(n), x = rnorm(n), g = sample(seq_len(levels), n, TRUE), w = runif(n, 0.5, 2))
  values <- values %||% c(0.3, 1.7, -2, 5, 0.9, rnorm(max(0, levels - 5)))[seq_len(levels)]
  d$z <- values[d$g]
  d$y <- d$y + d$z
  d$b <- as.numeric(d$y > median(d$y))
  d
}

expect_lm_rank <- function(fit, ref, label) {
  expect_identical(fit$road, "terms", label = paste(label, "road"))
  expect_identical(fit$rank, ref$rank, label = paste(label, "rank"))
  expect_identical(names(coef(fit))[is.na(coef(fit))], names(coef(ref))[is.na(coef(ref))],
                   label = paste(label, "aliased"))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = paste(label, "coefficients"))
  expect_equal(df.residual(fit), df.residual(ref), label = paste(label, "df.residual"))
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = paste(label, "vcov"))
}

test_that("a column that is a function of a factor's level gets lm's rank and aliased coefficient", {
  cases <- list(
    list(seed = 1, levels = 30, formula = y ~ x + z + factor(g)),
    list(seed = 12, levels = 30, formula = y ~ x + z + factor(g)),
    list(seed = 1, levels = 30, formula = y ~ x + factor(g) + z),
    list(seed = 6, levels = 5, formula = y ~ x + z + factor(g)),
    list(seed = 6, levels = 5, formula = y ~ factor(g) + x + z),
    list(seed = 8, levels = 30, formula = y ~ z + factor(g) + x, weights = TRUE),
    list(seed = 14, levels = 30, formula = y ~ 0 + z + factor(g) + x),
    # The last level has the reference level's value: the dummy left out is
    # the one before it.
    list(seed = 2, levels = 5, formula = y ~ x + z + factor(g), values = c(0.3, 1.7, -2, 5, 0.3)),
    # z is 0 on the reference level.
    list(seed = 3, levels = 6, formula = y ~ z + factor(g), values = c(0, 1.25, -2, 5, 0.5, 3))
  )
  for (cs in cases) {
    d <- levelFunctionData(cs$seed, cs$levels, values = cs$values)
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    w <- if (isTRUE(cs$weights)) d$w
    label <- paste(deparse(cs$formula), cs$levels, "levels, seed", cs$seed, if (!is.null(w)) "weighted")
    ref <- lm(cs$formula, d, weights = w)
    fit <- function(threads) suppressWarnings(bigLm(cs$formula, bm, weights = w, threads = threads))
    one <- fit(1)
    expect_lm_rank(one, ref, label)
    two <- fit(2)
    expect_identical(coef(two), coef(one), label = paste(label, "two threads"))
    expect_identical(vcov(two), vcov(one), label = paste(label, "two threads"))
  }
})

test_that("a data.frame's factor and bigGlm take the same rank as lm and glm", {
  d <- levelFunctionData(1, 30)
  df <- d
  df$g <- factor(paste0("L", formatC(d$g, width = 2, flag = "0")))
  ref <- lm(y ~ x + z + g, df)
  fit <- suppressWarnings(bigLm(y ~ x + z + g, df))
  expect_identical(fit$rank, ref$rank)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  gref <- glm(b ~ x + z + factor(g), binomial(), d)
  gfit <- suppressWarnings(bigGlm(b ~ x + z + factor(g), bm, family = binomial()))
  expect_identical(gfit$rank, gref$rank)
  expect_identical(names(coef(gfit))[is.na(coef(gfit))], names(coef(gref))[is.na(coef(gref))])
  expect_equal(coef(gfit), coef(gref), tolerance = 1e-8)
  expect_equal(vcov(gfit), vcov(gref), tolerance = 1e-6)
})

test_that("a column that only varies little within the levels is no function of them", {
  d <- levelFunctionData(5, 30)
  d$z <- d$z + 0.05 * rnorm(nrow(d))
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  for (f in list(y ~ x + z + factor(g), y ~ x + factor(g) + z)) {
    ref <- lm(f, d)
    expect_identical(ref$rank, 32L)
    expect_lm_rank(bigLm(f, bm), ref, deparse(f))
  }
})
