# Columns whose squares leave the range of a double. A column of 1e300 has
# a square of Inf, one of 1e-300 a square of 0, so their Gram (or the tile
# factors of method "qr") loses them, and the column would be judged aliased
# though lm fits it. Such a design is read again with every column, the
# response too, multiplied by a power of two chosen from its largest value:
# the products of the scaled columns are of order 1, and since a power of two
# changes only the exponent, the scaling is undone exactly in the solve (see
# solveStats) or in the factor.

# Whether the statistics of a pass lost the range of a double: an entry that
# overflowed, a diagonal near overflow, or a diagonal so small that its
# square lost digits. A column of zeros (a level absent from the rows, say)
# has a zero diagonal too, and a zero sum: it is no reason to read the
# design again, slowly. (A column of tiny values whose sum is exactly zero
# is missed, and judged aliased as before.)
rangeLost <- function(pass) {
    F <- if (!is.null(pass$gram)) pass$gram else pass$R
    if (is.null(F) || !length(F) || !pass$count) return(FALSE)
    if (any(!is.finite(F))) return(TRUE)
    d <- if (!is.null(pass$gram)) diag(F) else colSums(F^2)
    any(d > 2^1000) || any(d < 2^-960 & pass$sums != 0)
}

# The power of two that brings the largest magnitude m of a column to [1/2, 1),
# 1 for a column of zeros.
powerOfTwoScale <- function(m) {
    e <- ifelse(is.finite(m) & m > 0, floor(log2(m)) + 1, 0)
    2^-e
}

# The pass of accumulate() again, read in chunks with its columns scaled:
# the same rows (mask, NA, zero weights), counts and sums as the engine's,
# with `gram` the Gram of the scaled columns and `scale` their factors, or
# `R` the factor with the scaling already undone; NULL when a column or the
# response holds an infinity. Arguments as accumulateGram()'s; `kind` "gram"
# or "qr".
scaledPass <- function(kind, x, columns, intercept = FALSE, response = NULL, offset = NULL,
                       mask = NULL, weights = NULL, threads = NULL, ...) {
    n <- nrow(x)
    responseColumn <- is.integer(response) && length(response) == 1L
    yOf <- function(rows) {
        y <- if (responseColumn) as.double(x[rows, response]) else response[rows]
        if (!is.null(offset)) y <- y - offset[rows]
        y
    }
    # The largest magnitudes over all rows: a bound of those of the rows in
    # the fit, which is all the scale needs.
    widest <- function(v) suppressWarnings(max(abs(v), na.rm = TRUE))
    # The integer types are bounded by their width (and colRanges() gives
    # characters for "char").
    limit <- c(char = 127, short = 32767, integer = 2^31)[typeof(x)]
    mx <- if (!length(columns)) numeric(0) else if (!is.na(limit)) rep(limit, length(columns)) else {
        r <- colRanges(x, cols = columns, na.rm = TRUE)
        pmax(abs(r[, 1L]), abs(r[, 2L]))
    }
    my <- 0
    for (rows in chunksOf(n, 65536L)) my <- max(my, widest(yOf(rows)))
    # An infinity is no range to scale into: the caller refuses it by name.
    if (any(is.infinite(c(mx, my)))) return(NULL)
    rootW <- if (!is.null(weights)) sqrt(widest(weights)) else 1
    scale <- powerOfTwoScale(c(if (intercept) 1, mx, my) * rootW)
    q <- length(scale)
    gram <- matrix(0, q, q)
    R <- NULL
    sums <- numeric(q)
    count <- wsum <- dropped <- 0
    for (rows in chunksOf(n, 65536L)) {
        X <- if (length(columns)) x[rows, columns, drop = FALSE] else matrix(0, length(rows), 0)
        Z <- cbind(if (intercept) 1, X, yOf(rows))
        storage.mode(Z) <- "double"
        w <- if (!is.null(weights)) weights[rows] else rep(1, length(rows))
        inMask <- if (!is.null(mask)) mask[rows] else rep(TRUE, length(rows))
        complete <- completeRows(Z, weights = w)
        dropped <- dropped + sum(inMask & !complete)
        keep <- inMask & complete & w != 0
        Z <- Z[keep, , drop = FALSE]
        w <- w[keep]
        sums <- sums + colSums(Z * w)
        count <- count + length(w)
        wsum <- wsum + sum(w)
        S <- (Z * rep(scale, each = nrow(Z))) * sqrt(w)
        if (kind == "gram") gram <- gram + crossprod(S) else R <- triangularOf(rbind(R, S))
    }
    pass <- list(sums = sums, count = count, weight.sum = wsum, dropped = dropped)
    if (kind == "gram") {
        pass$gram <- gram
        pass$scale <- scale
    } else {
        if (is.null(R)) R <- matrix(0, q, q)
        # [Z y] D = Q R, so [Z y] = Q (R D^-1): exact, D being powers of two.
        pass$R <- R * rep(1 / scale, each = q)
    }
    pass
}
