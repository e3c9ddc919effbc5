# A numeric column that is exactly a function of a factor's level (z set per
# level of g) lies in the span of the intercept and g's indicators. lm's
# QR finds the last column of that dependency aliased by a wide margin, but
# the Gram cannot: the column's remainder after the others is formed from
# the products of z with the indicators, each rounded, and when z stands
# before g the remainder of g's last dummy carries that rounding times the
# coefficients of the dependency, far above lm's tol^2 (1e-14). The
# remainder of z after the indicators alone is another matter: the
# indicators are orthogonal, so it is z's weighted within-level sum of
# squares, formed as sum(w z^2) - sum_k (sum_k w z)^2 / n_k with an error
# of a few eps of sum(w z^2), and it tells a function of the level clearly.
#
# Here, for Gram statistics with a factor's diagonal block of indicators
# (solveBlockwise), the column of such a dependency that lm leaves out is
# found: z itself when it comes after every dummy it involves, else the
# last dummy it involves (a level whose value differs from the reference
# level's). solveStats() leaves that column out and solves the others with
# lm's rule.

# z is taken as a function of the level when its within-level remainder,
# relative to its sum of squares, is below tol^2: lm's own rule for z fitted
# after the factor. Its rounding (a few eps, growing with the rows) can
# hide a function of the level on very many rows; the dense rule then
# judges, as before.
levelFunctionMargin <- 1

# The position in `cols` of the column to alias, or 0L.
levelFunctionAlias <- function(s, cols, tol) {
    if (s$kind != "gram" || is.null(s$diagonal) || !is.null(s$scale)) return(0L)
    names <- s$names[cols]
    fpos <- which(names %in% s$diagonal)
    if (length(fpos) < 2L) return(0L)
    G <- s$gram
    fc <- cols[fpos]
    d <- G[cbind(fc, fc)]
    if (!all(is.finite(d)) || any(d < 0)) return(0L)
    live <- d > 0
    fpos <- fpos[live]
    fc <- fc[live]
    d <- d[live]
    # Indicators only: a level's weighted count is its sum and its sum of
    # squares alike (a factor x numeric block is not).
    if (!length(fc) || any(abs(s$sums[fc] - d) > 1e-12 * d)) return(0L)
    ipos <- match("(Intercept)", names)
    rest <- if (!is.na(ipos)) G[cols[ipos], cols[ipos]] - sum(d) else 0
    for (j in setdiff(seq_along(cols), c(fpos, if (!is.na(ipos)) ipos))) {
        cj <- cols[j]
        zz <- G[cj, cj]
        if (!is.finite(zz) || zz <= 0) next
        per <- G[cj, fc]
        # The reference level: the rows of the intercept no dummy has.
        ref <- if (!is.na(ipos) && rest > 1e-12 * G[cols[ipos], cols[ipos]])
            G[cj, cols[ipos]] - sum(per) else 0
        within <- zz - sum(per^2 / d) - (if (ref != 0) ref^2 / rest else 0)
        if (within > levelFunctionMargin * tol^2 * zz) next
        means <- per / d
        base <- if (ref != 0) ref / rest else 0
        scale <- max(abs(c(means, base)))
        involved <- fpos[abs(means - base) > sqrt(.Machine$double.eps) * scale]
        return(as.integer(max(c(j, involved))))
    }
    0L
}

# solveStats()'s solution of cols[-at] as that of cols with column `at`
# aliased: its coefficient NA, last in the pivot, as dqrdc2 moves it.
withAliasedColumn <- function(sol, at, names) {
    p <- length(sol$coefficients) + 1L
    keep <- seq_len(p)[-at]
    b <- rep(NA_real_, p)
    b[keep] <- sol$coefficients
    sol$coefficients <- stats::setNames(b, names)
    sol$pivot <- c(keep[sol$pivot], at)
    if (!is.null(sol$blocks)) {
        sol$blocks$others <- keep[sol$blocks$others]
        sol$blocks$levels <- keep[sol$blocks$levels]
    }
    sol
}
