# bigLm's refusal of an infinite response: the pass's sum of y tells a y
# without infinities on the rows it took, and y is searched otherwise;
# an infinity on a row the sum did not see is refused all the same.

test_that("an infinite response is refused wherever it stands, a large finite one is fitted", {
    set.seed(5)
    X <- cbind(a = rnorm(8), b = rnorm(8))
    withNA <- X
    withNA[3, 2] <- NA
    y <- rnorm(8)
    cases <- list(
        list("on a row with NA in x", withNA, replace(y, 3, Inf), NULL, "holds 1 infinite values \\(the first, Inf, at row 3\\)"),
        list("on a row of weight 0", X, replace(y, 6, -Inf), c(1, 1, 1, 1, 1, 0, 1, 1),
             "holds 1 infinite values \\(the first, -Inf, at row 6\\)"),
        list("both signs", X, replace(y, c(2, 7), c(Inf, -Inf)), NULL, "holds 2 infinite values \\(the first, Inf, at row 2\\)"),
        list("beside an NA in y", X, replace(y, c(1, 4), c(NA, Inf)), NULL, "holds 1 infinite values \\(the first, Inf, at row 4\\)"))
    for (case in cases)
        expect_error(bigLm(bigmemory::as.big.matrix(case[[2]]), case[[3]], weights = case[[4]]), case[[5]],
                     info = case[[1]])
    huge <- y * 1e200  # its squares overflow; its sum does not
    fit <- bigLm(bigmemory::as.big.matrix(X), huge)
    expect_equal(unname(coef(fit)), unname(lm.fit(X, huge)$coefficients), tolerance = 1e-10)
})
