# The tile engine through its entry points: the Gram statistics of a design
# against crossprod() of the same design built in R, tile edges, threads and
# both kernel sets.

gram <- function(x, columns, intercept = FALSE, response = NULL, ...) {
  Kestrova:::accumulateGram(x, columns, intercept, response, ...)
}

# The design as R builds it from x[,]: what the engine must reproduce.
design_in_r <- function(X, columns, intercept, y = NULL, w = NULL, keep = NULL, offset = NULL) {
  Z <- X[, columns, drop = FALSE]
  if (intercept) Z <- cbind(1, Z)
  if (!is.null(y)) Z <- cbind(Z, if (is.null(offset)) y else y - offset)
  if (is.null(w)) w <- rep(1, nrow(Z))
  if (is.null(keep)) keep <- rep(TRUE, nrow(Z))
  keep <- keep & w != 0
  list(Z = Z[keep, , drop = FALSE], w = w[keep])
}

expect_statistics <- function(stats, d, info) {
  expect_equal(stats$gram, unname(crossprod(d$Z * sqrt(d$w))), tolerance = 1e-12, info = info)
  expect_equal(stats$sums, unname(colSums(d$Z * d$w)), tolerance = 1e-12, info = info)
  expect_identical(stats$count, as.double(nrow(d$Z)), info = info)
  expect_equal(stats$weight.sum, sum(d$w), info = info)
}

test_that("the Gram statistics are those of the design, for every option of the packer", {
  set.seed(11)
  n <- 301
  values <- matrix(round(rnorm(n * 5) * 20), n)
  y <- rnorm(n)
  w <- runif(n)
  w[c(3, 50)] <- 0
  keep <- seq_len(n) %% 4 != 1
  offset <- rnorm(n)
  cases <- list(
    list(columns = 1:5, intercept = FALSE),
    list(columns = c(4, 2, 5), intercept = TRUE, y = TRUE),
    list(columns = c(3, 3, 1), intercept = TRUE, y = TRUE, w = TRUE),
    list(columns = 5, intercept = FALSE, keep = TRUE),
    list(columns = c(2, 1), intercept = TRUE, y = TRUE, w = TRUE, keep = TRUE, offset = TRUE),
    list(columns = integer(0), intercept = TRUE, y = TRUE)
  )
  for (type in names(element_types)) {
    x <- big(values, element_types[[type]]$type)
    X <- x[, ]
    for (k in seq_along(cases)) {
      case <- cases[[k]]
      info <- paste(type, "case", k)
      stats <- gram(x, case$columns, case$intercept,
                    response = if (isTRUE(case$y)) y,
                    weights = if (isTRUE(case$w)) w,
                    mask = if (isTRUE(case$keep)) keep,
                    offset = if (isTRUE(case$offset)) offset, threads = 2)
      d <- design_in_r(X, case$columns, case$intercept, if (isTRUE(case$y)) y,
                       if (isTRUE(case$w)) w, if (isTRUE(case$keep)) keep,
                       if (isTRUE(case$offset)) offset)
      expect_statistics(stats, d, info)
    }
  }
})

test_that("a response column of the matrix and views with row and column offsets are read in place", {
  set.seed(3)
  X <- matrix(rnorm(40 * 6), 40)
  parent <- bigmemory::as.big.matrix(X, shared = TRUE)
  view <- bigmemory::sub.big.matrix(parent, firstRow = 5, lastRow = 33, firstCol = 2, lastCol = 6)
  V <- X[5:33, 2:6]
  stats <- gram(view, c(4, 1), TRUE, response = 5L)
  expect_statistics(stats, design_in_r(V, c(4, 1), TRUE, V[, 5]), "view")
})

test_that("tile edges: one row, one column, and rows just under and over a tile", {
  # A design three columns wide is packed in tiles of 4096 rows.
  for (n in c(1, 7, 4095, 4096, 4097, 8193)) {
    set.seed(n)
    X <- matrix(rnorm(n * 2), n)
    y <- rnorm(n)
    x <- bigmemory::as.big.matrix(X)
    expect_statistics(gram(x, 1:2, FALSE, y), design_in_r(X, 1:2, FALSE, y), paste("n =", n))
    expect_statistics(gram(x, 2, FALSE), design_in_r(X, 2, FALSE), paste("p = 1, n =", n))
  }
})

test_that("rows with missing values are dropped and counted on request", {
  X <- cbind(c(1, NA, 3, 4, 5), c(2, 2, NaN, 1, 0))
  x <- big(X, "double")
  y <- c(1, 2, 3, NA, 5)
  stats <- gram(x, 1:2, TRUE, y, dropIncomplete = TRUE)
  expect_identical(stats$dropped, 3)
  expect_statistics(stats, design_in_r(X, 1:2, TRUE, y, keep = c(TRUE, FALSE, FALSE, FALSE, TRUE)), "na")
  # The integer types' markers are missing values too.
  xi <- big(cbind(c(1, NA, 3), c(4, 5, 6)), "short")
  expect_identical(gram(xi, 1:2, FALSE, dropIncomplete = TRUE)$dropped, 1)
})

