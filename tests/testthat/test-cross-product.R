test_that("the cross product matches base R in every element type", {
  for (type in names(element_types)) {
    values <- table_values(type)
    x <- big(values, type)
    S <- expect_unchanged(x, call_big("crossprod_big", x@address))
    expect_identical(S, as_element_result(crossprod(values), type), info = type)
    expect_identical(S, t(S), info = type)
  }
})

test_that("1 x 1 cross products wrap in the element type", {
  one <- function(values, type) call_big("crossprod_big", big(values, type)@address)
  expect_identical(one(c(8, 1), "char"), matrix("A"))
  expect_identical(charToRaw(one(c(8, 8), "char")[1, 1]), as.raw(0x80))
  expect_identical(one(c(16, 0), "char"), matrix(""))
  expect_identical(one(c(200, 200), "short"), matrix(14464L))
  expect_identical(one(c(32768L, 32768L), "integer"), matrix(NA_integer_))
  # 4097^2 = 2^24 + 2^13 + 1 is not a float: the sum stays in single precision.
  expect_identical(one(4097, "float"), matrix(2^24 + 2^13))
  expect_identical(one(4097, "double"), matrix(4097^2))
})

test_that("the result is exactly symmetric for inexact doubles", {
  set.seed(7)
  values <- matrix(rnorm(300 * 17), 300)
  S <- call_big("crossprod_big", big(values)@address)
  expect_identical(S, t(S))
  expect_equal(S, crossprod(values))
})

test_that("no columns give a 0 x 0 matrix, no rows a zero matrix", {
  zero <- list(char = "", short = 0L, integer = 0L, float = 0, double = 0)
  for (type in names(element_types)) {
    expect_identical(call_big("crossprod_big", empty_view(element_types[[type]]$type, rows = FALSE)@address),
                     matrix(zero[[type]], 0, 0), info = type)
    expect_identical(call_big("crossprod_big", empty_view(element_types[[type]]$type)@address),
                     matrix(zero[[type]], 3, 3), info = type)
  }
})

test_that("more columns than a 32-bit count of p x p entries allows are refused", {
  x <- seen(bigmemory::big.matrix(1, 46341, type = "char", init = 0))
  expect_cpp_error(call_big("crossprod_big", x@address),
                   paste("crossprod_big supports at most 46340 columns: the p x p result would have",
                         "more than 2147483647 entries"))
})
