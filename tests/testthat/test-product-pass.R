# x %*% v forms its rows with NA, NaN or Inf again, from x itself, inside the
# threaded pass: against base R's x[,] %*% v (which NA of NA and NaN, the sign
# of an Inf) for each element type, and the same to the bit on any number of
# threads. Rows span several of the pass's row groups.

test_that("x %*% v is base R's on x[,], NA and NaN rows included, on any number of threads", {
    set.seed(31)
    n <- 40000
    p <- 7
    X <- matrix(round(rnorm(n * p) * 100), n, p)
    v <- rnorm(p)
    specials <- list(c(3, 2, NA), c(20000, 5, NaN), c(39999, 1, Inf), c(39999, 4, -Inf),
                     c(123, 6, Inf), c(124, 6, NA))
    Xd <- X
    for (s in specials) Xd[s[1], s[2]] <- s[3]
    Xi <- X
    Xi[c(3, 124), c(2, 6)] <- NA
    storage.mode(Xi) <- "integer"
    vNaN <- replace(v, 3, NaN)
    cases <- list(double = list(x = Xd, type = "double", v = v),
                  double_nan_vector = list(x = Xd, type = "double", v = vNaN),
                  float = list(x = Xd, type = "float", v = v),
                  integer = list(x = Xi, type = "integer", v = v))
    for (name in names(cases)) {
        case <- cases[[name]]
        bm <- suppressWarnings(bigmemory::as.big.matrix(case$x, type = case$type))  # float: the cast is meant
        ref <- bm[, ] %*% case$v
        each <- function(threads) {
            options(Kestrova.threads = threads)
            on.exit(options(Kestrova.threads = NULL))
            bm %*% case$v
        }
        one <- each(1)
        expect_equal(one, ref, tolerance = 1e-12, info = name)
        # which rows are NA (not NaN), as base R gives them
        expect_identical(is.na(one) & !is.nan(one), is.na(ref) & !is.nan(ref), info = name)
        expect_identical(is.nan(one), is.nan(ref), info = name)
        for (threads in c(2, 5)) expect_identical(each(threads), one, info = sprintf("%s, %d threads", name, threads))
    }
})
