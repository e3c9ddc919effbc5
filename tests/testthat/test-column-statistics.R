# colRanges, colVars, colSds, colAnyNAs and colCounts of a big.matrix against
# matrixStats on x[,], and summary() against a table built from x[,].

statistics <- list(
  colRanges = list(fun = colRanges, stats = matrixStats::colRanges, exact = TRUE),
  colVars   = list(fun = colVars,   stats = matrixStats::colVars,   exact = FALSE),
  colSds    = list(fun = colSds,    stats = matrixStats::colSds,    exact = FALSE),
  colAnyNAs = list(fun = colAnyNAs, stats = matrixStats::colAnyNAs, exact = TRUE, no_na_rm = TRUE),
  colCounts = list(fun = colCounts, stats = matrixStats::colCounts, exact = TRUE)
)

# Rows as one range, out of order, with repeats, with gaps, by logical and by
# name, none at all; columns out of order, repeated, by name and negative.
# Written for the 6 x 4 fixture; a set the 5 x 3 view lacks is skipped.
window_arguments <- list(
  list(),
  list(rows = 2:5),
  list(rows = c(5, 3, 4, 3)),
  list(rows = c(1, 6, 2)),
  list(rows = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)),
  list(rows = c("r4", "r2"), cols = c("d", "b")),
  list(rows = integer(0)),
  list(rows = 3),
  list(cols = c(3, 1, 2)),
  list(cols = c(2, 3, 2, 1)),
  list(cols = -2),
  list(cols = integer(0)),
  list(rows = c(6, 1, 1, 4), cols = c(3, 1), useNames = FALSE),
  list(useNames = FALSE)
)

# Positions as `[` picks them; NULL for a subset this matrix does not have.
positions <- function(index, n, names) {
  all <- stats::setNames(seq_len(n), names)
  if (is.null(index)) return(NULL)
  if (is.logical(index) && length(index) != n) return(NA)
  if (is.character(index) && is.null(names)) return(NA)
  picked <- unname(all[index])
  if (anyNA(picked)) NA else picked
}

# matrixStats' call on x[,]: positions instead of names, and names unless
# told otherwise, as a big.matrix gives them.
stats_arguments <- function(args, X) {
  args$useNames <- !isFALSE(args$useNames)
  if (!is.null(args$rows)) args$rows <- positions(args$rows, nrow(X), rownames(X))
  if (!is.null(args$cols)) args$cols <- positions(args$cols, ncol(X), colnames(X))
  args
}

# A value that the fixture holds, in columns a (complete) and, in most
# types, others: what colCounts counts.
count_values <- function(X) list(NA, X[1, 1], X[4, 1], -1e6)

test_that("each statistic gives matrixStats' answer on x[,], for every type, with NA, NaN, na.rm, rows and cols", {
  for (case in summary_cases()) {
    x <- case$x
    X <- x[, , drop = FALSE]
    for (args in window_arguments) {
      want_args <- stats_arguments(args, X)
      if (anyNA(want_args$rows) || anyNA(want_args$cols)) next
      for (name in names(statistics)) {
        s <- statistics[[name]]
        extra <- if (isTRUE(s$no_na_rm)) list(list()) else list(list(na.rm = FALSE), list(na.rm = TRUE))
        if (name == "colCounts")
          extra <- unlist(lapply(extra, function(e) lapply(count_values(X), function(v) c(e, list(value = v)))),
                          recursive = FALSE)
        for (e in extra) {
          info <- paste(case$info, name, deparse(args), deparse(e))
          got <- do.call(s$fun, c(list(x), args, e))
          want <- do.call(s$stats, c(list(X), want_args, e))
          if (s$exact) expect_identical(got, want, info = info)
          else expect_equal(got, want, tolerance = 1e-13, info = info)
        }
      }
    }
  }
})

