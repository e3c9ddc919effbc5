test_that("products match base R for int and double, other types are unavailable", {
  for (type in names(element_types)) {
    values <- table_values(type)
    x <- big(values, type)
    if (type %in% c("integer", "double")) {
      v <- if (type == "integer") c(1000L, -77L, 1023L) else c(0.5, -3, 2.25)
      u <- if (type == "integer") c(-1023L, 5L, 999L, 1L, 400L) else c(1, -0.25, 4, 0, 8)
      expect_unchanged(x, {
        expect_identical(call_big("prod_vec_big", x@address, v),
                         as_element_result(drop(values %*% v), type), info = type)
        expect_identical(call_big("prod_vec_big_right", u, x@address),
                         as_element_result(drop(u %*% values), type), info = type)
      })
    } else {
      # Reported before anything about the vector, even one of the wrong
      # length or type.
      for (v in list(c(1, 1, 1), 1:2, "a")) {
        expect_unchanged(x, {
          expect_cpp_error(call_big("prod_vec_big", x@address, v), "Unavailable type for provided big.matrix")
          expect_cpp_error(call_big("prod_vec_big_right", v, x@address), "Unavailable type for provided big.matrix")
        })
      }
    }
  }
})

test_that("the worked 3 x 2 examples", {
  x <- big(rbind(c(1, 2), c(3, 4), c(5, 6)))
  expect_identical(call_big("prod_vec_big", x@address, c(1, 1)), c(3, 7, 11))
  expect_identical(call_big("prod_vec_big_right", c(1, 1, 1), x@address), c(9, 12))
  i <- big(rbind(c(1L, 2L), c(3L, 4L), c(5L, 6L)), "integer")
  expect_identical(call_big("prod_vec_big", i@address, c(1L, 1L)), c(3L, 7L, 11L))
})

test_that("int products wrap around", {
  x <- big(2147483647L, "integer")
  expect_identical(call_big("prod_vec_big", x@address, 2L), -2L)
  expect_identical(call_big("prod_vec_big_right", 2L, x@address), -2L)
})

test_that("the vector is checked for its type, then for its length", {
  x <- big(rbind(c(1, 2), c(3, 4), c(5, 6)))
  i <- big(rbind(c(1L, 2L), c(3L, 4L), c(5L, 6L)), "integer")
  cases <- list(
    list(x, c(1, 1, 1), c(1, 1), "Dimensions imcompatible", "Rcpp::exception"),
    list(i, c(1, 1), c(1, 1, 1), "Wrong R type for mapped vector", "std::invalid_argument"),
    list(i, c(1, 1, 1), c(1, 1), "Wrong R type for mapped vector", "std::invalid_argument"),
    list(i, c(TRUE, TRUE), c(TRUE, TRUE, TRUE), "Wrong R type for mapped vector", "std::invalid_argument"),
    list(x, 1:2, 1:3, "Wrong R type for mapped vector", "std::invalid_argument"),
    list(x, as.raw(1:3), as.raw(1:2), "Wrong R type for mapped vector", "std::invalid_argument"),
    list(x, c("a", "b"), c("a", "b", "c"), "not compatible with requested type", "Rcpp::not_compatible"),
    list(i, list(1L, 1L), NULL, "not compatible with requested type", "Rcpp::not_compatible")
  )
  for (case in cases) {
    expect_unchanged(case[[1]], {
      expect_cpp_error(call_big("prod_vec_big", case[[1]]@address, case[[2]]), case[[4]], case[[5]])
      expect_cpp_error(call_big("prod_vec_big_right", case[[3]], case[[1]]@address), case[[4]], case[[5]])
    })
  }
})

test_that("no rows or no columns give zeros or empty vectors", {
  for (type in c("integer", "double")) {
    zero <- vector(type, 1)
    empty <- vector(type, 0)
    rows <- empty_view(type, rows = FALSE)  # 2 x 0
    expect_identical(call_big("prod_vec_big", rows@address, empty), rep(zero, 2), info = type)
    expect_identical(call_big("prod_vec_big_right", rep(zero, 2), rows@address), empty, info = type)
    cols <- empty_view(type)  # 0 x 3
    expect_identical(call_big("prod_vec_big", cols@address, rep(zero, 3)), empty, info = type)
    expect_identical(call_big("prod_vec_big_right", empty, cols@address), rep(zero, 3), info = type)
  }
})
