# subset as row numbers, as lm takes them: positive numbers keep rows,
# negative ones leave them out, zeros are ignored.

rowNumbersData <- function() {
    set.seed(42)
    n <- 300
    df <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample(4, n, TRUE))
    df$y <- 1 + df$x1 - 2 * df$x2 + df$g / 2 + rnorm(n)
    df$b <- as.numeric(df$y > 1.5)
    df
}

test_that("row numbers keep or leave out the rows lm's subset does, on every road", {
    df <- rowNumbersData()
    bm <- bigmemory::as.big.matrix(as.matrix(df))
    keep <- c(0, 5:150, 299)
    drop <- -c(1:40, 200)
    cases <- list(
        list(f = y ~ x1 + x2, data = bm),
        list(f = y ~ x1 + factor(g), data = bm),
        list(f = y ~ x1 + sin(x2), data = bm),
        list(f = y ~ x1 + x2, data = df))
    for (case in cases) for (s in list(keep, drop)) {
        fit <- bigLm(case$f, data = case$data, subset = s, threads = 1)
        ref <- lm(case$f, data = df, subset = s)
        info <- paste(deparse(case$f), if (s[2] < 0) "negative" else "positive")
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10, info = info)
        expect_equal(nobs(fit), nobs(ref), info = info)
    }
    g <- bigGlm(b ~ x1 + x2, data = bm, family = binomial(), subset = drop, threads = 1)
    expect_equal(unname(coef(g)), unname(coef(glm(b ~ x1 + x2, binomial(), df, subset = drop))),
                 tolerance = 1e-8)
})

test_that("row numbers a mask cannot hold are refused, naming 'subset'", {
    df <- rowNumbersData()
    bm <- bigmemory::as.big.matrix(as.matrix(df))
    bad <- list(
        list(c(-1, 2), "all positive \\(rows kept\\) or all negative"),
        list(c(1, 2.5), "whole numbers from 1 to the rows of data \\(300\\)"),
        list(c(1, NA), "whole numbers from 1 to the rows of data"),
        list(c(1, 301), "whole numbers from 1 to the rows of data"),
        list(c(3, 4, 3), "gives row 3 more than once"))
    # (rows, not b: a column of the data of that name would be read instead)
    for (case in bad) {
        rows <- case[[1]]
        expect_error(bigLm(y ~ x1 + x2, data = bm, subset = rows, threads = 1), case[[2]],
                     info = paste(rows, collapse = ","))
    }
})
