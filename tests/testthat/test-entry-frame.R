frame <- compile_native("frame_caller.cpp")

test_that("an exception outside std::exception is reported by each frame in its own words", {
    expect_error(frame$standardFrameThrowing(FALSE), "^c\\+\\+ exception \\(unknown reason\\)$")
    expect_error(frame$forwardingFrameThrowing(FALSE), "^C\\+\\+ exception \\(unknown reason\\)$")
    for (thrower in list(frame$standardFrameThrowing, frame$forwardingFrameThrowing)) {
        e <- tryCatch(thrower(TRUE), error = identity)
        expect_identical(conditionMessage(e), "out of range")
        expect_identical(class(e), c("std::range_error", "C++Error", "error", "condition"))
    }
})

test_that("a fit leaves the random-number scope exactly once, failed or not", {
    x <- as_big(matrix(rnorm(20), 10))
    depth <- frame$rngDepth()
    .Call("bigLm_Impl", x@address, rnorm(10), 0L, 1L, PACKAGE = "Kestrova")
    expect_identical(frame$rngDepth(), depth)
    failures <- list(
        quote(.Call("bigLm_Impl", x@address, rnorm(10), 9L, 1L, PACKAGE = "Kestrova")),
        quote(.Call("bigLm_Impl", x@address, rnorm(3), 0L, 1L, PACKAGE = "Kestrova")),
        quote(.Call("bigLm_Impl", x@address, rnorm(10), 0L, "a", PACKAGE = "Kestrova")),
        quote(.Call("bigLm_Impl", 1, rnorm(10), 0L, 1L, PACKAGE = "Kestrova")))
    for (call in failures) {
        expect_error(eval(call))
        expect_identical(frame$rngDepth(), depth)
    }
})

test_that("accepting the handle clears the external pointer's tag and protected value", {
    X <- matrix(rnorm(20), 10)
    x <- as_big(X)
    frame$setPointerExtras(x@address, as.name("tag"), list(1))
    .Call("bigLm_Impl", x@address, rnorm(10), 0L, 1L, PACKAGE = "Kestrova")
    expect_identical(frame$pointerExtras(x@address), list(NULL, NULL))
    frame$setPointerExtras(x@address, as.name("tag"), list(1))
    expect_error(.Call("bigLm_Impl", x@address, rnorm(3), 0L, 1L, PACKAGE = "Kestrova"))
    expect_identical(frame$pointerExtras(x@address), list(NULL, NULL))
    expect_identical(snapshot(x), X)
})
