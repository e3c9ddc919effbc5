# bigGlm takes glm's contrasts, on the terms road and on the chunks road,
# against glm on the same rows.

contrast_fixture <- function(n = 1500, seed = 21) {
  set.seed(seed)
  m <- cbind(x1 = rnorm(n), x2 = runif(n, 0.5, 2), g = sample.int(12, n, TRUE), h = sample.int(3, n, TRUE))
  cbind(m, b = rbinom(n, 1, plogis(m[, "x1"] - m[, "h"] / 3)))
}

test_that("bigGlm takes glm's contrasts on the terms and the chunks roads", {
  m <- contrast_fixture()
  df <- as.data.frame(m)
  x <- bigmemory::as.big.matrix(m)
  user <- matrix(c(1, 0, -1, 0.5, -1, 0.5), 3)
  cases <- list(sum = list(`factor(g)` = "contr.sum"),
                helmert = list(`factor(g)` = contr.helmert, `factor(h)` = "contr.sum"),
                matrix = list(`factor(h)` = user))
  for (road in c("terms", "chunks")) for (name in names(cases)) {
    label <- paste(road, name)
    ct <- cases[[name]]
    old <- options(kestrova.road = if (road == "chunks") "chunks")
    fit <- bigGlm(b ~ x1 + factor(g) + factor(h), data = x, family = binomial(), contrasts = ct, threads = 2)
    options(old)
    ref <- glm(b ~ x1 + factor(g) + factor(h), data = df, family = binomial(), contrasts = ct)
    expect_identical(fit$road, road, label = label)
    expect_identical(names(coef(fit)), names(coef(ref)), label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, label = label)
    expect_equal(unname(predict(fit, df[c(1, 50, 900), ])), unname(predict(ref, df[c(1, 50, 900), ])),
                 tolerance = 1e-8, label = label)
  }
  expect_error(bigGlm(b ~ factor(g), data = x, family = binomial(), contrasts = "contr.sum"),
               "'contrasts' must be a named list")
})
