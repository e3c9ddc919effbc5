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

expect_lm_rank <- function(fit, ref, label, road = "terms") {
  expect_identical(fit$road, road, label = paste(label, "road"))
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

# The chunks road (model.matrix of chunks of rows), a CSV source and merged
# parts accumulate a dense Gram: the design marks the factor's indicator
# columns there too, so their rank is lm's. Each case disagreed with lm
# before the marking reached these roads.
test_that("the chunks road, a CSV source and merged parts take lm's rank for a function of the level", {
  cases <- list(
    list(seed = 4, levels = 30, formula = y ~ x + z + factor(g)),
    list(seed = 6, levels = 5, formula = y ~ x + z + factor(g)),
    list(seed = 7, levels = 30, formula = y ~ x + z + factor(g)),
    list(seed = 13, levels = 30, formula = y ~ x + z + factor(g)),
    list(seed = 4, levels = 30, formula = y ~ x + factor(g) + z)
  )
  for (cs in cases) {
    d <- levelFunctionData(cs$seed, cs$levels)
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    label <- paste(deparse(cs$formula), cs$levels, "levels, seed", cs$seed)
    ref <- lm(cs$formula, d)
    chunks <- withr::with_options(list(kestrova.road = "chunks"),
                                  suppressWarnings(bigLm(cs$formula, bm, threads = 2)))
    expect_lm_rank(chunks, ref, paste(label, "chunks"), road = "chunks")
    expect_identical(anova(chunks)$Df, anova(ref)$Df, label = paste(label, "chunks anova Df"))
    csv <- withr::local_tempfile(fileext = ".csv")
    utils::write.csv(d, csv, row.names = FALSE)
    fromCsv <- suppressWarnings(bigLm(cs$formula, csv, threads = 2))
    expect_lm_rank(fromCsv, ref, paste(label, "csv"), road = fromCsv$road)
    half <- nrow(d) / 2
    parts <- lapply(list(seq_len(half), half + seq_len(half)), function(rows)
      bigLmPart(cs$formula, bm, rows = range(rows), levels = list(g = seq_len(cs$levels)), threads = 2))
    merged <- suppressWarnings(bigLm(parts[[1L]] + parts[[2L]]))
    expect_identical(merged$rank, ref$rank, label = paste(label, "parts rank"))
    expect_equal(coef(merged), coef(ref), tolerance = 1e-10, label = paste(label, "parts coefficients"))
    expect_equal(vcov(merged), vcov(ref), tolerance = 1e-8, label = paste(label, "parts vcov"))
  }
})

# The iterations of bigGlm read the intercept's column too: without it the
# reference level's rows were not counted and the rule never fired, on the
# terms road and the chunks road alike (levels that separate the response
# make the working weights tiny, and the dense rule then kept every column).
test_that("bigGlm takes glm's rank for a function of the level on the terms and chunks roads", {
  for (seed in c(2, 4, 5, 11)) {
    d <- levelFunctionData(seed, 30)
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    ref <- suppressWarnings(glm(b ~ x + z + factor(g), binomial(), d))
    for (road in c("terms", "chunks")) {
      label <- paste("seed", seed, road)
      fit <- withr::with_options(list(kestrova.road = if (road == "chunks") "chunks"),
                                 suppressWarnings(bigGlm(b ~ x + z + factor(g), bm, family = binomial(),
                                                         threads = 2)))
      expect_identical(fit$rank, ref$rank, label = paste(label, "rank"))
      expect_identical(names(coef(fit))[is.na(coef(fit))], names(coef(ref))[is.na(coef(ref))],
                       label = paste(label, "aliased"))
      expect_equal(df.residual(fit), df.residual(ref), label = paste(label, "df.residual"))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-6, label = paste(label, "coefficients"))
      expect_equal(vcov(fit), vcov(ref), tolerance = 1e-4, label = paste(label, "vcov"))
    }
  }
})

# Only columns that are indicators of distinct levels are marked: sum,
# Helmert and polynomial contrasts keep the dense rule, and a column that is
# nearly a function of the level is fitted as lm fits it under them.
test_that("the rule marks indicator codings only, and other contrasts fit as lm does", {
  d <- levelFunctionData(5, 6)
  d$f <- factor(d$g)
  d$o <- factor(d$g, ordered = TRUE)
  marked <- function(formula, contrasts = NULL) {
    X <- model.matrix(formula, d, contrasts.arg = contrasts)
    tt <- terms(model.frame(formula, d))
    Kestrova:::indicatorColumns(tt, attr(X, "assign"), attr(X, "contrasts"),
                                list(xlev = list(f = levels(d$f), o = levels(d$o)), logicals = character()),
                                colnames(X))
  }
  expect_identical(marked(y ~ x + f), list(paste0("f", 2:6)))
  expect_identical(marked(y ~ 0 + f + x), list(paste0("f", 1:6)))
  expect_identical(marked(y ~ x + f, list(f = "contr.SAS")), list(paste0("f", 1:5)))
  expect_identical(marked(y ~ x + f, list(f = "contr.sum")), list())
  expect_identical(marked(y ~ x + f, list(f = "contr.helmert")), list())
  expect_identical(marked(y ~ x + o), list())
  expect_identical(marked(y ~ x + f:x), list())
  d$z <- d$z + 0.05 * rnorm(nrow(d))
  bm <- bigmemory::as.big.matrix(as.matrix(d[c("y", "x", "g", "z")]))
  for (ctr in c("contr.sum", "contr.helmert")) for (road in c("terms", "chunks")) {
    ref <- lm(y ~ x + z + factor(g), d, contrasts = list(`factor(g)` = ctr))
    fit <- withr::with_options(list(kestrova.road = if (road == "chunks") "chunks"),
                               bigLm(y ~ x + z + factor(g), bm, contrasts = list(`factor(g)` = ctr)))
    expect_lm_rank(fit, ref, paste(ctr, road), road = road)
  }
})
