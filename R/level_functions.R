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
# Here, for Gram statistics whose design marks a factor's indicator columns
# (s$indicators, from indicatorColumns), the column of such a dependency
# that lm leaves out is found: z itself when it comes after every dummy it
# involves, else the last dummy it involves (a level whose value differs
# from the reference level's). solveStats() leaves that column out and
# solves the others with lm's rule. The marking comes from the model's
# terms and contrasts, never from the numbers, so every road (the terms
# pass, the chunks' model matrices, merged parts, refits from the kept
# statistics, the iterations of bigGlm) applies the same rule to the same
# columns.

# z is taken as a function of the level when its within-level remainder,
# relative to its sum of squares, is below tol^2: lm's own rule for z fitted
# after the factor. Its rounding (a few eps, growing with the rows) can
# hide a function of the level on very many rows; the dense rule then
# judges, as before.
levelFunctionMargin <- 1

# The model columns that are 0/1 indicators of distinct levels of one
# factor, one character vector per such term: a term of one factor (or
# logical) variable alone, coded by indicators (no contrasts: the first
# factor of a model without intercept) or by contrasts whose every column
# picks one level and no two the same (treatment, SAS). Sum, Helmert or
# polynomial contrasts are no indicators: their columns are left to the
# dense rule. `levels` is the model's list(xlev, logicals); `assign` and
# `contrasts` are model.matrix's attributes, `names` its column names.
indicatorColumns <- function(terms, assign, contrasts, levels, names) {
    fac <- attr(terms, "factors")
    if (is.null(terms) || is.null(assign) || !length(fac) || length(assign) != length(names))
        return(list())
    out <- list()
    for (j in seq_len(ncol(fac))) {
        v <- rownames(fac)[fac[, j] > 0]
        if (length(v) != 1L || !v %in% names(contrasts)) next
        width <- sum(assign == j)
        lv <- if (v %in% levels$logicals) c("FALSE", "TRUE") else levels$xlev[[v]]
        # One column per level is model.matrix's indicator coding (the first
        # factor of a model without intercept, or no contrasts asked), unless
        # the contrasts given are a matrix of that many columns.
        ca <- contrasts[[v]]
        if (length(lv) < 2L) next
        full <- width == length(lv) && !(is.matrix(ca) && ncol(ca) == width)
        picks <- if (full || fac[v, j] == 2L) full else if (is.matrix(ca)) {
            select <- codingOf(ca)$select
            !is.null(select) && length(select) == width && !anyDuplicated(select)
        } else {
            # Named, never built: a factor of 1e5 levels would give 1e5^2
            # contrasts. Any other named or function coding is no indicators.
            width == length(lv) - 1L && any(vapply(list("contr.treatment", stats::contr.treatment,
                                                        "contr.SAS", stats::contr.SAS),
                                                   identical, NA, ca))
        }
        if (isTRUE(picks) && width >= 2L) out[[length(out) + 1L]] <- names[assign == j]
    }
    out
}

# The indicator columns of a fit's model (as fitFromStats() keeps it).
# A sub-model (update, drop1) keeps the statistics of all the columns: the
# marking reads the terms and assign of the fit they came from.
modelIndicators <- function(model, names)
    indicatorColumns(model$allTerms %||% model$terms, model$full$assign %||% model$assign,
                     model$contrasts, model$levels, names)

# The same columns by their positions among the columns fitted (`fitted`,
# their names), as the iterations of bigGlm mark their passes for
# irlsSolve(), with the intercept's position: the rule reads the reference
# level's rows from it, and irlsSolve() names no column.
indicatorPositions <- function(groups, fitted) {
    at <- lapply(groups, function(g) which(fitted %in% g))
    at <- at[lengths(at) >= 2L]
    if (length(at)) attr(at, "intercept") <- match("(Intercept)", fitted)
    at
}

# The position in `cols` of the column to alias, or 0L.
levelFunctionAlias <- function(s, cols, tol) {
    if (s$kind != "gram" || !length(s$indicators) || !is.null(s$scale)) return(0L)
    for (group in s$indicators) {
        at <- levelFunctionAliasOf(s, cols, tol, group)
        if (at) return(at)
    }
    0L
}

# levelFunctionAlias() for the indicator columns `group` of one factor.
levelFunctionAliasOf <- function(s, cols, tol, group) {
    names <- s$names[cols]
    fpos <- which(names %in% group)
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
