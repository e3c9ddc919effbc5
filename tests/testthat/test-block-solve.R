# The solve that eliminates a factor's diagonal block through the Schur
# complement of the other columns, against lm: coefficients, the NA
# pattern of aliased columns, vcov, summary, anova and drop1, for the
# shapes the block can take (factor last, first, without an intercept,
# under a numeric carrier) and the aliasing it must hand to the dense solve.

block_fixture <- function(n = 2000, G = 30, seed = 11) {
  set.seed(seed)
  g <- sample.int(G, n, TRUE)
  m <- cbind(x1 = rnorm(n), x2 = runif(n, 1, 2), g = g, w = runif(n, 0.5, 2))
  m <- cbind(y = m[, "x1"] - m[, "x2"] + rnorm(G)[g] + rnorm(n), m,
             # Constant within each level, in eighths so that every sum of it
             # is exact: the Gram then holds the exact collinearity, which
             # the rounding of real values hides from any rule on a Gram.
             lvl = round(8 * rnorm(G))[g] / 8,
             wz = ifelse(g == 4, 0, runif(n, 0.5, 2))) # no weight on level 4
  m
}

block_cases <- list(
  "factor last" = list(f = y ~ x1 + x2 + factor(g)),
  "factor first" = list(f = y ~ factor(g) + x1 + x2),
  "no intercept" = list(f = y ~ 0 + factor(g) + x1),
  "weights" = list(f = y ~ x1 + factor(g) + x2, weights = "w"),
  "numeric carrier" = list(f = y ~ x2 + x1:factor(g)),
  "level without weight" = list(f = y ~ x1 + factor(g), weights = "wz", blockwise = TRUE),
  "column aliased with the factor" = list(f = y ~ x1 + lvl + factor(g)),
  "factor aliased after the column" = list(f = y ~ factor(g) + lvl + x1)
)

test_that("a factor's diagonal block solved by elimination gives lm's fit", {
  m <- block_fixture()
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  for (name in names(block_cases)) {
    case <- block_cases[[name]]
    ref <- if (is.null(case$weights)) lm(case$f, data = df) else
      lm(case$f, data = transform(df, .wts = df[[case$weights]]), weights = .wts)
    fit <- suppressWarnings(bigLm(case$f, data = x, weights = case$weights, method = "ldlt", threads = 2))
    expect_identical(fit$road, "terms", label = name)
    # Full-rank designs and the zero-weight level are eliminated; so are the
    # others when a column that is a function of the level is aliased
    # first, as lm's order has it (level_functions.R).
    expect_identical(!is.null(fit$solution$blocks), case$blockwise %||% TRUE, label = name)
    expect_identical(names(coef(fit)), names(coef(ref)), label = name)
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = name)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9, label = name)
    expect_identical(fit$rank, ref$rank, label = name)
    expect_identical(fit$df.residual, ref$df.residual, label = name)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = name)
    sf <- summary(fit)
    sr <- summary(ref)
    expect_equal(sf$coefficients, sr$coefficients, tolerance = 1e-8, label = name)
    expect_equal(sf$cov.unscaled, sr$cov.unscaled, tolerance = 1e-8, label = name)
    expect_equal(sf$r.squared, sr$r.squared, tolerance = 1e-10, label = name)
    expect_equal(as.data.frame(anova(fit)), as.data.frame(anova(ref)), tolerance = 1e-8,
                 ignore_attr = TRUE, label = name)
  }
})

test_that("sub-models of an eliminated fit are lm's: drop1, update, predict with se.fit", {
  m <- block_fixture()
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  fit <- bigLm(y ~ x1 + factor(g) + x2, data = x, threads = 2)
  ref <- lm(y ~ x1 + factor(g) + x2, data = df)
  expect_false(is.null(fit$solution$blocks))
  expect_equal(as.data.frame(drop1(fit, test = "F")), as.data.frame(drop1(ref, test = "F")),
               tolerance = 1e-8, ignore_attr = TRUE)
  small <- update(fit, . ~ . - x2)
  expect_equal(coef(small), coef(update(ref, . ~ . - x2)), tolerance = 1e-9)
  nd <- df[c(2, 30, 400), ]
  pf <- predict(fit, nd, se.fit = TRUE)
  pr <- predict(ref, nd, se.fit = TRUE)
  expect_equal(unname(pf$fit), unname(pr$fit), tolerance = 1e-9)
  expect_equal(unname(pf$se.fit), unname(pr$se.fit), tolerance = 1e-8)
})

test_that("a wide factor's elimination keeps lm's numbers and bit-identical threads", {
  m <- block_fixture(n = 20000, G = 1500, seed = 3)
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  one <- bigLm(y ~ x1 + x2 + factor(g), data = x, threads = 1)
  two <- bigLm(y ~ x1 + x2 + factor(g), data = x, threads = 2)
  expect_false(is.null(one$solution$blocks))
  expect_identical(coef(one), coef(two))
  expect_identical(one$se, two$se)
  ref <- lm(y ~ x1 + x2 + factor(g), data = df)
  expect_equal(coef(one), coef(ref), tolerance = 1e-9)
  expect_equal(unname(one$se), unname(summary(ref)$coefficients[, 2]), tolerance = 1e-8)
  expect_equal(one$sigma, summary(ref)$sigma, tolerance = 1e-10)
})

test_that("bigGlm's iterations eliminate the factor's block and keep glm's fit", {
  m <- block_fixture(n = 3000)
  m <- cbind(m, b = rbinom(nrow(m), 1, plogis(m[, "x1"] / 2 + (m[, "g"] %% 3 - 1) / 2)),
             wi = ceiling(2 * m[, "wz"]))  # whole weights, 0 on level 4
  x <- bigmemory::as.big.matrix(m)
  df <- as.data.frame(m)
  # Count the solves that eliminated the block.
  counter <- new.env()
  counter$n <- 0
  suppressMessages(trace("solveBlockwise", where = asNamespace("Kestrova"), print = FALSE,
                         exit = bquote(if (!is.null(returnValue())) assign("n", .(counter)$n + 1, envir = .(counter)))))
  on.exit(suppressMessages(untrace("solveBlockwise", where = asNamespace("Kestrova"))), add = TRUE)
  cases <- list(
    plain = list(f = b ~ x1 + factor(g), blockwise = TRUE),
    "level without weight" = list(f = b ~ x1 + factor(g), weights = "wi", blockwise = TRUE),
    # lvl is a function of g's level: the rank rule leaves it out first, and
    # the factor is then eliminated.
    "column aliased with the factor" = list(f = b ~ x1 + lvl + factor(g), blockwise = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    counter$n <- 0
    fit <- bigGlm(case$f, data = x, family = binomial(), weights = case$weights, threads = 2)
    ref <- if (is.null(case$weights)) glm(case$f, family = binomial(), data = df) else
      glm(case$f, family = binomial(), data = transform(df, .wts = df[[case$weights]]), weights = .wts)
    expect_identical(fit$road, "terms", label = name)
    expect_identical(counter$n > 0, case$blockwise, label = name)
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = name)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = name)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, label = name)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = name)
  }
})
