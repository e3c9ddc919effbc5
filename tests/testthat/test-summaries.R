# The colSums, colMeans, colMins, colMaxs, crossprod and %*% methods for
# big.matrix against base R on x[, , drop = FALSE].

test_that("every method gives what base R gives on x[,], in every element type, with and without NA, on a matrix and a view", {
  for (case in summary_cases()) {
    x <- case$x
    X <- x[, , drop = FALSE]
    v <- c(0.5, -3, 2.25, 1)[seq_len(ncol(x))]
    w <- c(2L, NA, -1L, 3L)[seq_len(ncol(x))]
    u <- c(1, -0.25, 4, 0, 8, -2)[seq_len(nrow(x))]
    info <- case$info
    expect_unchanged(x, {
      for (na.rm in c(FALSE, TRUE)) {
        expect_identical(colSums(x, na.rm = na.rm), colSums(X, na.rm = na.rm), info = info)
        expect_identical(colMeans(x, na.rm = na.rm), colMeans(X, na.rm = na.rm), info = info)
        expect_identical(colMins(x, na.rm = na.rm), apply(X, 2, min, na.rm = na.rm), info = info)
        expect_identical(colMaxs(x, na.rm = na.rm), apply(X, 2, max, na.rm = na.rm), info = info)
      }
      expect_identical(crossprod(x), crossprod(X), info = info)
      expect_identical(crossprod(x, NULL), crossprod(X), info = info)
      # Two threads take the tiles as one does.
      expect_identical(call_big("crossprod_na_big", x@address, 2L), unname(crossprod(X)), info = info)
      expect_identical(x %*% v, X %*% v, info = info)
      expect_identical(x %*% w, X %*% w, info = info)
      expect_identical(u %*% x, u %*% X, info = info)
    })
  }
})

test_that("the fixtures hold NA and NaN where base R's answers tell them apart", {
  X <- summary_fixture("double", missing = TRUE)[, , drop = FALSE]
  expect_identical(is.nan(colSums(X)), c(a = FALSE, b = FALSE, c = TRUE, d = FALSE))
  expect_identical(is.na(colSums(X)), c(a = FALSE, b = TRUE, c = TRUE, d = TRUE))
  expect_false(identical(crossprod(X), t(crossprod(X))))
  x <- summary_fixture("float", missing = TRUE)
  expect_identical(is.nan(colSums(x)), c(a = FALSE, b = FALSE, c = TRUE, d = FALSE))
  expect_identical(colMins(x), c(a = min(x[, 1]), b = NA, c = NA, d = NA))
})

test_that("sums, means and products are doubles that do not wrap around in the element type", {
  cases <- list(
    list(type = "char", values = c(100, 100, 100)),
    list(type = "short", values = c(30000, 30000)),
    list(type = "integer", values = c(2147483647, 1)),
    list(type = "float", values = c(2^24, 1, 4097))
  )
  for (case in cases) {
    x <- big(case$values, case$type)
    X <- x[, , drop = FALSE]
    expect_identical(colSums(x), sum(case$values), info = case$type)
    expect_identical(colMeans(x), colMeans(X), info = case$type)
    expect_identical(crossprod(x), matrix(sum(case$values^2)), info = case$type)
    expect_identical(x %*% 2, X %*% 2, info = case$type)
    expect_identical(rep(1, length(case$values)) %*% x, matrix(sum(case$values)), info = case$type)
  }
})

test_that("floating columns are summed in long double in row order, as base R sums them", {
  skip_if_not(capabilities("long.double"))
  x <- big(cbind(c(2^53, 1, 1), c(1e308, 1e308, -1e308), c(0.1, 0.2, 0.3)))
  X <- x[, , drop = FALSE]
  expect_identical(colSums(x), colSums(X))
  expect_identical(colSums(x)[1:2], c(2^53 + 2, 1e308))
  expect_identical(colMeans(x), colMeans(X))
})

test_that("a column left without values gives Inf or -Inf with one warning, and double results", {
  for (type in names(element_types)) {
    values <- table_values(type, n = 3, p = 3)
    colnames(values) <- c("a", "b", "c")
    old <- options(bigmemory.typecast.warning = FALSE)
    x <- seen(bigmemory::as.big.matrix(values, type = element_types[[type]]$type))
    x[, "a"] <- missing_value(type)
    x[, "c"] <- missing_value(type)
    options(old)
    X <- x[, , drop = FALSE]
    expect_identical(capture_warnings(mins <- colMins(x, na.rm = TRUE)),
                     "no non-missing arguments to min; returning Inf", info = type)
    expect_identical(mins, suppressWarnings(apply(X, 2, min, na.rm = TRUE)), info = type)
    expect_identical(capture_warnings(maxs <- colMaxs(x, na.rm = TRUE)),
                     "no non-missing arguments to max; returning -Inf", info = type)
    expect_identical(maxs, suppressWarnings(apply(X, 2, max, na.rm = TRUE)), info = type)
    expect_type(mins, "double")
    expect_silent(expect_identical(colMins(x), apply(X, 2, min), info = type))
    expect_identical(colSums(x, na.rm = TRUE), colSums(X, na.rm = TRUE), info = type)
    expect_identical(colMeans(x, na.rm = TRUE), colMeans(X, na.rm = TRUE), info = type)
  }
})

