# The column sums and means in double-double against exact sums, base R's
# long double sums and matrixStats on x[,], and the threaded extremes against
# matrixStats, on any number of threads. Columns run over several of the
# engine's row groups (16384 rows each for a sum) so that the fold is tested.

rowsPerGroup <- 16384

# The exact sum of integer-valued doubles, rounded once to double: each
# value split as a * 2^31 + b with integer a and b, whose sums stay exact in
# double while the sums of a and of b stay below 2^53.
exactSum <- function(x) {
    a <- trunc(x / 2^31)
    b <- x - a * 2^31
    sum(a) * 2^31 + sum(b)
}

adversarialColumns <- function(n) {
    set.seed(11)
    cbind(
        # 1e16 cancelled around small values, across group edges
        c(1e16, rep(1, n - 2), -1e16),
        # beyond the long double mantissa: base R loses the small values
        c(2^70, rep(1, n - 2), -2^70),
        # alternating signs of large, nearly equal values
        (-1)^seq_len(n) * (1e16 + seq_len(n)),
        # big values cancelled in the middle of a group and across groups
        replace(round(rnorm(n) * 1e3), c(5, rowsPerGroup + 7, n - 3), c(2^61, -2^61, 1)),
        # a random walk of large integers whose partial sums cancel
        round(runif(n, -2^50, 2^50)),
        # fractions (multiples of 2^-20) beside 2^40 and its negative: every
        # small value is below the big one's last digit
        c(2^40, round(rnorm(n - 2) * 2^20) / 2^20, -2^40))
}

# Each column's values times 2^scale are integers, so exactSum() sums them.
adversarialScales <- c(0, 0, 0, 0, 0, 20)

test_that("sums and means are at least as exact as base R's long double sums", {
    n <- 3 * rowsPerGroup + 123
    X <- adversarialColumns(n)
    exact <- vapply(seq_len(ncol(X)), function(j) exactSum(X[, j] * 2^adversarialScales[j]) / 2^adversarialScales[j], 0)
    bm <- bigmemory::as.big.matrix(X)
    for (threads in c(1, 2)) {
        options(Kestrova.threads = threads)
        sums <- colSums(bm)
        means <- colMeans(bm)
        expect_identical(sums, exact, info = sprintf("%d threads", threads))
        expect_lte(max(abs(sums - exact) - abs(colSums(X) - exact)), 0)
        expect_equal(means, exact / n, tolerance = 4 * .Machine$double.eps)
    }
    # base R's long double sum misses what is below 2^70's last long double digit
    expect_false(identical(colSums(X)[2], exact[2]))
    options(Kestrova.threads = NULL)
})

test_that("sums, means and extremes are the same to the bit on any number of threads", {
    set.seed(12)
    n <- 5 * rowsPerGroup + 17
    X <- cbind(rnorm(n) * 10^runif(n, -8, 8), adversarialColumns(n), 0)
    X[c(3, n), 1] <- c(-0, 0)
    X[rowsPerGroup + 1, ncol(X)] <- -0
    bm <- bigmemory::as.big.matrix(X)
    each <- function(threads) {
        options(Kestrova.threads = threads)
        list(colSums(bm), colMeans(bm), colSums(bm, na.rm = TRUE), colMins(bm), colMaxs(bm),
             1 / colMins(bm))  # the sign of a zero extreme
    }
    one <- each(1)
    for (threads in c(2, 3, 8)) expect_identical(each(threads), one, info = sprintf("%d threads", threads))
    options(Kestrova.threads = NULL)
    expect_identical(one[[4]], matrixStats::colMins(X))
    expect_identical(one[[5]], matrixStats::colMaxs(X))
    long <- -3  # the column beyond long double's digits
    expect_equal(one[[1]][long], colSums(X)[long], tolerance = 1e-15)
    expect_equal(one[[2]][long], colMeans(X)[long], tolerance = 1e-15)
    expect_equal(one[[2]][c(1, ncol(X))], matrixStats::colMeans2(X)[c(1, ncol(X))], tolerance = 1e-14)
})