test_that("a column left without values gives matrixStats' answer, and so does a matrix without rows", {
  for (type in names(element_types)) {
    x <- summary_fixture(element_types[[type]]$type)
    old <- options(bigmemory.typecast.warning = FALSE)
    x[, "b"] <- missing_value(element_types[[type]]$type)
    x[2, "c"] <- missing_value(element_types[[type]]$type)
    options(old)
    X <- x[, , drop = FALSE]
    for (na.rm in c(FALSE, TRUE)) for (args in list(list(), list(rows = 2), list(rows = integer(0)))) {
      info <- paste(type, "na.rm =", na.rm, deparse(args))
      want_args <- c(args, list(na.rm = na.rm, useNames = TRUE))
      expect_identical(do.call(colRanges, c(list(x), args, list(na.rm = na.rm))),
                       do.call(matrixStats::colRanges, c(list(X), want_args)), info = info)
      expect_equal(do.call(colVars, c(list(x), args, list(na.rm = na.rm))),
                       do.call(matrixStats::colVars, c(list(X), want_args)), info = info)
      expect_identical(do.call(colCounts, c(list(x), args, list(value = NA, na.rm = na.rm))),
                       do.call(matrixStats::colCounts, c(list(X), want_args, list(value = NA))), info = info)
    }
  }
})

test_that("values are converted to the type of x[,] before they are counted, as matrixStats converts them", {
  for (type in c("short", "integer", "float", "double")) {
    x <- big(c(3, 3, 4, -2, 7, 3), type = type)
    X <- x[, , drop = FALSE]
    for (value in list(3, 3.7, TRUE, FALSE, -2L, 2.5))
      expect_identical(colCounts(x, value = value), matrixStats::colCounts(X, value = value),
                       info = paste(type, value))
  }
})

test_that("the statistics read the matrix in place, also an ordinary (not shared) one with rows and cols", {
  values <- matrix(c(4, NA, 1, 9, 2, 2, 7, 5, NaN, 3, 8, 0), 4, dimnames = list(NULL, c("a", "b", "c")))
  x <- seen(bigmemory::as.big.matrix(values, shared = FALSE))
  expect_false(bigmemory::is.shared(x))
  hidden <- unreadable(seen(bigmemory::as.big.matrix(values)))
  expect_error(hidden[1, 1], "read into R")
  for (target in list(x, hidden)) {
    expect_identical(colRanges(target, rows = c(4, 1), cols = c(3, 1), na.rm = TRUE),
                     matrixStats::colRanges(values, rows = c(4, 1), cols = c(3, 1), na.rm = TRUE,
                                            useNames = TRUE))
    expect_equal(colSds(target, rows = c(1, 3, 4), na.rm = TRUE),
                 matrixStats::colSds(values, rows = c(1, 3, 4), na.rm = TRUE, useNames = TRUE))
    expect_identical(colAnyNAs(target, cols = 3:2), c(c = TRUE, b = FALSE))
    expect_identical(colCounts(target, value = 2, na.rm = TRUE), c(a = 0L, b = 2L, c = 0L))
    expect_identical(summary(target)[, "NAs"], c(a = 1, b = 0, c = 1))
  }
})

test_that("variances of values far from zero keep their digits, where a sum of squares would lose them all", {
  set.seed(11)
  values <- cbind(offset = 1e9 + runif(70000), small = runif(70000) * 1e-6)
  values[c(5, 69999), 2] <- NA
  x <- seen(bigmemory::as.big.matrix(values))
  want <- c(offset = stats::var(values[, 1]), small = stats::var(values[, 2], na.rm = TRUE))
  expect_equal(colVars(x, na.rm = TRUE), want, tolerance = 1e-12)
  expect_equal(colSds(x, na.rm = TRUE), sqrt(want), tolerance = 1e-12)
  # The naive formula's answer for the offset column is wrong in every digit.
  naive <- (sum(values[, 1]^2) - sum(values[, 1])^2 / nrow(values)) / (nrow(values) - 1)
  expect_gt(abs(naive - want[[1]]) / want[[1]], 1e-3)
})

