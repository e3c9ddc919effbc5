# What a fit keeps of its data: the few numbers every later question about
# the model is answered from. A "kestrovaStats" holds, for the design Z (the
# model matrix, p columns) and the response y as column p + 1, either their
# Gram [Z y]'W[Z y] (kind "gram") or the upper-triangular factor R of
# sqrt(W)[Z y] (kind "qr", R'R being that Gram), with the weighted column
# sums, the rows used, their weight sum and the rows left out for NA. Both
# kinds merge, give sub-models of any columns and solve with lm's rank rule;
# nothing here reads the data.

# lm's tolerance for aliasing (dqrdc2's, through lm.fit's `tol`).
aliasTolerance <- 1e-7

newStats <- function(pass, names, kind = c("gram", "qr")) {
    kind <- match.arg(kind)
    p <- length(names)
    factor <- if (kind == "gram") pass$gram else pass$R
    if (!is.matrix(factor) || any(dim(factor) != p + 1L))
        stop("internal: the accumulated statistics do not match the ", p, " model columns",
             call. = FALSE)
    dimnames(factor) <- list(c(names, "(response)"), c(names, "(response)"))
    s <- list(kind = kind, names = names, sums = stats::setNames(pass$sums, c(names, "(response)")),
              count = pass$count, weight.sum = pass$weight.sum,
              dropped = if (is.null(pass$dropped)) 0 else pass$dropped)
    if (kind == "gram") s$gram <- factor else s$R <- factor
    # The Gram of columns scaled by powers of two (see scaledPass): gram[i, j]
    # is scale[i] * scale[j] times the Gram's.
    if (kind == "gram" && !is.null(pass$scale)) s$scale <- stats::setNames(pass$scale, c(names, "(response)"))
    class(s) <- "kestrovaStats"
    s
}

#' @export
print.kestrovaStats <- function(x, ...) {
    cat(sprintf("Accumulated %s statistics of %d model columns over %.0f rows\n",
                if (x$kind == "gram") "Gram" else "QR", length(x$names), x$count))
    invisible(x)
}

# The statistics of rows a and rows b together.
mergeStats <- function(a, b) {
    if (!identical(a$names, b$names))
        stop("the new rows give the model columns ", paste(b$names, collapse = ", "),
             ", not those of the fit (", paste(a$names, collapse = ", "), ")", call. = FALSE)
    if (a$kind != b$kind) b <- asKind(b, a$kind)
    out <- a
    if (a$kind == "gram" && (!is.null(a$scale) || !is.null(b$scale))) {
        # In a's scale; ratios of powers of two are exact.
        sa <- if (is.null(a$scale)) rep(1, ncol(a$gram)) else a$scale
        sb <- if (is.null(b$scale)) rep(1, ncol(b$gram)) else b$scale
        b$gram <- b$gram * outer(sa / sb, sa / sb)
        out$scale <- stats::setNames(sa, colnames(a$gram))
    }
    if (a$kind == "gram") out$gram <- a$gram + b$gram
    else {
        merge <- function(Ra, Rb) if (qrAvailable()) mergeQR(list(R = Ra), list(R = Rb))$R
                                  else triangularOf(rbind(Ra, Rb))
        out$R <- merge(a$R, b$R)
        if (any(!is.finite(out$R)) && all(is.finite(a$R)) && all(is.finite(b$R))) {
            # Columns whose squares overflow or underflow: merged scaled by
            # powers of two (see scaledPass), then unscaled exactly.
            scale <- powerOfTwoScale(apply(abs(rbind(a$R, b$R)), 2L, max))
            S <- function(R) R * rep(scale, each = nrow(R))
            out$R <- merge(S(a$R), S(b$R)) * rep(1 / scale, each = ncol(a$R))
        }
        dimnames(out$R) <- dimnames(a$R)
    }
    out$sums <- a$sums + b$sums
    out$count <- a$count + b$count
    out$weight.sum <- a$weight.sum + b$weight.sum
    out$dropped <- a$dropped + b$dropped
    out
}

# Gram statistics turned into a factor (Cholesky of the Gram, which loses
# what the factor would have kept) or the other way.
asKind <- function(s, kind) {
    if (s$kind == kind) return(s)
    if (kind == "gram") {
        s$gram <- gramOf(s)
        s$R <- NULL
    } else {
        s$R <- chol(gramOf(s), pivot = FALSE)
        s$gram <- NULL
        s$scale <- NULL
    }
    s$kind <- kind
    s
}

gramOf <- function(s) {
    if (s$kind != "gram") return(crossprod(s$R))
    if (is.null(s$scale)) s$gram else s$gram / outer(s$scale, s$scale)
}

# The q x q upper-triangular factor of the rows of M, as Householder QR gives it.
triangularOf <- function(M) {
    q <- ncol(M)
    R <- qr.R(qr(M, LAPACK = FALSE, tol = 0))  # tol 0: no column is moved
    out <- matrix(0, q, q)
    out[seq_len(nrow(R)), ] <- R
    out
}

# The QR accumulator is optional until it ships: its R wrappers are found
# in the namespace when they are there.
qrAvailable <- function() exists("accumulateQR", envir = topenv(), inherits = FALSE) &&
    exists("mergeQR", envir = topenv(), inherits = FALSE)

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
    # With columns scaled by powers of two, A is u[i] u[j] times the Gram: its
    # normalised form below is the same, and u is undone in b, rss and the factor.
    u <- if (is.null(s$scale)) rep(1, p + 1L) else unname(s$scale[c(cols, y)])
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
        b[kept] <- backsolve(t(L), ly) * scale[kept] * u[kept] / u[p + 1L]
        rss <- max(A[p + 1L, p + 1L] - sum(ly^2), 0) / u[p + 1L]^2
    } else {
        ly <- numeric(0)
        rss <- A[p + 1L, p + 1L] / u[p + 1L]^2
    }
    ly <- ly / u[p + 1L]
    factor <- t(L) * rep(d[kept] / u[kept], each = rank)  # the Cholesky factor of the unscaled Gram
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
