# The least-squares solves of the fits, from the statistics they accumulated
# (the Gram [X y]'W[X y] or the triangular factor of sqrt(W)[X y]), with
# lm's rule for aliased columns. A solve from the factor keeps the digits of
# a QR factorisation of X itself, where the Gram loses half of them.

# lm's tolerance for aliasing (dqrdc2's, through lm.fit's `tol`).
aliasTolerance <- 1e-7

# Solves the least-squares problem of the model columns `cols` (numbers in
# 1..p, in the order lm would see them) from the statistics, with lm's rank
# rule. Returns the coefficients (NA when aliased), the rank, lm's pivot
# (kept columns in order, then the aliased ones as dqrdc2 moves them), the
# residual sum of squares, the effects of the kept columns, and the Cholesky
# factor (upper) of the kept columns' Gram, in pivot order.
solveStats <- function(s, cols = seq_along(s$names), tol = aliasTolerance) {
    cols <- as.integer(cols)
    names <- s$names[cols]
    n <- s$count
    p <- length(cols)
    if (s$kind == "qr") {
        q <- length(s$names) + 1L
        R <- s$R[seq_len(min(n, q)), , drop = FALSE]
        if (!p) {
            return(list(coefficients = stats::setNames(numeric(0), character(0)), rank = 0L,
                        pivot = integer(0), rss = sum(R[, q]^2), effects = numeric(0),
                        factor = matrix(0, 0, 0)))
        }
        z <- stats::lm.fit(R[, cols, drop = FALSE], R[, q], tol = tol)
        rank <- z$rank
        kept <- seq_len(rank)
        factor <- z$qr$qr[kept, kept, drop = FALSE]
        factor[lower.tri(factor)] <- 0
        return(list(coefficients = stats::setNames(unname(z$coefficients), names), rank = rank,
                    pivot = z$qr$pivot, rss = sum(z$residuals^2),
                    effects = unname(z$effects[kept]), factor = factor))
    }
    G <- s$gram
    y <- ncol(G)
    A <- G[c(cols, y), c(cols, y), drop = FALSE]
    d <- sqrt(diag(A)[seq_len(p)])
    d[!is.finite(d) | d == 0] <- 1
    scale <- c(1 / d, 1)
    A <- A * outer(scale, scale)
    L <- matrix(0, p, p)
    kept <- integer(0)
    aliased <- integer(0)
    queue <- seq_len(p)
    limit <- min(n, p)
    tol2 <- tol^2
    while (length(kept) < limit && length(queue)) {
        j <- queue[1L]
        queue <- queue[-1L]
        m <- length(kept)
        l <- if (m) forwardsolve(L[seq_len(m), seq_len(m), drop = FALSE], A[kept, j]) else numeric(0)
        r <- A[j, j] - sum(l^2)
        # A column is aliased, as dqrdc2 judges it, when what is left of it
        # after the kept columns is below tol of its own norm (1 here).
        if (!is.finite(r) || r < tol2) {
            aliased <- c(aliased, j)
            next
        }
        L[m + 1L, seq_len(m)] <- l
        L[m + 1L, m + 1L] <- sqrt(r)
        kept <- c(kept, j)
    }
    rank <- length(kept)
    pivot <- c(kept, queue, aliased)
    K <- seq_len(rank)
    L <- L[K, K, drop = FALSE]
    b <- rep(NA_real_, p)
    if (rank) {
        ly <- forwardsolve(L, A[kept, p + 1L])
        b[kept] <- backsolve(t(L), ly) * scale[kept]
        rss <- max(A[p + 1L, p + 1L] - sum(ly^2), 0)
    } else {
        ly <- numeric(0)
        rss <- A[p + 1L, p + 1L]
    }
    factor <- t(L) * rep(d[kept], each = rank)  # the Cholesky factor of the unscaled Gram
    list(coefficients = stats::setNames(b, names), rank = rank, pivot = pivot, rss = rss,
         effects = ly, factor = factor)
}

# (X'X)^-1 of the kept columns, in pivot order, named.
keptCovariance <- function(solution, names) {
    rank <- solution$rank
    if (!rank) return(matrix(0, 0, 0))
    V <- chol2inv(solution$factor)
    nm <- names[solution$pivot[seq_len(rank)]]
    dimnames(V) <- list(nm, nm)
    V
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

# The weighted least-squares solve from [X z]'W[X z]: Cholesky taking the
# columns in order, setting aside a column whose residual norm after the
# kept ones is below 1e-7 of its norm, as lm's QR does. Aliased columns get
# coefficient 0 while iterating, as in glm.fit, and NA in the fit.
gramSolve <- function(pass, p, control, tol = 1e-7) {
    G <- pass$gram
    kept <- integer()
    R <- matrix(0, 0, 0)
    for (j in seq_len(p)) {
        d <- G[j, j]
        if (length(kept)) {
            r <- backsolve(R, G[kept, j], transpose = TRUE)
            d <- d - sum(r^2)
        } else r <- numeric()
        if (is.finite(d) && G[j, j] > 0 && d > tol^2 * G[j, j]) {
            k <- length(kept)
            R <- rbind(cbind(R, r), c(numeric(k), sqrt(d)))
            kept <- c(kept, j)
        }
    }
    b <- numeric(p)
    if (length(kept)) {
        b[kept] <- backsolve(R, backsolve(R, G[kept, p + 1L], transpose = TRUE))
    }
    aliased <- !seq_len(p) %in% kept
    list(coefficients = b, rank = length(kept), aliased = aliased,
         cov.unscaled = if (length(kept)) chol2inv(R) else matrix(0, 0, 0))
}

# The same from the R factor of the chunks' QR, with glm.fit's rule.
qrSolve <- function(pass, p, control) {
    R <- pass$qr
    q <- qr(R[, seq_len(p), drop = FALSE], tol = min(1e-07, control$epsilon / 1000), LAPACK = FALSE)
    rank <- q$rank
    b <- numeric(p)
    aliased <- rep(TRUE, p)
    V <- matrix(0, 0, 0)
    if (rank > 0) {
        piv <- q$pivot[seq_len(rank)]
        coef <- qr.coef(q, R[, p + 1L])
        b[piv] <- coef[piv]
        aliased[piv] <- FALSE
        Vp <- chol2inv(qr.R(q)[seq_len(rank), seq_len(rank), drop = FALSE])
        o <- order(piv)
        V <- Vp[o, o, drop = FALSE]
    }
    list(coefficients = b, rank = rank, aliased = aliased, cov.unscaled = V)
}
