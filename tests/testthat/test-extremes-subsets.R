# colMins and colMaxs of a big.matrix with rows, cols and useNames, against
# base R on x[rows, cols] and against matrixStats on x[,].

extremes <- list(colMins = list(fun = colMins, base = min, stats = matrixStats::colMins),
                 colMaxs = list(fun = colMaxs, base = max, stats = matrixStats::colMaxs))

# Each set picks rows of one range (in any order, with repeats) and any
# columns: runs of consecutive columns, out of order, repeated, by name or
# logical, so the result is stitched together from several views.
subset_arguments <- list(
  list(rows = 2:5),
  list(rows = c(5, 3, 4, 3)),
  list(rows = c(FALSE, TRUE, TRUE, TRUE, FALSE, FALSE)),
  list(rows = c("r3", "r4"), cols = c("d", "b")),
  list(cols = c(4, 1, 2)),
  list(cols = c(3, 1, 2)),
  list(cols = c(2, 3, 2, 1, 4)),
  list(cols = c(2, 3, 2, 1)),
  list(cols = c(TRUE, FALSE, TRUE, TRUE)),
  list(cols = -2),
  list(rows = 1:6, cols = 1:4),
  list(rows = 3, cols = 3),
  list(rows = 2:6, cols = c(3, 4, 1), useNames = FALSE),
  list(useNames = FALSE),
  list(useNames = TRUE)
)

# The positions of the same subset in the R matrix, as `[` picks them; NULL
# for a subset that this matrix does not have (the sets are written for the
# 6 x 4 fixture, and a view of it is smaller).
pick <- function(index, n, names) {
  all <- stats::setNames(seq_len(n), names)
  if (is.null(index)) return(unname(all))
  if (is.logical(index) && length(index) > n) return(NULL)
  picked <- unname(all[index])
  if (anyNA(picked)) NULL else picked
}

test_that("rows and cols give base R's values on x[rows, cols], for every type", {
  for (case in summary_cases()) {
    x <- case$x
    X <- x[, , drop = FALSE]
    for (args in subset_arguments) {
      rows <- pick(args$rows, nrow(X), rownames(X))
      cols <- pick(args$cols, ncol(X), colnames(X))
      if (is.null(rows) || is.null(cols)) next
      for (name in names(extremes)) for (na.rm in c(FALSE, TRUE)) {
        info <- paste(case$info, name, deparse(args), "na.rm =", na.rm)
        got <- suppressWarnings(do.call(extremes[[name]]$fun, c(list(x), args, list(na.rm = na.rm))))
        want <- suppressWarnings(apply(X[rows, cols, drop = FALSE], 2, extremes[[name]]$base, na.rm = na.rm))
        if (isFALSE(args$useNames)) want <- unname(want)
        expect_identical(got, want, info = info)
      }
    }
  }
})

test_that("rows and cols agree with matrixStats on x[,] where no NaN is involved", {
  for (type in names(element_types)) {
    x <- summary_fixture(element_types[[type]]$type)
    old <- options(bigmemory.typecast.warning = FALSE)
    x[2, "b"] <- missing_value(element_types[[type]]$type)
    options(old)
    X <- x[, , drop = FALSE]
    for (args in subset_arguments) for (name in names(extremes)) for (na.rm in c(FALSE, TRUE)) {
      # matrixStats takes positions, not names.
      stats_args <- args
      stats_args$useNames <- !isFALSE(args$useNames)
      if (!is.null(args$rows)) stats_args$rows <- pick(args$rows, nrow(X), rownames(X))
      if (!is.null(args$cols)) stats_args$cols <- pick(args$cols, ncol(X), colnames(X))
      expect_equal(do.call(extremes[[name]]$fun, c(list(x), args, list(na.rm = na.rm))),
                   do.call(extremes[[name]]$stats, c(list(X), stats_args, list(na.rm = na.rm))),
                   info = paste(type, name, deparse(args), "na.rm =", na.rm))
    }
  }
})

test_that("no rows, or no columns, give what base R gives on the empty subset", {
  for (type in c("short", "double")) {
    x <- summary_fixture(type)
    X <- x[, , drop = FALSE]
    expect_warning(mins <- colMins(x, rows = integer(0)), "returning Inf", fixed = TRUE)
    expect_identical(mins, suppressWarnings(apply(X[integer(0), , drop = FALSE], 2, min)), info = type)
    expect_warning(maxs <- colMaxs(x, rows = integer(0), cols = 2:3), "returning -Inf", fixed = TRUE)
    expect_identical(maxs, suppressWarnings(apply(X[integer(0), 2:3, drop = FALSE], 2, max)), info = type)
    expect_identical(colMins(x, cols = integer(0)), colMins(x)[0], info = type)
  }
})

test_that("a subset is read in place, never into R", {
  x <- summary_fixture("integer", missing = TRUE)
  X <- x[, , drop = FALSE]
  u <- unreadable(x)
  expect_identical(colMins(u, rows = 2:5, cols = c(4, 1, 2)), apply(X[2:5, c(4, 1, 2)], 2, min))
  expect_identical(colMaxs(u, cols = "b", na.rm = TRUE), apply(X[, "b", drop = FALSE], 2, max, na.rm = TRUE))
})

test_that("subsets that cannot be read in place, and bad arguments, are refused by name", {
  x <- summary_fixture("double")  # 6 x 4, rows r1..r6, columns a..d
  errors <- list(
    list(args = list(rows = c(1, 3)), message = "'rows' must pick the rows of one contiguous range"),
    list(args = list(rows = 7), message = "'rows' picks rows that 'x' does not have"),
    list(args = list(rows = "r9"), message = "'rows' picks rows that 'x' does not have"),
    list(args = list(cols = 5), message = "'cols' picks columns that 'x' does not have"),
    list(args = list(cols = c(1, NA)), message = "'cols' must be indices, logicals or names of columns"),
    list(args = list(cols = list(1)), message = "'cols' must be indices, logicals or names of columns"),
    list(args = list(useNames = "yes"), message = "'useNames' must be TRUE, FALSE or NA, not \"yes\""),
    list(args = list(dim. = c(6L, 4L)), message = "a big.matrix takes no arguments beyond")
  )
  for (name in names(extremes)) for (case in errors)
    expect_error(do.call(extremes[[name]]$fun, c(list(x), case$args)), case$message, fixed = TRUE,
                 info = paste(name, deparse(case$args)))

  local <- bigmemory::big.matrix(3, 2, type = "double", init = 1, shared = FALSE)
  expect_identical(colMins(local), c(1, 1))
  expect_error(colMins(local, cols = 2), "need a shared or file-backed big.matrix", fixed = TRUE)
})
