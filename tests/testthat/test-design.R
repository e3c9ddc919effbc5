# One model design for every fit: every form of data with every fit
# against lm and glm on the same rows as a data.frame, every kind of term
# against lm on x[,], the terms road against the chunks road.

design_fixture <- function(n = 600, seed = 5) {
  set.seed(seed)
  m <- cbind(y = rnorm(n), x1 = rnorm(n), x2 = runif(n, 0.5, 3), x3 = rnorm(n),
             w = sample(c(0, 0.5, 1, 2), n, TRUE), f = sample(1:4, n, TRUE),
             g = sample(1:3, n, TRUE), h = sample(c(1:3, 5), n, TRUE), k = sample(0:3, n, TRUE))
  m <- cbind(m, b = rbinom(n, 1, plogis(0.3 * m[, "x1"] - 0.2 * (m[, "f"] == 2))))
  m
}

# Every form data can take, over the rows of `m`: the frame the oracle
# reads, and a function that makes the form (fresh for each use).
data_forms <- function(m, dir) {
  n <- nrow(m)
  half <- n %/% 2
  fb <- bigmemory::as.big.matrix(m, backingfile = "d.bin", descriptorfile = "d.desc",
                                 backingpath = dir)
  top <- bigmemory::as.big.matrix(m[seq_len(half), ], backingfile = "top.bin",
                                  descriptorfile = "top.desc", backingpath = dir)
  bottom <- bigmemory::as.big.matrix(m[-seq_len(half), ], backingfile = "bottom.bin",
                                     descriptorfile = "bottom.desc", backingpath = dir)
  wide <- bigmemory::as.big.matrix(rbind(m, m[1:7, ]), backingfile = "wide.bin",
                                   descriptorfile = "wide.desc", backingpath = dir)
  list(
    ram = list(make = function() bigmemory::as.big.matrix(m), filebacked = FALSE),
    filebacked = list(make = function() fb, filebacked = TRUE),
    view = list(make = function() bigmemory::sub.big.matrix(wide, firstRow = 1, lastRow = n),
                filebacked = TRUE),
    descriptor = list(make = function() bigmemory::describe(fb), filebacked = TRUE),
    path = list(make = function() file.path(dir, "d.desc"), filebacked = TRUE),
    list = list(make = function() list(top, file.path(dir, "bottom.desc")), filebacked = TRUE),
    frame = list(make = function() as.data.frame(m), filebacked = TRUE)
  )
}

test_that("every form of data fits with bigLm, bigGlm, bigLmPart and in parallel as lm and glm do", {
  m <- design_fixture()
  dir <- withr::local_tempdir()
  forms <- data_forms(m, dir)
  df <- as.data.frame(m)
  lmRef <- lm(y ~ x1 + factor(f) + log(x2), data = df, weights = w, subset = x3 > -1)
  glmRef <- glm(b ~ x1 + x2, family = binomial(), data = df, weights = k, subset = x3 > -1)
  glmFactor <- glm(b ~ x1 + factor(f), family = binomial(), data = df)
  half <- nrow(m) %/% 2
  for (name in names(forms)) {
    form <- forms[[name]]
    fit <- bigLm(y ~ x1 + factor(f) + log(x2), data = form$make(), weights = w, subset = x3 > -1,
                 threads = 2)
    expect_equal(coef(fit), coef(lmRef), tolerance = 1e-10, label = paste("bigLm", name))
    expect_equal(unname(residuals(fit)), unname(residuals(lmRef)), tolerance = 1e-10,
                 label = paste("bigLm residuals", name))
    expect_equal(vcov(fit), vcov(lmRef), tolerance = 1e-9, label = paste("bigLm vcov", name))

    g <- bigGlm(b ~ x1 + x2, data = form$make(), family = binomial(), weights = k,
                subset = x3 > -1, threads = 2)
    expect_equal(unname(coef(g)), unname(coef(glmRef)), tolerance = 1e-8, label = paste("bigGlm", name))
    expect_equal(deviance(g), deviance(glmRef), tolerance = 1e-10, label = paste("bigGlm deviance", name))
    g2 <- bigGlm(b ~ x1 + factor(f), data = form$make(), family = binomial(), threads = 2)
    expect_equal(unname(coef(g2)), unname(coef(glmFactor)), tolerance = 1e-8,
                 label = paste("bigGlm factor", name))

    parts <- bigLmPart(y ~ x1 + factor(f) + log(x2), form$make(), rows = c(1, half), weights = w,
                       subset = x3 > -1, levels = list(f = 1:4), threads = 1) +
      bigLmPart(y ~ x1 + factor(f) + log(x2), form$make(), rows = c(half + 1, nrow(m)), weights = w,
                subset = x3 > -1, levels = list(f = 1:4), threads = 1)
    expect_equal(coef(bigLm(parts)), coef(lmRef), tolerance = 1e-10, label = paste("bigLmPart", name))
  }
})

