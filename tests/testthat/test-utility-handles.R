# The six utilities, called on one handle; the products with a vector that
# fits the matrix, so that only the handle can fail.
call_all <- function(address, p = 2, n = 2) {
  v <- function(length) numeric(length)
  list(
    colsums_big = function() call_big("colsums_big", address),
    colmin_big = function() call_big("colmin_big", address),
    colmax_big = function() call_big("colmax_big", address),
    crossprod_big = function() call_big("crossprod_big", address),
    prod_vec_big = function() call_big("prod_vec_big", address, v(p)),
    prod_vec_big_right = function() call_big("prod_vec_big_right", v(n), address)
  )
}

test_that("a raw big.matrix has an undefined type for all six entry points", {
  x <- seen(bigmemory::big.matrix(2, 2, type = "raw", init = 1))
  for (entry in call_all(x@address))
    expect_unchanged(x, expect_cpp_error(entry(), "Undefined type for provided big.matrix"))
})

test_that("anything but a live external pointer is refused by all six", {
  x <- big(matrix(1, 2, 2))
  for (entry in call_all(x))
    expect_cpp_error(entry(), "expecting an external pointer", "Rcpp::not_compatible")
  for (entry in call_all(null_address(x)))
    expect_cpp_error(entry(), "external pointer is not valid")
})

test_that("separated columns are refused by all six", {
  x <- seen(bigmemory::big.matrix(2, 2, type = "double", init = 1, separated = TRUE))
  message <- "big.matrix with separated columns is not supported: create it with separated = FALSE"
  for (entry in call_all(x@address))
    expect_cpp_error(entry(), message)
})

test_that("row and column offsets of a sub.big.matrix are honoured in every element type", {
  for (type in names(element_types)) {
    values <- table_values(type, n = 7, p = 5)
    parent <- big(values, type)
    view <- seen(bigmemory::sub.big.matrix(parent, firstRow = 2, lastRow = 5, firstCol = 2, lastCol = 4))
    block <- values[2:5, 2:4]
    expect_identical(call_big("colsums_big", view@address), as_element_result(colSums(block), type), info = type)
    expect_identical(call_big("colmin_big", view@address), as_element_result(apply(block, 2, min), type), info = type)
    expect_identical(call_big("colmax_big", view@address), as_element_result(apply(block, 2, max), type), info = type)
    expect_identical(call_big("crossprod_big", view@address), as_element_result(crossprod(block), type), info = type)
    if (type %in% c("integer", "double")) {
      v <- as.vector(c(3, -1, 2), type)
      u <- as.vector(c(1, 2, -2, 5), type)
      expect_identical(call_big("prod_vec_big", view@address, v),
                       as_element_result(drop(block %*% v), type), info = type)
      expect_identical(call_big("prod_vec_big_right", u, view@address),
                       as_element_result(drop(u %*% block), type), info = type)
    }
  }
})