named_big <- function(values, type) {
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old))
  seen(bigmemory::as.big.matrix(values, type = type))
}

test_that("results are the same to the bit on 1 and 2 threads, over more rows than one group holds", {
  set.seed(12)
  n <- 150001
  values <- cbind(a = rnorm(n) * 1e3 + 1e6, b = round(rnorm(n) * 100), c = rexp(n))
  values[sample(n, 40), 3] <- NA
  for (type in c("float", "double", "integer")) {
    x <- named_big(if (type == "integer") round(values) else values, type)
    rows <- c(n:70000, 3, 3, 140000:150001)
    run <- function(threads) {
      old <- options(Kestrova.threads = threads)
      on.exit(options(old))
      list(colVars(x, na.rm = TRUE), colSds(x, rows = rows, na.rm = TRUE), colRanges(x, na.rm = TRUE),
           colCounts(x, value = NA), colAnyNAs(x), colVars(x, cols = c(3, 1), rows = 2:n))
    }
    one <- run(1)
    expect_identical(run(2), one, info = type)
    X <- x[, , drop = FALSE]
    expect_equal(one[[1]], matrixStats::colVars(X, na.rm = TRUE, useNames = TRUE), tolerance = 1e-12, info = type)
    expect_equal(one[[2]], matrixStats::colSds(X, rows = rows, na.rm = TRUE, useNames = TRUE),
                 tolerance = 1e-12, info = type)
    expect_identical(one[[3]], matrixStats::colRanges(X, na.rm = TRUE, useNames = TRUE), info = type)
  }
})

test_that("summary() of a big.matrix is the table of minimum, maximum, mean and NAs of x[,]", {
  for (case in summary_cases()) {
    x <- case$x
    X <- x[, , drop = FALSE]
    present <- colSums(!is.na(X)) > 0
    want <- cbind(min = ifelse(present, suppressWarnings(apply(X, 2, min, na.rm = TRUE)), NA),
                  max = ifelse(present, suppressWarnings(apply(X, 2, max, na.rm = TRUE)), NA),
                  mean = ifelse(present, colMeans(X, na.rm = TRUE), NA),
                  NAs = colSums(is.na(X)))
    storage.mode(want) <- "double"
    expect_equal(summary(x), want, info = case$info)
  }
  empty <- big(c(NA, NA, 1, 2), nrow = 2)
  expect_identical(summary(empty),
                   cbind(min = c(NA, 1), max = c(NA, 2), mean = c(NA, 1.5), NAs = c(2, 0)))
})

test_that("arguments a big.matrix cannot take are refused, naming the argument", {
  x <- summary_fixture("double")
  expect_error(colVars(x, center = 1), "'center' must be NULL")
  expect_error(colSds(x, center = colMeans(x)), "'center' must be NULL")
  expect_error(colVars(x, refine = TRUE), "no arguments beyond")
  expect_error(colCounts(x, value = "a"), "'value' must be one number")
  expect_error(colCounts(x, value = 1:2), "'value' must be one number")
  expect_error(colRanges(x, na.rm = NA), "'na.rm' must be TRUE or FALSE")
  expect_error(colAnyNAs(x, rows = 7), "'rows' picks rows")
  expect_error(colVars(x, cols = "z"), "'cols' picks columns")
  expect_error(colRanges(x, useNames = "yes"), "'useNames' must be TRUE, FALSE or NA")
  expect_error(colVars(bigmemory::big.matrix(2, 2, type = "raw")), "'x' must be a big.matrix of type")
})

