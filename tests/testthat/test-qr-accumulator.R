# The QR statistics of a design: R'R against crossprod() of the design built
# in R, the solve from R against lm.fit(), NIST's certified values, tile
# heights, merges of row ranges and thread counts.

qr_stats <- function(x, columns, intercept = FALSE, response = NULL, ...) {
  Kestrova:::accumulateQR(x, columns, intercept, response, ...)
}

# The tile height forced for the duration of `code`.
with_tile_rows <- function(rows, code) {
  if (is.na(rows)) Sys.unsetenv("KESTROVA_QR_TILE_ROWS") else Sys.setenv(KESTROVA_QR_TILE_ROWS = rows)
  on.exit(Sys.unsetenv("KESTROVA_QR_TILE_ROWS"))
  code
}

# The weighted design [Z y] as R builds it, rows kept by the mask and the
# weights, each multiplied by sqrt(w).
weighted_design <- function(X, columns, intercept, y, w = NULL, keep = NULL) {
  Z <- X[, columns, drop = FALSE]
  if (intercept) Z <- cbind(1, Z)
  if (is.null(w)) w <- rep(1, nrow(Z))
  if (is.null(keep)) keep <- rep(TRUE, nrow(Z))
  keep <- keep & w != 0
  list(Z = Z[keep, , drop = FALSE], y = y[keep], w = w[keep])
}

expect_factor_of <- function(stats, d, info) {
  R <- stats$R
  expect_true(all(R[lower.tri(R)] == 0) && all(diag(R) >= 0), info = info)
  G <- crossprod(cbind(d$Z, d$y) * sqrt(d$w))
  expect_lt(max(abs(crossprod(R) - G)) / max(abs(G)), 1e-13, label = info)
  expect_identical(stats$count, as.double(nrow(d$Z)), info = info)
  expect_equal(stats$sums, unname(colSums(cbind(d$Z, d$y) * d$w)), tolerance = 1e-12, info = info)
  expect_equal(stats$weight.sum, sum(d$w), info = info)
}

expect_solve_like_lm <- function(stats, d, info, tolerance = 1e-10) {
  fit <- Kestrova:::solveFactor(stats)
  ref <- lm.wfit(d$Z, d$y, d$w)
  expect_identical(fit$rank, ref$rank, info = info)
  expect_identical(fit$pivot, ref$qr$pivot, info = info)
  expect_equal(fit$coefficients, unname(ref$coefficients), tolerance = tolerance, info = info)
  expect_equal(fit$rss, sum(d$w * ref$residuals^2), tolerance = tolerance, info = info)
  expect_identical(fit$df.residual, stats$count - ref$rank, info = info)
  kept <- ref$qr$pivot[seq_len(ref$rank)]
  cov <- chol2inv(ref$qr$qr[seq_len(ref$rank), seq_len(ref$rank), drop = FALSE])
  expect_equal(fit$cov.unscaled[kept, kept, drop = FALSE], cov, tolerance = tolerance, info = info)
  expect_true(all(is.na(fit$cov.unscaled[-kept, ])), info = info)
}

test_that("R and the solve from it are those of the design, for every option of the packer", {
  set.seed(17)
  n <- 403
  values <- matrix(round(rnorm(n * 5) * 20), n)
  values[, 4] <- values[, 1] - values[, 2]  # an aliased column
  y <- rnorm(n)
  w <- runif(n)
  w[c(3, 50)] <- 0
  keep <- seq_len(n) %% 4 != 1
  cases <- list(
    "well-conditioned" = list(columns = c(1, 2, 3, 5), intercept = TRUE),
    "rank-deficient" = list(columns = 1:5, intercept = TRUE),
    "no intercept, columns repeated" = list(columns = c(3, 3, 1), intercept = FALSE),
    "weights" = list(columns = c(5, 2, 1), intercept = TRUE, w = TRUE),
    "mask" = list(columns = c(2, 5), intercept = TRUE, keep = TRUE),
    "weights and mask, aliased" = list(columns = c(1, 2, 4), intercept = TRUE, w = TRUE, keep = TRUE),
    "intercept only" = list(columns = integer(0), intercept = TRUE)
  )
  for (type in names(element_types)) {
    x <- big(values, element_types[[type]]$type)
    X <- x[, ]
    for (name in names(cases)) {
      case <- cases[[name]]
      info <- paste(type, name)
      stats <- qr_stats(x, case$columns, case$intercept, y,
                        weights = if (isTRUE(case$w)) w, mask = if (isTRUE(case$keep)) keep, threads = 2)
      d <- weighted_design(X, case$columns, case$intercept, y, if (isTRUE(case$w)) w,
                           if (isTRUE(case$keep)) keep)
      expect_factor_of(stats, d, info)
      expect_solve_like_lm(stats, d, info)
    }
  }
})

