test_that("column sums, minima and maxima match base R in every element type", {
  for (type in names(element_types)) {
    values <- table_values(type)
    x <- big(values, type)
    expect_unchanged(x, {
      expect_identical(call_big("colsums_big", x@address),
                       as_element_result(colSums(values), type), info = type)
      expect_identical(call_big("colmin_big", x@address),
                       as_element_result(apply(values, 2, min), type), info = type)
      expect_identical(call_big("colmax_big", x@address),
                       as_element_result(apply(values, 2, max), type), info = type)
    })
  }
})

test_that("sums are formed in the element type itself", {
  char <- big(cbind(c(60, 5, 0), c(100, 100, 100)), "char")
  expect_identical(call_big("colsums_big", char@address), c("A", rawToChar(as.raw(44))))
  expect_identical(call_big("colsums_big", big(c(30000, 30000), "short")@address), -5536L)
  expect_identical(call_big("colsums_big", big(c(2147483647L, 1L), "integer")@address), NA_integer_)
  expect_identical(call_big("colsums_big", big(c(2^24, 1), "float")@address), 2^24)
})

test_that("char extremes compare signed values", {
  x <- big(c(-1, 1), "char")
  expect_identical(call_big("colmin_big", x@address), rawToChar(as.raw(255)))
  expect_identical(call_big("colmax_big", x@address), rawToChar(as.raw(1)))
})

test_that("an integer NA is an ordinary value, the smallest one", {
  x <- big(c(NA, 5L), "integer")
  expect_identical(call_big("colmin_big", x@address), NA_integer_)
  expect_identical(call_big("colmax_big", x@address), 5L)
  expect_identical(call_big("colsums_big", x@address), -2147483643L)
})

test_that("a NaN column reports NaN, and NA wins over NaN, as in base R", {
  values <- cbind(c(1, NaN, 3), c(NaN, NA, 2), c(NA, NaN, 2), c(-Inf, 1, Inf))
  x <- big(values, "double")
  mins <- call_big("colmin_big", x@address)
  maxs <- call_big("colmax_big", x@address)
  expect_identical(mins, apply(values, 2, min))
  expect_identical(maxs, apply(values, 2, max))
  expect_identical(is.nan(mins), c(TRUE, FALSE, FALSE, FALSE))
  expect_identical(is.na(mins), c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(call_big("colsums_big", x@address), c(NaN, NA, NA, NaN))

  # The same over long columns, where rows are taken a block at a time:
  # a NaN after thousands of rows, NaN then NA in different blocks,
  # infinities of both signs without NaN. bigmemory stores NA and the
  # infinities of a float matrix as FLT_MIN, so float gets the NaN column.
  long <- matrix(rep(c(-3.5, 2, 7.25, 0.5), length.out = 5000 * 4), 5000)
  long[3001, 1] <- NaN
  long[c(100, 4500), 2] <- c(NaN, NA)
  long[c(10, 2600), 3] <- c(Inf, -Inf)
  for (case in list(list(type = "double", columns = 1:4), list(type = "float", columns = c(1, 4)))) {
    values <- long[, case$columns]
    x <- big(values, case$type)
    expect_identical(call_big("colmin_big", x@address), apply(values, 2, min), info = case$type)
    expect_identical(call_big("colmax_big", x@address), apply(values, 2, max), info = case$type)
    expect_identical(is.nan(call_big("colmin_big", x@address)), case$columns == 1, info = case$type)
  }
})

test_that("no columns give empty vectors of the result type", {
  for (type in names(element_types)) {
    x <- empty_view(element_types[[type]]$type, rows = FALSE)
    empty <- vector(element_types[[type]]$result, 0)
    for (entry in c("colsums_big", "colmin_big", "colmax_big"))
      expect_identical(call_big(entry, x@address), empty, info = paste(type, entry))
  }
})

test_that("no rows give zero sums, and Inf or NA as extremes", {
  zeros <- list(char = c("", "", ""), short = c(0L, 0L, 0L), integer = c(0L, 0L, 0L),
                float = c(0, 0, 0), double = c(0, 0, 0))
  missing <- list(char = rep(NA_character_, 3), short = rep(NA_integer_, 3),
                  integer = rep(NA_integer_, 3), float = rep(Inf, 3), double = rep(Inf, 3))
  for (type in names(element_types)) {
    x <- empty_view(element_types[[type]]$type)
    expect_identical(call_big("colsums_big", x@address), zeros[[type]], info = type)
    expect_identical(call_big("colmin_big", x@address), missing[[type]], info = type)
    expected_max <- if (is.double(missing[[type]])) -missing[[type]] else missing[[type]]
    expect_identical(call_big("colmax_big", x@address), expected_max, info = type)
  }
})