test_that("parallel fits take every form of data their plan can reach", {
  skip_if_not_installed("future")
  m <- design_fixture()
  dir <- withr::local_tempdir()
  forms <- data_forms(m, dir)
  df <- as.data.frame(m)
  ref <- lm(y ~ x1 + factor(f) + I(x2^2), data = df, weights = w, subset = x3 > -1)
  oldPlan <- future::plan()
  on.exit(future::plan(oldPlan), add = TRUE)
  for (plan in c("sequential", "multisession")) {
    if (plan == "sequential") future::plan(future::sequential) else
      future::plan(future::multisession, workers = 2)
    for (name in names(forms)) {
      form <- forms[[name]]
      if (plan == "multisession" && !form$filebacked) next
      fit <- bigLm(y ~ x1 + factor(f) + I(x2^2), data = form$make(), weights = w, subset = x3 > -1,
                   parallel = TRUE, chunks = 3, threads = 1)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = paste(plan, name))
    }
  }
})

# Term types against lm on x[,]: the terms road and the chunks road.
term_table <- list(
  numeric = list(f = y ~ x1 + I(x2^2) + log(x2) + x1:x3 + poly(x3, 3, raw = TRUE)),
  transforms = list(f = y ~ sqrt(x2) + exp(x1 / 4) + abs(x3) + log1p(x2) + I(-x1 * 2 - x3 + 1)),
  treatment = list(f = y ~ x1 + factor(f)),
  sum = list(f = y ~ x1 + factor(f), contrasts = list(`factor(f)` = "contr.sum")),
  helmert = list(f = y ~ factor(f) + factor(g),
                 contrasts = list(`factor(f)` = "contr.helmert", `factor(g)` = contr.sum)),
  poly = list(f = y ~ x2 + factor(f), contrasts = list(`factor(f)` = "contr.poly")),
  user = list(f = y ~ factor(f), contrasts = list(`factor(f)` = cbind(c(1, 0, -1, 0), c(0, 1, 1, 2)))),
  factor_by_numeric = list(f = y ~ factor(f):x1),
  numeric_times_factor = list(f = y ~ x1 * factor(f) + log(x2) + I(x3^2)),
  factor_times_factor = list(f = y ~ factor(f) * factor(g), contrasts = list(`factor(g)` = "contr.sum")),
  interaction_only = list(f = y ~ x1 + factor(f):factor(g)),
  unused_code = list(f = y ~ factor(h) + factor(f)),
  levels_given = list(f = y ~ factor(h) + x1, levels = list(h = 1:6)),
  no_intercept = list(f = y ~ 0 + factor(f) + x2),
  three_way = list(f = y ~ factor(f):factor(g):x2 + factor(h)),
  offset_term = list(f = y ~ x1 + factor(g) + offset(x3 / 2)),
  weights = list(f = y ~ x1 * factor(f) + factor(g), weights = quote(w)),
  subset = list(f = y ~ x1 + factor(f), subset = quote(x1 > -1 & (x3 < 1 | f == 2))),
  weights_subset = list(f = y ~ factor(f) * x2, weights = quote(w * 2), subset = quote(!(x2 >= 2.5))),
  offset_argument = list(f = y ~ x2 + factor(f), offset = quote(x1 - x3))
)