test_that("a response column, an offset and dropped incomplete rows", {
  set.seed(8)
  X <- matrix(rnorm(60 * 4), 60)
  X[c(5, 17), 2] <- NA
  X[40, 4] <- NaN
  offset <- rnorm(60)
  x <- bigmemory::as.big.matrix(X)
  stats <- qr_stats(x, c(3, 1, 2), TRUE, 4L, offset = offset, dropIncomplete = TRUE)
  expect_identical(stats$dropped, 3)
  kept <- stats::complete.cases(X)
  d <- weighted_design(X[kept, ], c(3, 1, 2), TRUE, (X[, 4] - offset)[kept])
  expect_factor_of(stats, d, "offset")
  expect_solve_like_lm(stats, d, "offset")
})

test_that("tile edges: one row, and rows just under and over a tile", {
  # A design four columns wide is packed in tiles of 4096 rows.
  for (n in c(1, 2, 4095, 4096, 4097, 8193)) {
    set.seed(n)
    X <- matrix(rnorm(n * 2), n)
    y <- rnorm(n)
    x <- bigmemory::as.big.matrix(X)
    stats <- qr_stats(x, 1:2, TRUE, y)
    d <- weighted_design(X, 1:2, TRUE, y)
    expect_factor_of(stats, d, paste("n =", n))
    if (n > 3) expect_solve_like_lm(stats, d, paste("n =", n))
  }
  # With fewer rows than columns, R has zero rows and the rank is the rows'.
  one <- Kestrova:::solveFactor(qr_stats(bigmemory::as.big.matrix(matrix(1:3, 1)), 1:2, TRUE, 3L))
  expect_identical(one$rank, 1L)
  expect_identical(one$df.residual, 0)
})

# NIST's datasets, with X's column of ones a column of the big.matrix.
nist_dir <- function() nist_data_dir()

nist_problem <- function(dir, name) {
  cert <- read.csv(file.path(dir, "certified.csv"))
  cert <- cert[cert$dataset == name, ]
  data <- read.csv(file.path(dir, paste0(name, ".csv")))
  list(X = unname(model.matrix(as.formula(cert$model[1]), data)), y = data$y,
       coef = cert$certified_estimate)
}

digits <- function(estimate, certified) min(pmin(15, -log10(abs(estimate - certified) / abs(certified))))

test_that("NIST's datasets: lm's rank and pivot, and the digits of a QR of X, for any tile height and threads", {
  dir <- nist_dir()
  # The worst coefficient's correct digits, from R by back-substitution,
  # at least these for tiles of 1, 7 and 1000 rows and the engine's split,
  # on 1 and 8 threads; measured: vignettes/nist-qr-accuracy.md. Tiles of a row or a
  # few reduce Longley's 16 rows in as many steps, each rounding R anew,
  # and keep 11.4 of the 14 digits a single tile keeps.
  floors <- c(Norris = 12, Pontius = 11.5, NoInt1 = 14, NoInt2 = 14, Filip = 6.9, Longley = 11.3,
              Wampler1 = 9, Wampler2 = 12.5, Wampler3 = 8.5, Wampler4 = 7.4, Wampler5 = 5.4)
  for (name in names(floors)) {
    d <- nist_problem(dir, name)
    q <- ncol(d$X) + 1
    x <- bigmemory::as.big.matrix(d$X)
    ref <- lm.fit(d$X, d$y)
    lm_digits <- digits(ref$coefficients, d$coef)
    for (tile in c(1, 7, 1000, NA)) {
      one <- with_tile_rows(tile, qr_stats(x, seq_len(q - 1), FALSE, d$y, threads = 1))
      info <- paste(name, "tile", tile)
      expect_identical(with_tile_rows(tile, qr_stats(x, seq_len(q - 1), FALSE, d$y, threads = 8)), one,
                       info = info)
      expect_factor_of(one, weighted_design(d$X, seq_len(q - 1), FALSE, d$y), info)
      back <- backsolve(one$R[-q, -q, drop = FALSE], one$R[-q, q])
      expect_gte(digits(back, d$coef), floors[[name]], label = info)
      fit <- Kestrova:::solveFactor(one)
      expect_identical(fit$rank, ref$rank, info = info)
      expect_identical(fit$pivot, ref$qr$pivot, info = info)
      # With the engine's split, at least lm's digits where lm keeps every
      # column (a tenth of a digit is rounding at 12 and more).
      if (is.na(tile) && ref$rank == ncol(d$X))
        expect_gte(digits(fit$coefficients, d$coef), min(lm_digits, 12) - 0.1, label = info)
    }
  }
})