test_that("missing values, infinities and overflow give base R's results on several threads", {
    n <- 2 * rowsPerGroup + 5
    X <- matrix(1, n, 8)
    X[rowsPerGroup + 3, 1] <- NA                          # NA after a NaN: NA
    X[4, 1] <- NaN
    X[c(2, rowsPerGroup + 9), 2] <- c(Inf, -Inf)          # NaN from infinities
    X[7, 3] <- Inf                                        # Inf
    X[c(1, 2, 3), 4] <- c(1.5e308, 1.5e308, -1.5e308)    # overflows a double, not a long double
    X[, 5] <- NaN                                         # only NaN
    X[rowsPerGroup + 1, 6] <- NA                          # NA then NaN: NA
    X[rowsPerGroup + 2, 6] <- NaN
    X[c(5, 6), 7] <- c(-Inf, NaN)
    bm <- bigmemory::as.big.matrix(X)
    for (threads in c(1, 3)) {
        options(Kestrova.threads = threads)
        info <- sprintf("%d threads", threads)
        expect_identical(colSums(bm), colSums(X), info = info)
        expect_identical(colMeans(bm), colMeans(X), info = info)
        expect_identical(colSums(bm, na.rm = TRUE), colSums(X, na.rm = TRUE), info = info)
        expect_identical(colMeans(bm, na.rm = TRUE), colMeans(X, na.rm = TRUE), info = info)
        expect_identical(colMins(bm), apply(X, 2, min), info = info)
        expect_identical(colMaxs(bm), apply(X, 2, max), info = info)
        expect_identical(suppressWarnings(colMins(bm, na.rm = TRUE)),
                         suppressWarnings(apply(X, 2, min, na.rm = TRUE)), info = info)
        expect_warning(colMaxs(bm, na.rm = TRUE), "Inf")  # column 5 has no values left
    }
    options(Kestrova.threads = NULL)
})

test_that("integer and float columns keep their exact sums and extremes on several threads", {
    set.seed(13)
    n <- 2 * rowsPerGroup + 11
    I <- matrix(sample(c(-2147483647L, 2147483647L, -5L, 7L, NA), 3 * n, TRUE), n, 3)
    for (type in c("integer", "short", "double")) {
        values <- if (type == "short") matrix(sample(c(-32767L, 32767L, 3L, NA), 2 * n, TRUE), n, 2) else I
        bm <- suppressWarnings(bigmemory::as.big.matrix(values, type = type))
        options(Kestrova.threads = 3)
        expect_identical(colSums(bm), colSums(values * 1), info = type)
        expect_identical(colSums(bm, na.rm = TRUE), colSums(values * 1, na.rm = TRUE), info = type)
        expected <- if (type == "double") values * 1 else values
        expect_identical(colMins(bm, na.rm = TRUE), matrixStats::colMins(expected, na.rm = TRUE), info = type)
        expect_identical(colMaxs(bm), matrixStats::colMaxs(expected), info = type)
    }
    options(Kestrova.threads = NULL)
})

test_that("extremes keep the first of tied zeros and the NaN rules in every block of rows", {
    n <- 3000  # several blocks of 512 rows
    X <- matrix(2, n, 6)
    X[c(701, 900), 1] <- c(-0, 0)     # a zero minimum: the first one's sign, in other lanes
    X[c(701, 900), 2] <- c(0, -0)
    X[1030, 3] <- NaN                 # NaN in the third block, a smaller value after it
    X[2000, 3] <- -5
    X[c(10, 2999), 4] <- c(NaN, NA)   # NA after a NaN in another block
    X[513, 5] <- -Inf
    X[, 6] <- -X[, 1]                 # the same for maxima
    bm <- bigmemory::as.big.matrix(X)
    options(Kestrova.threads = 2)
    expect_identical(1 / colMins(bm), 1 / apply(X, 2, min))
    expect_identical(1 / colMaxs(bm), 1 / apply(X, 2, max))
    expect_identical(colMins(bm, na.rm = TRUE), apply(X, 2, min, na.rm = TRUE))
    options(Kestrova.threads = NULL)
})
