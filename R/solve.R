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
# factor (upper) of the kept columns' Gram, in pivot order. `s` needs only
# its kind, its Gram or factor and its count: without names the results
# are unnamed. This is the package's one least-squares solve; the linear
# fit, its sub-models and the generalised fit's iterations all come here.
solveStats <- function(s, cols = seq_along(s$names), tol = aliasTolerance) {
    cols <- as.integer(cols)
    names <- s$names[cols]
    n <- s$count
    p <- length(cols)
    if (s$kind == "qr") {
        q <- ncol(s$R)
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
    # A column that is a function of a factor's level (level_functions.R).
    at <- levelFunctionAlias(s, cols, tol)
    if (at) return(withAliasedColumn(solveStats(s, cols[-at], tol), at, names))
    # A factor's diagonal block is eliminated rather than factored densely.
    blockwise <- solveBlockwise(s, cols, tol)
    if (!is.null(blockwise)) return(blockwise)
    G <- s$gram
    y <- ncol(G)
    A <- G[c(cols, y), c(cols, y), drop = FALSE]
    # With columns scaled by powers of two, A is u[i] u[j] times the Gram: its
    # normalised form below is the same, and u is undone in b, rss and the factor.
    u <- if (is.null(s$scale)) rep(1, p + 1L) else unname(s$scale[c(cols, y)])
    d <- sqrt(diag(A)[seq_len(p)])
    d[!is.finite(d) | d == 0] <- 1
    scale <- c(1 / d, 1)
    exact <- A
    A <- A * outer(scale, scale)
    # The columns are taken in order; a column is aliased, as dqrdc2 judges
    # it, when what is left of it after the kept columns is below tol of its
    # own norm (1 here). Untested columns (the rank reached n) come before
    # the aliased ones in the pivot, as in dqrdc2.
    f <- .Call("aliased_cholesky", A, as.integer(min(n, p)), tol^2, exact, scale, PACKAGE = "Kestrova")
    kept <- f$kept
    rank <- length(kept)
    pivot <- c(kept, f$untested, f$aliased)
    b <- rep(NA_real_, p)
    b[kept] <- f$coefficients * scale[kept] * u[kept] / u[p + 1L]
    rss <- f$rss / u[p + 1L]^2
    ly <- f$effects / u[p + 1L]
    factor <- f$factor * rep(d[kept] / u[kept], each = rank)  # the Cholesky factor of the unscaled Gram
    list(coefficients = stats::setNames(b, names), rank = rank, pivot = pivot, rss = rss,
         effects = ly, factor = factor)
}

# (X'X)^-1 of the kept columns, in pivot order, named.
keptCovariance <- function(solution, names) {
    rank <- solution$rank
    if (!rank) return(matrix(0, 0, 0))
    V <- if (!is.null(solution$blocks)) blockCovariance(solution) else
        .Call("factor_inverse", solution$factor, PACKAGE = "Kestrova")
    nm <- names[solution$pivot[seq_len(rank)]]
    dimnames(V) <- list(nm, nm)
    V
}

# The diagonal of keptCovariance(): a blockwise solution gives it without
# forming the factor's G x G block.
keptVariances <- function(solution) {
    if (!is.null(solution$blocks)) return(blockVariances(solution))
    diag(keptCovariance(solution, NULL))
}

# The solve of QR statistics as accumulateQR() gives them (last column the
# response, no names): lm.fit's coefficients, rank and pivot, the RSS, and
# cov.unscaled, (X'X)^-1 of the kept columns with NA in the rows and
# columns of the aliased ones.
solveFactor <- function(stats, tol = aliasTolerance) {
    p <- ncol(stats$R) - 1L
    sol <- solveStats(list(kind = "qr", R = stats$R, count = stats$count), seq_len(p), tol)
    cov <- matrix(NA_real_, p, p)
    kept <- sol$pivot[seq_len(sol$rank)]
    cov[kept, kept] <- keptCovariance(sol, NULL)
    list(coefficients = unname(sol$coefficients), rank = sol$rank, pivot = sol$pivot,
         cov.unscaled = cov, rss = sol$rss, df.residual = stats$count - sol$rank)
}

# The weighted least-squares solve of an IRLS pass, from [X z]'W[X z]
# (method "llt") or the R factor of the chunks' QR ("qr"), by solveStats(); the
# QR takes glm.fit's tolerance, min(1e-7, epsilon / 1000). Aliased columns
# get coefficient 0 while iterating, as in glm.fit, and NA in the fit;
# cov.unscaled is that of the kept columns in their own order.
# The working problem of an iteration whose cross products left the range of
# a double: a column near 1e300 (its square overflows) or near 1e-300 (its
# square underflows to nothing) would be judged aliased and its coefficient
# given as NA without a word. bigLm reads such a design again with its
# columns scaled by powers of two; the iterations of bigGlm do not, and say so.
refuseLostRange <- function(s, p) {
    F <- if (s$kind == "gram") s$gram else s$R
    if (is.null(F) || !length(F) || !p) return(invisible())
    F <- F[seq_len(p), seq_len(p), drop = FALSE]
    d <- if (s$kind == "gram") diag(F) else colSums(F^2)
    # A square lost to underflow leaves a zero diagonal beside cross products
    # that are not zero, which a column of zeros does not.
    if (any(!is.finite(F)) || any(d > 2^1000) || any(d > 0 & d < 2^-960) ||
        any(d == 0 & colSums(abs(F)) > 0))
        stop("the weighted cross products of the model's columns leave the range of a double (a ",
             "column of values near 1e300 or 1e-300): bigGlm cannot fit such a column as it is; ",
             "divide it by a power of ten first", call. = FALSE)
    invisible()
}

irlsSolve <- function(pass, p, control, method) {
    s <- if (method == "qr") list(kind = "qr", R = pass$qr, count = pass$count) else
        list(kind = "gram", gram = pass$gram, count = pass$count)
    if (method != "qr" && (!is.null(pass$diagonal) || length(pass$indicators))) {
        s$names <- as.character(seq_len(p))
        if (!is.null(pass$diagonal)) s$diagonal <- as.character(pass$diagonal)
        s$indicators <- lapply(pass$indicators, as.character)
        intercept <- attr(pass$indicators, "intercept")
        if (length(intercept) && !is.na(intercept)) s$names[intercept] <- "(Intercept)"
    }
    tol <- if (method == "qr") min(aliasTolerance, control$epsilon / 1000) else aliasTolerance
    refuseLostRange(s, p)
    sol <- solveStats(s, seq_len(p), tol)
    kept <- sol$pivot[seq_len(sol$rank)]
    b <- numeric(p)
    b[kept] <- sol$coefficients[kept]
    order <- order(kept)
    list(coefficients = b, rank = sol$rank, aliased = !seq_len(p) %in% kept,
         cov.unscaled = keptCovariance(sol, NULL)[order, order, drop = FALSE])
}