test_that("no rows or no columns give what base R gives on an empty matrix", {
  for (type in names(element_types)) {
    r_type <- if (element_types[[type]]$result == "double") "double" else "integer"
    bm_type <- element_types[[type]]$type
    no_rows <- empty_view(bm_type)  # 0 x 3
    X <- matrix(vector(r_type, 0), 0, 3)
    expect_identical(colSums(no_rows), colSums(X), info = type)
    expect_identical(colMeans(no_rows), colMeans(X), info = type)
    expect_warning(mins <- colMins(no_rows), "returning Inf", fixed = TRUE)
    expect_identical(mins, suppressWarnings(apply(X, 2, min)), info = type)
    expect_warning(maxs <- colMaxs(no_rows), "returning -Inf", fixed = TRUE)
    expect_identical(maxs, suppressWarnings(apply(X, 2, max)), info = type)
    expect_identical(crossprod(no_rows), crossprod(X), info = type)
    expect_identical(no_rows %*% c(1, 2, 3), X %*% c(1, 2, 3), info = type)
    expect_identical(numeric(0) %*% no_rows, numeric(0) %*% X, info = type)

    no_columns <- empty_view(bm_type, rows = FALSE)  # 2 x 0
    X <- matrix(vector(r_type, 0), 2, 0)
    expect_identical(colSums(no_columns), colSums(X), info = type)
    expect_identical(colMins(no_columns, na.rm = TRUE), apply(X, 2, min, na.rm = TRUE), info = type)
    expect_identical(crossprod(no_columns), crossprod(X), info = type)
    expect_identical(no_columns %*% numeric(0), X %*% numeric(0), info = type)
    expect_identical(c(1, 2) %*% no_columns, c(1, 2) %*% X, info = type)
  }
})

test_that("the matrix is read in place, never into R", {
  x <- summary_fixture("short", missing = TRUE)
  X <- x[, , drop = FALSE]
  u <- unreadable(x)
  expect_error(u[, ], "the elements were read into R")
  expect_identical(colSums(u), colSums(X))
  expect_identical(colMeans(u, na.rm = TRUE), colMeans(X, na.rm = TRUE))
  expect_identical(colMins(u), apply(X, 2, min))
  expect_identical(colMaxs(u, na.rm = TRUE), apply(X, 2, max, na.rm = TRUE))
  expect_identical(crossprod(u), crossprod(X))
  expect_identical(u %*% c(1, 2, 3, 4), X %*% c(1, 2, 3, 4))
  expect_identical(1:6 %*% u, 1:6 %*% X)
})

test_that("arguments are checked, with messages naming them", {
  x <- summary_fixture("double")  # 6 x 4
  for (summary in list(colSums, colMeans, colMins, colMaxs)) {
    expect_error(summary(x, na.rm = "yes"), "'na.rm' must be TRUE or FALSE, not \"yes\"", fixed = TRUE)
    expect_error(summary(x, na.rm = NA), "'na.rm' must be TRUE or FALSE, not NA", fixed = TRUE)
    expect_error(summary(x, na.rm = c(TRUE, FALSE)),
                 "'na.rm' must be TRUE or FALSE, not a logical vector of length 2", fixed = TRUE)
  }
  expect_error(colSums(x, dims = 2), "'dims' must be 1 for a big.matrix, not 2", fixed = TRUE)
  expect_error(colMeans(x, dims = 2), "'dims' must be 1 for a big.matrix, not 2", fixed = TRUE)
  expect_error(x %*% c(1, 2, 3), "'y' must be a numeric vector of length 4, not 3", fixed = TRUE)
  expect_error(1:5 %*% x, "'x' must be a numeric vector of length 6, not 5", fixed = TRUE)
  expect_error(x %*% factor(1:4), "'y' must be a numeric vector of length 4, not a factor of length 4",
               fixed = TRUE)

  raw <- seen(bigmemory::big.matrix(2, 2, type = "raw", init = 1))
  message <- "'x' must be a big.matrix of type \"char\", \"short\", \"integer\", \"float\" or \"double\", not \"raw\""
  for (summary in list(colSums, colMeans, colMins, colMaxs, crossprod, function(x) x %*% c(1, 1)))
    expect_error(summary(raw), message, fixed = TRUE)
  expect_error(c(1, 1) %*% raw, sub("'x'", "'y'", message), fixed = TRUE)

  separated <- seen(bigmemory::big.matrix(2, 2, type = "double", init = 1, separated = TRUE))
  expect_error(colSums(separated), "separated columns is not supported", fixed = TRUE)
})

test_that("the entry points refuse what would read out of bounds, whoever calls them", {
  x <- summary_fixture("integer")
  expect_cpp_error(call_big("prod_vec_na_big", x@address, c(1, 2), 1L),
                   "y must have one value per column of the big.matrix")
  expect_cpp_error(call_big("prod_vec_na_big_right", c(1, 2), x@address, 1L),
                   "y must have one value per row of the big.matrix")
  expect_cpp_error(call_big("crossprod_na_big", x@address, -1L),
                   "threads must be a whole number of at least 1")
  expect_cpp_error(call_big("colsums_na_big", x@address, NA, 1L), "na_rm must be TRUE or FALSE")
})

test_that("colMins and colMaxs of an ordinary matrix are matrixStats', with apply's values", {
    m <- matrix(c(3, NA, 1, 4, 5, 9), 3, dimnames = list(NULL, c("a", "b")))
    expect_identical(colMins(m), matrixStats::colMins(m))
    expect_identical(colMaxs(m, na.rm = TRUE), matrixStats::colMaxs(m, na.rm = TRUE))
    expect_identical(colMins(m, useNames = TRUE), apply(m, 2, min))
    expect_identical(colMaxs(m, na.rm = TRUE, useNames = TRUE), apply(m, 2, max, na.rm = TRUE))
})
