# The sub-models of drop1() from one factorisation of the full model. When
# the model's columns are all kept, leaving out the columns S of a term
# raises the residual sum of squares by b_S' (V_SS)^-1 b_S, where b are the
# full model's coefficients and V = (X'X)^-1 (the Schur complement of the
# normal equations): one inverse and a solve of |S| x |S| per term, in
# place of a factorisation of p columns per term.
#
# A sub-model of columns that all passed lm's rank rule keeps them all (what
# is left of a column after fewer columns can only be larger), so its rank is
# p - |S|. Only when a column is close to the rule's tolerance, where the
# rounding of two factorisations could judge it apart, or when some column
# was aliased (its sub-models can take it back), is each sub-model
# factorised on its own, as add1() and update() do.

# Rank and residual sum of squares (a 2 x length(terms) matrix) of the model
# of the stored columns `cols` without each term in `terms`; `assign` gives
# the term of each of `cols`.
dropTerms <- function(object, cols, assign, terms) {
    one <- function(t) subModel(object, cols[assign != t])
    byFactorisation <- function() vapply(terms, one, c(rank = 0, rss = 0))
    tol <- object$model$tol %||% aliasTolerance
    s <- object$statistics
    p <- length(cols)
    if (!p || !length(terms)) return(byFactorisation())
    sol <- solveStats(s, cols, tol)
    # A solve with a factor's block eliminated keeps no p x p factor; its
    # sub-models are cheap solves of their own.
    if (!is.null(sol$blocks)) return(byFactorisation())
    if (sol$rank != p || !clearOfTolerance(s, cols, sol$factor, tol)) return(byFactorisation())
    # Full rank: the pivot is the columns in order.
    V <- .Call("factor_inverse", sol$factor, PACKAGE = "Kestrova")
    b <- unname(sol$coefficients)
    fits <- vapply(terms, function(t) {
        S <- which(assign == t)
        if (!length(S)) return(c(rank = p, rss = sol$rss))
        bS <- b[S]
        raised <- sum(bS * solve(V[S, S, drop = FALSE], bS))
        c(rank = p - length(S), rss = sol$rss + raised)
    }, c(rank = 0, rss = 0))
    if (any(!is.finite(fits))) return(byFactorisation())
    fits
}

# TRUE when every kept column's residual after the columns before it (the
# factor's diagonal, squared, against the column's own sum of squares) is
# well above the rank rule's tolerance: 1e-5 of its norm for lm's 1e-7.
clearOfTolerance <- function(s, cols, factor, tol) {
    norms <- if (s$kind == "qr") colSums(s$R[, cols, drop = FALSE]^2) else {
        d <- diag(s$gram)[cols]
        if (!is.null(s$scale)) d <- d / unname(s$scale[cols])^2
        d
    }
    left <- diag(factor)^2 / norms
    all(is.finite(left)) && all(left > (100 * tol)^2)
}