fit_case <- function(case, data, road = NULL, threads = 2) {
  old <- options(kestrova.road = road)
  on.exit(options(old))
  args <- list(case$f, data = data, threads = threads, contrasts = case$contrasts,
               levels = case$levels)
  for (a in c("weights", "subset", "offset")) if (!is.null(case[[a]])) args[[a]] <- case[[a]]
  suppressWarnings(do.call(bigLm, args))
}

lm_case <- function(case, df) {
  args <- list(case$f, data = df, contrasts = case$contrasts)
  for (a in c("weights", "subset", "offset")) if (!is.null(case[[a]])) args[[a]] <- case[[a]]
  do.call(lm, args)
}

test_that("every kind of term fits as lm fits it, on the terms road and on the chunks road", {
  m <- design_fixture()
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(x[, ])
  for (name in names(term_table)) {
    case <- term_table[[name]]
    ref <- lm_case(case, df)
    terms <- fit_case(case, x)
    chunks <- fit_case(case, x, road = "chunks")
    if (!is.null(case$levels)) {
      # Levels given that no row takes are dropped, as lm drops them.
      expect_identical(names(coef(terms)), names(coef(ref)))
      expect_equal(coef(terms), coef(ref), tolerance = 1e-10)
      expect_equal(coef(chunks), coef(terms), tolerance = 1e-10)
      expect_equal(unname(residuals(terms)), unname(residuals(ref)), tolerance = 1e-9)
      next
    }
    expect_identical(terms$road, "terms", label = name)
    expect_identical(chunks$road, "chunks", label = name)
    expect_identical(names(coef(terms)), names(coef(ref)), label = name)
    expect_equal(unname(coef(terms)), unname(coef(ref)), tolerance = 1e-9, label = name)
    expect_equal(unname(coef(chunks)), unname(coef(terms)), tolerance = 1e-8, label = name)
    expect_equal(terms$rank, ref$rank, label = name)
    expect_equal(terms$df.residual, ref$df.residual, label = name)
    expect_equal(unname(residuals(terms)), unname(residuals(ref)), tolerance = 1e-9, label = name)
    expect_equal(unname(fitted(terms)), unname(fitted(ref)), tolerance = 1e-9, label = name)
    expect_equal(summary(terms)$sigma, summary(ref)$sigma, tolerance = 1e-10, label = name)
    ok <- !is.na(coef(ref))
    expect_equal(unname(vcov(terms)[ok, ok]), unname(vcov(ref)[ok, ok]), tolerance = 1e-8, label = name)
    expect_equal(anova(terms)[["Sum Sq"]], anova(ref)[["Sum Sq"]], tolerance = 1e-8, label = name)
    nd <- df[c(3, 10, 40), ]
    if (is.null(case$offset))
      expect_equal(unname(suppressWarnings(predict(terms, nd))), unname(suppressWarnings(predict(ref, nd))),
                   tolerance = 1e-9, label = name)
  }
})

test_that("terms the engine does not evaluate take the chunks road and fit as lm does", {
  m <- design_fixture()
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  cases <- list(
    y ~ x1 + I(x2 > 1),                 # a logical term is a factor to lm
    y ~ cos(x1) + factor(f),            # a function outside the grammar
    y ~ x1 + factor(f - 1)              # codes from 0
  )
  for (f in cases) {
    fit <- bigLm(f, data = x, threads = 1)
    expect_identical(fit$road, "chunks", label = deparse(f))
    expect_equal(unname(coef(fit)), unname(coef(lm(f, data = df))), tolerance = 1e-10, label = deparse(f))
  }
  # Weights given as a vector of the caller's are read as a vector, by
  # the terms passes beside the factor.
  v <- m[, "w"]
  fit <- bigLm(y ~ x1 + factor(f), data = x, weights = v, threads = 1)
  expect_identical(fit$road, "terms")
  expect_equal(coef(fit), coef(lm(y ~ x1 + factor(f), data = df, weights = v)), tolerance = 1e-10)
  # A code the levels given leave out is refused, on the chunks road.
  expect_error(bigLm(y ~ factor(f) + x1, data = x, levels = list(f = 1:3), threads = 1), "new levels 4")
})