test_that("a data.frame and an ordinary matrix still get matrixStats' answers", {
  m <- matrix(c(3, NA, 1, 4, 5, 9, 2, 8), 4, dimnames = list(NULL, c("a", "b")))
  d <- as.data.frame(m)
  calls <- list(
    list(colRanges, matrixStats::colRanges, list(na.rm = TRUE, useNames = TRUE)),
    list(colVars, matrixStats::colVars, list(rows = 1:3, na.rm = TRUE, useNames = TRUE)),
    list(colSds, matrixStats::colSds, list(cols = 2, useNames = FALSE)),
    list(colAnyNAs, matrixStats::colAnyNAs, list(useNames = TRUE)),
    list(colCounts, matrixStats::colCounts, list(value = 4, rows = c(TRUE, FALSE, TRUE, TRUE)))
  )
  outcome <- function(f, args) tryCatch(do.call(f, args), error = function(e) conditionMessage(e))
  for (call in calls) for (input in list(m, d))
    expect_identical(outcome(call[[1]], c(list(input), call[[3]])),
                     outcome(call[[2]], c(list(input), call[[3]])))
})

test_that("summary() of a big.matrix, read in one pass, has the numbers of colRanges, colMeans and colCounts", {
  set.seed(13)
  n <- 150001
  values <- cbind(a = rnorm(n) * 1e3 + 1e6, b = round(rnorm(n) * 100), c = rexp(n), d = NA, e = rnorm(n))
  values[sample(n, 40), 3] <- NA
  values[c(7, 90000), 5] <- c(Inf, NaN)  # an infinity: the mean is taken again in long double
  for (type in c("double", "float", "integer", "short")) {
    v <- if (type %in% c("integer", "short")) round(pmin(values, 3e4)) else values
    if (type %in% c("integer", "short")) v[, 5] <- round(rnorm(n) * 10)
    x <- named_big(v, type)
    run <- function(threads) {
      old <- options(Kestrova.threads = threads)
      on.exit(options(old))
      summary(x)
    }
    one <- run(1)
    expect_identical(run(2), one, info = type)
    ranges <- colRanges(x, na.rm = TRUE)
    means <- colMeans(x, na.rm = TRUE)
    empty <- colCounts(x, value = NA) == n
    want <- cbind(min = ifelse(empty, NA, suppressWarnings(as.double(ranges[, 1]))),
                  max = ifelse(empty, NA, suppressWarnings(as.double(ranges[, 2]))),
                  mean = ifelse(empty, NA, means), NAs = as.double(colCounts(x, value = NA)))
    rownames(want) <- colnames(x)
    expect_identical(one, want, info = type)
  }
})

test_that("variances from the four-sum sweeps keep their digits, and columns with NA, NaN or Inf get matrixStats' answers", {
  set.seed(14)
  n <- 70001  # more than four groups of rows, and a remainder of four
  values <- cbind(big_mean = 1e12 + rnorm(n), constant = 3.25, wide = rnorm(n) * 1e150,
                  with_inf = rnorm(n), with_nan = rnorm(n), with_na = rnorm(n))
  values[40000, "with_inf"] <- Inf
  values[20001, "with_nan"] <- NaN
  values[n, "with_na"] <- NA
  x <- seen(bigmemory::as.big.matrix(values))
  X <- x[, , drop = FALSE]
  # matrixStats on x[,] for all but the column far from zero, where its
  # answer keeps only five digits (and var()'s ten).
  for (na.rm in c(FALSE, TRUE)) {
    got <- colVars(x, na.rm = na.rm)[-1]
    want <- matrixStats::colVars(X, na.rm = na.rm, useNames = TRUE)[-1]
    expect_equal(got, want, tolerance = 1e-13, info = na.rm)
    expect_identical(is.na(got), is.na(want), info = na.rm)
    expect_identical(is.nan(got), is.nan(want), info = na.rm)
  }
  expect_identical(colVars(x)[["constant"]], 0)
  # Against the variance of the exact differences from the first value (1e12
  # + noise leaves them exact in double): all digits but the last few.
  d <- values[, 1] - values[1, 1]
  expect_equal(colVars(x)[["big_mean"]], sum((d - mean(d))^2) / (n - 1), tolerance = 1e-13)
  old <- options(Kestrova.threads = 2)
  on.exit(options(old))
  two <- colVars(x)
  options(Kestrova.threads = 1)
  expect_identical(colVars(x), two)
})
