# A fit whose subset or NA rows empty a level is made again on the levels
# that remain. The caller's subset, weights and offset are evaluated once:
# a random subset is the same draw for both fits (so the fit is lm's on the
# rows drawn), and an argument with side effects runs once.

refitData <- function() {
  set.seed(11)
  n <- 300
  d <- data.frame(y = rnorm(n), x = rnorm(n), g = sample(1:5, n, TRUE))
  d$b <- as.numeric(d$y + d$x > 0)
  d
}

test_that("a random subset and weights that empty a level are drawn once, and the fit is lm's on those rows", {
  d <- refitData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  n <- nrow(d)
  calls <- 0
  draw <- function(k) { calls <<- calls + 1; runif(k) > 0.5 & d$g != 5 }
  heavy <- function(k) { calls <<- calls + 1; runif(k, 0.5, 2) }
  shift <- function(k) { calls <<- calls + 1; runif(k, -1, 1) }
  cases <- list(
    list(name = "lm, big.matrix, subset", data = bm, glm = FALSE, w = FALSE, o = FALSE),
    list(name = "lm, big.matrix, subset + weights + offset", data = bm, glm = FALSE, w = TRUE, o = TRUE),
    list(name = "lm, data.frame, subset + weights", data = d, glm = FALSE, w = TRUE, o = FALSE),
    list(name = "glm binomial, big.matrix, subset + weights", data = bm, glm = TRUE, w = TRUE, o = FALSE),
    list(name = "glm binomial, big.matrix, subset + offset", data = bm, glm = TRUE, w = FALSE, o = TRUE)
  )
  for (cs in cases) {
    # The oracle's rows: the same draws, in the same order, made once.
    set.seed(99)
    s <- draw(n)
    w <- if (cs$w) heavy(n)
    o <- if (cs$o) shift(n)
    expect_equal(table(factor(d$g[s], levels = 1:5))[["5"]], 0L)
    oracle <- if (cs$glm)
      suppressWarnings(glm(b ~ x + factor(g), binomial(), d, subset = s, weights = w, offset = o)) else
      lm(y ~ x + factor(g), d, subset = s, weights = w, offset = o)
    calls <- 0
    set.seed(99)
    fit <- if (cs$glm) {
      if (cs$w) suppressWarnings(bigGlm(b ~ x + factor(g), cs$data, family = binomial(), subset = draw(n),
                                        weights = heavy(n)))
      else bigGlm(b ~ x + factor(g), cs$data, family = binomial(), subset = draw(n), offset = shift(n))
    } else {
      if (cs$w && cs$o) bigLm(y ~ x + factor(g), cs$data, subset = draw(n), weights = heavy(n), offset = shift(n))
      else if (cs$w) bigLm(y ~ x + factor(g), cs$data, subset = draw(n), weights = heavy(n))
      else bigLm(y ~ x + factor(g), cs$data, subset = draw(n))
    }
    expect_identical(calls, 1 + cs$w + cs$o, label = paste(cs$name, ": evaluations"))
    expect_equal(coef(fit), coef(oracle), tolerance = 1e-10, label = paste(cs$name, ": coefficients"))
    expect_identical(names(coef(fit)), paste0(c("(Intercept)", "x", paste0("factor(g)", 2:4))))
    expect_equal(vcov(fit), vcov(oracle), tolerance = 1e-8, label = paste(cs$name, ": vcov"))
    expect_equal(nobs(fit), nobs(oracle))
    # The call stored is the caller's: update() evaluates it again, as lm's does.
    expect_identical(deparse(getCall(fit)$subset), "draw(n)")
  }
})

test_that("a subset given as a vector, or as an expression of the columns, keeps its meaning in the fit made again", {
  d <- refitData()
  bm <- bigmemory::as.big.matrix(as.matrix(d))
  keep <- which(d$g != 5 & d$x < 1)
  oracle <- lm(y ~ x + factor(g), d, subset = keep)
  for (fit in list(bigLm(y ~ x + factor(g), bm, subset = keep),
                   bigLm(y ~ x + factor(g), bm, subset = g != 5 & x < 1),
                   bigLm(y ~ x + factor(g), d, subset = g != 5 & x < 1))) {
    expect_equal(coef(fit), coef(oracle), tolerance = 1e-10)
    expect_identical(df.residual(fit), df.residual(oracle))
  }
  # An argument naming no column nor variable is still the clear error.
  expect_error(bigLm(y ~ x + factor(g), bm, subset = nowhere > 0), "'subset' names nowhere")
})
