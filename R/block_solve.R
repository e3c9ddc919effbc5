# The least-squares solve of a Gram whose block for one factor is diagonal
# (the level counts, or the per-level sums of squares of a factor x numeric
# term): the normal equations
#     [D  C'] [b_f]   [X_f'y]
#     [C  A ] [b_o] = [X_o'y]
# are solved through the Schur complement S = A - C D^-1 C' of the other
# columns, so that a factor of G levels costs O(G p_o^2) and never the
# dense (G + p_o)^3 factorisation. The rank rule stays lm's: a level with
# no weight is a column of zeros, aliased wherever it stands; any other
# aliasing is left to the dense solve, which takes the columns in lm's
# order. The blockwise solve is taken only when every column keeps, after
# ALL the others, a remainder well above the tolerance: a column's
# remainder after the columns before it is at least that, so the dense
# rule would keep every column too, and the coefficients are the same
# unique solution.

# How far above lm's tolerance (squared) each column's remainder must be
# for the blockwise solve: rounding in the Gram moves a remainder near the
# tolerance, which the dense solve judges again in double-double.
blockMargin <- 100

# The blockwise solve of the columns `cols` of Gram statistics `s` (as
# solveStats takes them), or NULL when it does not apply: no diagonal
# block among cols, columns scaled by powers of two, fewer rows than
# columns, or a column near aliased. Returns what solveStats returns, with
# `factor` and `effects` NULL and `blocks` in their place (see
# blockCovariance).
solveBlockwise <- function(s, cols, tol) {
    if (s$kind != "gram" || is.null(s$diagonal) || !is.null(s$scale)) return(NULL)
    p <- length(cols)
    fpos <- which(s$names[cols] %in% s$diagonal)
    if (length(fpos) < 2L || s$count < p) return(NULL)
    G <- s$gram
    y <- ncol(G)
    opos <- setdiff(seq_len(p), fpos)
    fc <- cols[fpos]
    d <- G[cbind(fc, fc)]
    if (!all(is.finite(d)) || any(d < 0)) return(NULL)
    live <- d > 0
    flpos <- fpos[live]
    fl <- fc[live]
    dl <- d[live]
    oc <- cols[opos]
    po <- length(oc)
    oy <- c(oc, y)
    C <- G[oy, fl, drop = FALSE]
    Cd <- C / rep(dl, each = nrow(C))              # C D^-1, the response's row last
    S <- G[oy, oy, drop = FALSE] - tcrossprod(Cd, C)
    norms <- sqrt(G[cbind(oc, oc)])
    norms[!is.finite(norms) | norms == 0] <- 1
    scale <- c(1 / norms, 1)
    f <- .Call("aliased_cholesky", S * outer(scale, scale), as.integer(po), tol^2, NULL, NULL,
               PACKAGE = "Kestrova")
    if (length(f$kept) != po) return(NULL)
    W <- t(Cd[seq_len(po), , drop = FALSE])       # D^-1 C', levels x others
    U <- f$factor * rep(norms, each = po)          # U'U = S of the other columns
    Sinv <- if (po) .Call("factor_inverse", U, PACKAGE = "Kestrova") else matrix(0, 0, 0)
    WS <- W %*% Sinv
    # Each column's remainder after all the others, relative to its norm:
    # 1 / (V_jj X_j'X_j), V = (X'X)^-1.
    remainder <- c(1 / (diag(Sinv) * norms^2), 1 / (1 + dl * rowSums(WS * W)))
    if (!all(is.finite(remainder)) || any(remainder < blockMargin * tol^2)) return(NULL)
    bo <- f$coefficients * scale[seq_len(po)]
    b <- rep(NA_real_, p)
    b[opos] <- bo
    b[flpos] <- Cd[po + 1L, ] - drop(W %*% bo)
    kept <- sort(c(opos, flpos))
    # The condition of the scaled X'X, from below: its smallest eigenvalue is
    # at most that of the scaled Schur complement, its largest at least 1
    # and that of the other columns' own block.
    So <- S[seq_len(po), seq_len(po), drop = FALSE] / outer(norms, norms)
    Ao <- G[oc, oc, drop = FALSE] / outer(norms, norms)
    ev <- function(M) if (length(M)) eigen(M, symmetric = TRUE, only.values = TRUE)$values else 1
    condition <- max(1, ev(Ao)) / min(ev(So), 1)
    list(coefficients = stats::setNames(b, s$names[cols]), rank = length(kept),
         pivot = c(kept, fpos[!live]), rss = f$rss, effects = NULL, factor = NULL,
         blocks = list(others = opos, levels = flpos, counts = dl, W = W, WS = WS, Sinv = Sinv,
                       condition = condition))
}

# (X'X)^-1 of the kept columns of a blockwise solution, in pivot order:
# the levels' block D^-1 + W S^-1 W' is G x G, formed here only.
blockCovariance <- function(solution) {
    B <- solution$blocks
    kept <- solution$pivot[seq_len(solution$rank)]
    io <- match(B$others, kept)
    il <- match(B$levels, kept)
    V <- matrix(0, length(kept), length(kept))
    V[io, io] <- B$Sinv
    V[il, io] <- -B$WS
    V[io, il] <- -t(B$WS)
    V[il, il] <- tcrossprod(B$WS, B$W)
    V[cbind(il, il)] <- V[cbind(il, il)] + 1 / B$counts
    V
}

# The diagonal of (X'X)^-1 of the kept columns, in pivot order, without
# the G x G block.
blockVariances <- function(solution) {
    B <- solution$blocks
    kept <- solution$pivot[seq_len(solution$rank)]
    v <- numeric(length(kept))
    v[match(B$others, kept)] <- diag(B$Sinv)
    v[match(B$levels, kept)] <- 1 / B$counts + rowSums(B$WS * B$W)
    v
}

# The sequential sums of squares of anova() from a solution without
# effects: each term's is the fall in the residual sum of squares when it
# joins the terms before it, and its Df the rise in rank, as the effects of
# a QR in lm's order give them. `assign` is that of the fit's columns.
sequentialSquares <- function(object, assign) {
    s <- object$statistics
    cols <- object$columns
    tol <- object$model$tol %||% aliasTolerance
    prev <- list(rss = s$gram[ncol(s$gram), ncol(s$gram)], rank = 0L)
    out <- list(ss = numeric(), df = integer(), term = integer())
    for (k in sort(unique(assign))) {
        sol <- solveStats(s, cols[assign <= k], tol)
        if (sol$rank > prev$rank) {
            out$ss <- c(out$ss, prev$rss - sol$rss)
            out$df <- c(out$df, sol$rank - prev$rank)
            out$term <- c(out$term, k)
        }
        prev <- sol
    }
    out
}
