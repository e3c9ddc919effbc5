impl <- function(x, y, type = 0L, blocks = 1L)
    .Call("bigLm_Impl", x, y, type, blocks, PACKAGE = "Kestrova")

cpp_classes <- function(cls) c(cls, "C++Error", "error", "condition")

expect_cpp_error <- function(expr, message, cls) {
    e <- tryCatch(expr, error = identity)
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), message)
    expect_identical(class(e), cpp_classes(cls))
    invisible(e)
}

test_that("every failure of a fit is the documented error, in the documented order", {
    set.seed(3)
    X <- matrix(rnorm(40), 20)
    x <- as_big(X)
    y <- rnorm(20)
    dead <- unserialize(serialize(x@address, NULL))
    int <- as_big(matrix(1:40, 20), type = "integer")
    cases <- list(
        list(quote(impl(x@address, y, 0L, 1:2)), "expecting a single value", "Rcpp::not_compatible"),
        list(quote(impl(x@address, y, 0L, "a")), "not compatible with requested type", "Rcpp::not_compatible"),
        list(quote(impl(x@address, y, c(0, 1))), "expecting a single value", "Rcpp::not_compatible"),
        list(quote(impl(x@address, y, "llt")), "not compatible with requested type", "Rcpp::not_compatible"),
        list(quote(impl(x@address, "y")), "not compatible with requested type", "Rcpp::not_compatible"),
        list(quote(impl(x@address, list(1))), "not compatible with requested type", "Rcpp::not_compatible"),
        list(quote(impl(x, y)), "expecting an external pointer", "Rcpp::not_compatible"),
        list(quote(impl(1, y)), "expecting an external pointer", "Rcpp::not_compatible"),
        list(quote(impl(dead, y, 7L)), "external pointer is not valid", "Rcpp::exception"),
        list(quote(impl(int@address, y)), "type for provided big.matrix not available", "Rcpp::exception"),
        list(quote(impl(x@address, y[-1], 5L)), "size mismatch", "std::invalid_argument"),
        list(quote(impl(x@address, y, 2L)), "invalid type", "std::invalid_argument"),
        list(quote(impl(x@address, y, -1L)), "invalid type", "std::invalid_argument"),
        list(quote(impl(x@address, y, NA_integer_)), "invalid type", "std::invalid_argument")
    )
    for (case in cases) {
        expect_cpp_error(eval(case[[1]]), case[[2]], case[[3]])
    }
    expect_identical(snapshot(x), X)
})

test_that("a raw big.matrix is refused", {
    raw <- seen(bigmemory::big.matrix(3, 2, type = "raw"))
    expect_cpp_error(impl(raw@address, 1:3), "type for provided big.matrix not available",
                     "Rcpp::exception")
})

test_that("the condition carries the R call that entered the library", {
    fitter <- function(a) impl(a, 1)
    e <- tryCatch(fitter(1), error = identity)
    expect_identical(e$call, quote(impl(a, 1)))
    expect_named(unclass(e), c("message", "call", "cppstack"))
})