test_that("NA in a factor code, a column or a weight leaves the row as lm leaves it", {
  m <- design_fixture()
  m[c(3, 50), "f"] <- NA
  m[c(7, 90), "x1"] <- NA
  m[c(11), "w"] <- NA
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  for (na in c("na.omit", "na.exclude")) {
    fit <- bigLm(y ~ x1 * factor(f), data = x, weights = w, na.action = na, threads = 2)
    ref <- lm(y ~ x1 * factor(f), data = df, weights = w, na.action = na)
    expect_identical(fit$road, "terms")
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = na)
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-10, label = na)
    expect_equal(unclass(fit$na.action), unclass(ref$na.action), ignore_attr = TRUE, label = na)
  }
  expect_error(bigLm(y ~ x1 * factor(f), data = x, na.action = na.fail), "missing values")
  m[5, "w"] <- -1
  expect_error(bigLm(y ~ factor(f), data = bigmemory::as.big.matrix(m), weights = w), "'weights'")
})

test_that("fits with factors are bit-identical on 1 and 2 threads", {
  m <- design_fixture(n = 5000)
  x <- bigmemory::as.big.matrix(m)
  for (f in list(y ~ x1 * factor(f) + log(x2) + factor(g):factor(h), y ~ factor(h) + poly(x3, 2, raw = TRUE))) {
    one <- suppressWarnings(bigLm(f, data = x, weights = w, subset = x3 < 2, threads = 1))
    two <- suppressWarnings(bigLm(f, data = x, weights = w, subset = x3 < 2, threads = 2))
    expect_identical(one$road, "terms")
    expect_identical(one$statistics, two$statistics, label = deparse(f))
    expect_identical(coef(one), coef(two), label = deparse(f))
    expect_identical(residuals(one), residuals(two), label = deparse(f))
  }
})

test_that("bigGlm takes the arguments bigLm takes, and refuses others by name", {
  m <- design_fixture()
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  ref <- glm(b ~ x1 + x2, family = binomial(), data = df, weights = k, subset = f != 3)
  fit <- bigGlm(b ~ x1 + x2, data = x, family = binomial(), weights = "k", subset = f != 3, threads = 1)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8)
  expect_error(bigGlm(b ~ x1, data = x, family = binomial(), residuals = "file"),
               "bigGlm\\(\\) has no argument 'residuals'")
  expect_error(bigGlm(b ~ x1, data = x, family = binomial(), blocks = 2), "no argument 'blocks'")
})

test_that("a wide factor is solved as lm solves it, aliased levels included", {
  set.seed(9)
  n <- 3000
  m <- cbind(y = rnorm(n), x1 = rnorm(n), g = sample.int(240, n, TRUE))
  m[, "y"] <- m[, "y"] + m[, "g"] / 50
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  fit <- bigLm(y ~ x1 + factor(g), data = x, threads = 2)
  ref <- lm(y ~ x1 + factor(g), data = df)
  expect_identical(fit$road, "terms")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
  # x2 is aliased with x1, as lm finds it: the factorisation at once gives
  # way to the column-by-column rule.
  m2 <- cbind(m, x2 = 2 * m[, "x1"])
  fit <- suppressWarnings(bigLm(y ~ x1 + factor(g) + x2, data = bigmemory::as.big.matrix(m2), threads = 2))
  ref <- lm(y ~ x1 + factor(g) + x2, data = as.data.frame(m2))
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
})

test_that("a terms fit writes its residual file as lm pads its residuals", {
  set.seed(3)
  n <- 2000
  dir <- withr::local_tempdir()
  m <- cbind(y = rnorm(n), x1 = rnorm(n), f = sample(1:4, n, TRUE), w = runif(n))
  fb <- bigmemory::as.big.matrix(m, backingfile = "d.bin", descriptorfile = "d.desc", backingpath = dir)
  fit <- bigLm(y ~ x1 * factor(f), data = fb, weights = w, subset = x1 > -1, residuals = "file",
               threads = 2)
  ref <- lm(y ~ x1 * factor(f), data = as.data.frame(m), weights = w, subset = x1 > -1)
  expect_identical(fit$road, "terms")
  written <- residuals(fit)[, 1]
  expect_identical(which(!is.na(written)), which(m[, "x1"] > -1))
  expect_equal(written[!is.na(written)], unname(residuals(ref)), tolerance = 1e-10)
})
