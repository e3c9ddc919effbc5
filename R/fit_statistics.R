# What a fit keeps of its data: the few numbers every later question about
# the model is answered from. A "kestrovaStats" holds, for the design Z (the
# model matrix, p columns) and the response y as column p + 1, either their
# Gram [Z y]'W[Z y] (kind "gram") or the upper-triangular factor R of
# sqrt(W)[Z y] (kind "qr", R'R being that Gram), with the weighted column
# sums, the rows used, their weight sum and the rows left out for NA. Both
# kinds merge, give sub-models of any columns and solve with lm's rank rule;
# nothing here reads the data.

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
    # The columns whose block of the Gram is diagonal (a factor's levels),
    # which the solve eliminates rather than factors.
    if (kind == "gram" && !is.null(pass$diagonal)) s$diagonal <- pass$diagonal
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
        merge <- function(Ra, Rb) mergeQR(list(R = Ra), list(R = Rb))$R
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
    out$offset <- mergeOffsetStats(a$offset, b$offset)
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

# The unscaled Gram of the statistics' columns: all of them, or those at `at`.
gramOf <- function(s, at = NULL) {
    if (s$kind != "gram") return(crossprod(if (is.null(at)) s$R else s$R[, at, drop = FALSE]))
    G <- if (is.null(at)) s$gram else s$gram[at, at, drop = FALSE]
    if (is.null(s$scale)) return(G)
    scale <- if (is.null(at)) s$scale else s$scale[at]
    G / outer(scale, scale)
}

# The q x q upper-triangular factor of the rows of M, as Householder QR gives it.
triangularOf <- function(M) {
    q <- ncol(M)
    R <- qr.R(qr(M, LAPACK = FALSE, tol = 0))  # tol 0: no column is moved
    out <- matrix(0, q, q)
    out[seq_len(nrow(R)), ] <- R
    out
}
