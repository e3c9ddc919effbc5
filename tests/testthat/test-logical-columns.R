# A logical column in a model is a factor of FALSE and TRUE for lm and glm:
# the term b gives the column bTRUE, and predict() takes TRUE and FALSE.
# Every form of data a logical column can come in, against lm and glm on
# the same rows read into a data.frame.

logical_fixture <- function(n = 300) {
  set.seed(41)
  d <- data.frame(x = rnorm(n), b = rnorm(n) > 0)
  d$y <- 1 + d$x + 2 * d$b + rnorm(n)
  d$k <- stats::rpois(n, exp(0.2 + 0.3 * d$x + 0.5 * d$b))
  d$hit <- stats::runif(n) < stats::plogis(0.5 * d$x - d$b)  # a logical response
  d
}

# The data forms, each with the data.frame the oracle fits (what a query
# returns may differ from what was written: SQLite stores a logical as 0/1).
logical_forms <- function(d, dir) {
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  forms <- list(`data.frame` = list(data = d, oracle = d),
                CSV = list(data = csv, oracle = d))
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    pq <- file.path(dir, "d.parquet")
    nanoparquet::write_parquet(d, pq)
    forms$parquet <- list(data = pq, oracle = d)
  }
  forms
}

test_that("bigLm and bigGlm name a logical term bTRUE and fit it as lm and glm do, on every data form", {
  d <- logical_fixture()
  dir <- withr::local_tempdir()
  forms <- logical_forms(d, dir)
  new <- data.frame(x = c(-1, 0.5, 2), b = c(TRUE, FALSE, TRUE))
  for (form in names(forms)) {
    data <- forms[[form]]$data
    o <- forms[[form]]$oracle
    for (f in list(y ~ x + b, y ~ x * b, y ~ b)) {
      ref <- lm(f, data = o)
      fit <- bigLm(f, data = data, threads = 2)
      label <- paste(form, "bigLm", deparse(f))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
      expect_equal(predict(fit, newdata = new), predict(ref, newdata = new), tolerance = 1e-10, label = label)
    }
    for (f in list(k ~ x + b, k ~ x:b)) {
      ref <- glm(f, family = poisson, data = o)
      fit <- bigGlm(f, family = poisson, data = data, threads = 2)
      label <- paste(form, "bigGlm", deparse(f))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      expect_equal(predict(fit, newdata = new, type = "response"),
                   predict(ref, newdata = new, type = "response"), tolerance = 1e-8, label = label)
    }
    # A logical response stays the 0/1 that binomial() takes, beside a logical term.
    ref <- glm(hit ~ x + b, family = binomial, data = o)
    expect_equal(coef(bigGlm(hit ~ x + b, family = binomial, data = data, threads = 2)), coef(ref),
                 tolerance = 1e-8, label = paste(form, "logical response"))
  }
})

test_that("a logical term of a data.frame takes the chunks road as lm does", {
  d <- logical_fixture()
  withr::local_options(kestrova.road = "chunks")
  for (f in list(y ~ x + b, y ~ x * b))
    expect_equal(coef(bigLm(f, data = d, threads = 2)), coef(lm(f, data = d)), tolerance = 1e-10,
                 label = deparse(f))
})

test_that("a query's logical column is what the query returns, as lm and glm read it", {
  skip_if_not_installed("RSQLite")
  d <- logical_fixture()
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "d", d)
  q <- "select * from d"
  o <- DBI::dbGetQuery(con, q)
  expect_equal(coef(bigLm(y ~ x + b, data = con, query = q, threads = 2)), coef(lm(y ~ x + b, data = o)),
               tolerance = 1e-10)
  expect_equal(coef(bigGlm(k ~ x + b, family = poisson, data = con, query = q, threads = 2)),
               coef(glm(k ~ x + b, family = poisson, data = o)), tolerance = 1e-8)
})

test_that("importBigMatrix names the logical columns it stored as 0 and 1", {
  d <- logical_fixture(20)
  dir <- withr::local_tempdir()
  for (form in names(forms <- logical_forms(d, dir))[-1L]) {
    bm <- importBigMatrix(forms[[form]]$data, file.path(dir, paste0(form, ".bin")), threads = 1)
    expect_identical(attr(bm, "logicals"), c("b", "hit"), label = form)
    expect_identical(bm[, "b"], as.double(d$b), label = form)
  }
})

test_that("bigGlm of a CSV file takes a logical column as subset as glm does, alone or in a term too", {
  d <- logical_fixture()
  d$keep <- d$x > -0.5
  d$keep[c(3, 17)] <- NA
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  cases <- list(
    list(f = k ~ x, subset = quote(keep)),
    list(f = k ~ x, subset = quote(!keep & x < 1)),
    list(f = k ~ x + b, subset = quote(b)),
    list(f = k ~ x + b, subset = quote(keep | b)))
  for (case in cases) {
    ref <- eval(bquote(glm(.(case$f), poisson(), data = d, subset = .(case$subset))))
    fit <- eval(bquote(bigGlm(.(case$f), poisson(), data = csv, subset = .(case$subset), threads = 2)))
    label <- deparse(case$subset)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
    expect_equal(nobs(fit), nobs(ref), label = label)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = label)
  }
})