test_that("statistics of row ranges merge into those of the whole", {
  set.seed(5)
  n <- 20000
  X <- matrix(rnorm(n * 3), n)
  y <- rnorm(n)
  x <- bigmemory::as.big.matrix(X)
  whole <- gram(x, 1:3, TRUE, y)
  cuts <- c(0, 1, 6999, 13000, n)
  parts <- lapply(seq_len(length(cuts) - 1), function(i)
    gram(x, 1:3, TRUE, y, rows = cuts[i + 0:1]))
  merged <- Reduce(function(a, b) Map(`+`, a, b), parts)
  for (name in c("gram", "sums", "count", "weight.sum"))
    expect_equal(merged[[name]], whole[[name]], tolerance = 1e-12, info = name)
})

test_that("results are the same to the bit for any thread count", {
  set.seed(9)
  n <- 50000
  X <- matrix(rnorm(n * 30), n)
  y <- rnorm(n)
  w <- runif(n)
  x <- bigmemory::as.big.matrix(X)
  b <- rnorm(31)
  one <- gram(x, 1:30, TRUE, y, weights = w, threads = 1)
  fitted <- Kestrova:::rowProducts(x, 1:30, TRUE, b, threads = 1)
  for (threads in c(2, 3, 8)) {
    expect_identical(gram(x, 1:30, TRUE, y, weights = w, threads = threads), one, info = threads)
    expect_identical(Kestrova:::rowProducts(x, 1:30, TRUE, b, threads = threads), fitted, info = threads)
    expect_identical(Kestrova:::columnProducts(x, 1:30, y, threads = threads),
                     Kestrova:::columnProducts(x, 1:30, y, threads = 1), info = threads)
  }
  expect_equal(fitted, drop(cbind(1, X) %*% b))
})

test_that("the portable and the AVX2 kernels agree", {
  kernel <- function(set) .Call("kernel_set_big", set, PACKAGE = "Kestrova")
  initial <- kernel(NULL)
  on.exit(kernel(initial))
  set.seed(2)
  # Widths and heights that leave remainders in every register block.
  X <- matrix(rnorm(1003 * 14), 1003)
  x <- bigmemory::as.big.matrix(X)
  b <- rnorm(15)
  kernel("portable")
  portable <- list(gram(x, 1:14, TRUE, X[, 1]), Kestrova:::rowProducts(x, 1:14, TRUE, b))
  expect_equal(portable[[1]]$gram, unname(crossprod(cbind(1, X, X[, 1]))))
  skip_if(inherits(try(kernel("avx2"), silent = TRUE), "try-error"), "no AVX2 and FMA on this CPU")
  avx2 <- list(gram(x, 1:14, TRUE, X[, 1]), Kestrova:::rowProducts(x, 1:14, TRUE, b))
  expect_equal(avx2, portable, tolerance = 1e-13)
  expect_error(kernel("sse9"), "kernel must be")
})

test_that("the engine's arguments are checked before any read", {
  x <- big(matrix(1:6, 3), "double")
  call <- function(...) .Call("gram_big", x@address, ..., PACKAGE = "Kestrova")
  expect_cpp_error(call(3L, FALSE, 0L, NULL, NULL, NULL, NULL, FALSE, NULL, 1L),
                   "columns must be column numbers of the big.matrix")
  expect_cpp_error(call(1L, FALSE, 0L, c(1, 2), NULL, NULL, NULL, FALSE, NULL, 1L),
                   "response must be NULL or a double vector with one value per row")
  expect_cpp_error(call(1L, FALSE, 0L, NULL, NULL, TRUE, NULL, FALSE, NULL, 1L),
                   "mask must be NULL or a logical vector with one value per row")
  expect_cpp_error(call(1L, FALSE, 0L, NULL, NULL, NULL, NULL, FALSE, c(0, 4), 1L),
                   "rows must give 0 <= first <= end <= the row count")
  expect_cpp_error(call(1L, FALSE, 0L, NULL, NULL, NULL, NULL, FALSE, NULL, 0L),
                   "threads must be a whole number of at least 1")
  expect_error(kestrovaThreads(0), "'threads' must be a single whole number")
  withr_threads <- options(Kestrova.threads = 3)
  on.exit(options(withr_threads))
  expect_identical(kestrovaThreads(), 3L)
})

test_that("column sums over many row groups report NA, NaN and the sum as base R does", {
  n <- 200000
  set.seed(8)
  X <- matrix(rnorm(n * 5), n)
  X[c(10, 150000, 190000), 1] <- c(Inf, -Inf, NA)   # the sum becomes NaN before the NA
  X[c(5, 150000, 180000), 2] <- c(Inf, NA, -Inf)    # the NA comes first
  X[c(70000, 199999), 3] <- c(NaN, NA)
  X[1, 4] <- -Inf
  x <- bigmemory::as.big.matrix(X)
  for (threads in c(1, 3)) {
    old <- options(Kestrova.threads = threads)
    for (na.rm in c(FALSE, TRUE)) {
      expect_identical(is.na(colSums(x, na.rm = na.rm)), is.na(colSums(X, na.rm = na.rm)))
      expect_identical(is.nan(colSums(x, na.rm = na.rm)), is.nan(colSums(X, na.rm = na.rm)))
      expect_equal(colSums(x, na.rm = na.rm), colSums(X, na.rm = na.rm), tolerance = 1e-13)
      expect_equal(colMeans(x, na.rm = na.rm), colMeans(X, na.rm = na.rm), tolerance = 1e-13)
    }
    options(old)
  }
  sums <- function(threads) .Call("colsums_na_big", x@address, FALSE, as.integer(threads), PACKAGE = "Kestrova")
  expect_identical(sums(8), sums(1))
})
