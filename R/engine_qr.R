# The QR statistics of a design: one pass over a big.matrix reduces its rows,
# tile by tile, to the upper-triangular R of [Z y] = QR, and a solve from R
# keeps the digits of a QR factorisation of Z itself, where the Gram
# statistics lose half of them.

# The QR statistics of a design over the rows of x: a list with "R" (q x q
# upper triangular with a non-negative diagonal, R'R = [Z y]'W[Z y]), "sums",
# "count", "weight.sum" and "dropped", as accumulateGram() gives them.
# Arguments as accumulateGram()'s.
accumulateQR <- function(x, columns, intercept = FALSE, response = NULL, offset = NULL,
                         mask = NULL, weights = NULL, dropIncomplete = FALSE, rows = NULL,
                         threads = NULL) {
    passOverDesign("qr_big", x, columns, intercept, response, offset, mask, weights,
                   dropIncomplete, rows, threads)
}

# The QR statistics of the rows of both `a` and `b`, as accumulateQR() gives
# them: the two factors stacked and reduced, the rest added.
mergeQR <- function(a, b) {
    if (!identical(dim(a$R), dim(b$R)))
        stop("'a' and 'b' must be QR statistics of the same columns", call. = FALSE)
    list(R = .Call("qr_merge", a$R, b$R, PACKAGE = "Kestrova"), sums = a$sums + b$sums,
         count = a$count + b$count, weight.sum = a$weight.sum + b$weight.sum,
         dropped = a$dropped + b$dropped)
}

# The least-squares solve from QR statistics whose last column is the
# response. X = QR, so a pivoted QR of R is one of X: lm.fit() on the rows of
# R gives lm's coefficients, rank and pivot, with lm's tolerance, and R's
# residuals are X's up to an orthogonal map, so their sum of squares is the
# RSS. Coefficients of aliased columns are NA, and so are their rows and
# columns of cov.unscaled, (X'X)^-1 of the columns kept.
solveFactor <- function(stats, tol = 1e-7) {
    R <- stats$R
    q <- ncol(R)
    p <- q - 1L
    fit <- lm.fit(R[, -q, drop = FALSE], R[, q], tol = tol)
    rank <- fit$rank
    pivot <- if (p > 0L) fit$qr$pivot else integer()
    cov <- matrix(NA_real_, p, p)
    if (rank > 0L) {
        kept <- pivot[seq_len(rank)]
        cov[kept, kept] <- chol2inv(fit$qr$qr[seq_len(rank), seq_len(rank), drop = FALSE])
    }
    coefficients <- unname(fit$coefficients)
    if (p == 0L) coefficients <- numeric()
    list(coefficients = coefficients, rank = rank, pivot = pivot, cov.unscaled = cov,
         rss = sum(fit$residuals^2), df.residual = stats$count - rank)
}