test_that("factors of row ranges merge into the factor of the whole", {
  set.seed(5)
  n <- 20000
  X <- matrix(rnorm(n * 3), n)
  y <- rnorm(n)
  w <- runif(n)
  x <- bigmemory::as.big.matrix(X)
  whole <- qr_stats(x, 1:3, TRUE, y, weights = w)
  cuts <- c(0, 0, 1, 6999, 13000, n)
  parts <- lapply(seq_len(length(cuts) - 1), function(i) qr_stats(x, 1:3, TRUE, y, weights = w, rows = cuts[i + 0:1]))
  merged <- Reduce(Kestrova:::mergeQR, parts)
  expect_equal(merged$R, whole$R, tolerance = 1e-12)
  for (name in c("sums", "weight.sum")) expect_equal(merged[[name]], whole[[name]], tolerance = 1e-12)
  expect_identical(merged$count, whole$count)
  expect_identical(merged$dropped, 0)
  # A merge is the factor of the stacked factors.
  a <- parts[[3]]$R
  b <- parts[[4]]$R
  expect_equal(crossprod(Kestrova:::mergeQR(parts[[3]], parts[[4]])$R), crossprod(rbind(a, b)), tolerance = 1e-13)
  expect_error(Kestrova:::mergeQR(parts[[1]], qr_stats(x, 1:2, TRUE, y)), "'a' and 'b' must be QR statistics")
  expect_cpp_error(call_big("qr_merge", a, b[1:3, 1:3]), "R1 and R2 must have the same dimensions")
  expect_cpp_error(call_big("qr_merge", 1:4, b), "R1 must be a square double matrix")
})

test_that("R is the same to the bit for any thread count", {
  set.seed(9)
  n <- 50000
  X <- matrix(rnorm(n * 30), n)
  y <- rnorm(n)
  w <- runif(n)
  x <- bigmemory::as.big.matrix(X)
  one <- qr_stats(x, 1:30, TRUE, y, weights = w, threads = 1)
  for (threads in c(2, 3, 8))
    expect_identical(qr_stats(x, 1:30, TRUE, y, weights = w, threads = threads), one, info = threads)
  small <- with_tile_rows(7, qr_stats(x, 1:30, TRUE, y, rows = c(0, 5000), threads = 1))
  expect_identical(with_tile_rows(7, qr_stats(x, 1:30, TRUE, y, rows = c(0, 5000), threads = 3)), small)
})

test_that("the forced tile height is checked", {
  x <- bigmemory::as.big.matrix(matrix(rnorm(20), 10))
  for (bad in c("0", "-3", "seven"))
    expect_cpp_error(with_tile_rows(bad, qr_stats(x, 1, TRUE, 2L)),
                     "KESTROVA_QR_TILE_ROWS must be unset or a whole number of rows of at least 1")
  expect_cpp_error(qr_stats(x, 3, TRUE, 2L), "columns must be column numbers of the big.matrix")
})

test_that("a native caller makes, merges and destroys accumulators", {
  native <- compile_native("qr_accumulator_caller.cpp")
  set.seed(4)
  X <- matrix(rnorm(300 * 5), 300)
  out <- native$qrNative(X, 7, 120)
  expect_equal(crossprod(out$R), crossprod(X), tolerance = 1e-13)
  expect_true(all(diag(out$R) >= 0))
  expect_identical(out$count, 300)
  expect_equal(out$sums, colSums(X))
})
