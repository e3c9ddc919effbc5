# Two absorbed factors solved exactly, with no sweeps, when their table of
# level pairs is held: the factor with more levels is eliminated from the
# effects' normal equations (its block is diagonal), leaving a dense system
# on the other's levels, C = diag(n_h) - N' diag(1/n_g) N, solved for every
# column of [x y] at once by the package's factorisation with lm's rank
# rule; the eliminated factor's effects follow level by level
# (src/solvers/level_elimination.h). C is H x H for the smaller factor's H
# levels: its cost, 8 H^2 bytes held three times while it is factored and
# H^3 / 3 multiply-adds, is what `fixef.exact` bounds. Past it, and for
# three factors or more, the effects take the conjugate gradient of
# feEffects().
#
# C is singular, one null direction per group of levels that share no rows
# with the others (a constant moved between the factors): the first level
# of the smaller factor in each group is held at 0. Any such solution gives
# the same demeaned columns, hence the same coefficients, standard errors
# and R-squared; fixef() then sets its reference levels as for the sweeps.

# The bound of a fit, checked: the most levels of the smaller of two
# factors for which the effects are solved exactly.
feExactBound <- function(bound) {
    if (!is.numeric(bound) || length(bound) != 1L || is.na(bound) || bound < 0)
        stop("'fixef.exact' must be one number, at least 0: the most levels of the smaller of two factors solved exactly",
             call. = FALSE)
    as.double(bound)
}

# The effects of two factors by elimination, as feEffects() gives them
# (list(a, sweeps, converged) and how they were solved), or NULL when the
# fit does not take this road: not two factors, no table held, or the
# smaller factor past the bound.
feEliminate <- function(setup, sums) {
    bound <- if (is.null(setup$exactBound)) 0 else setup$exactBound
    if (length(sums$W) != 2L || is.null(sums$pairs) || length(sums$pairs) != 1L ||
        min(lengths(sums$W)) > bound)
        return(NULL)
    S <- lapply(sums$S, function(m) { storage.mode(m) <- "double"; m })
    out <- .Call("absorbed_pairs_eliminate", sums$pairs, lapply(sums$W, as.double), S, aliasTolerance^2,
                 if (is.null(setup$threads)) 1L else setup$threads, PACKAGE = "Kestrova")
    a <- Map(function(e, s) { dimnames(e) <- dimnames(s); e }, out$effects, sums$S)
    list(a = a, sweeps = 0L, converged = TRUE, method = "elimination", eliminated = out$eliminated,
         components = out$components)
}

# How a fit's effects were solved, in words, for its summary.
feMethodText <- function(method, sweeps, eliminated, fe) {
    switch(if (is.null(method)) "conjugate gradient" else method,
           means = "the levels' means, exactly",
           elimination = sprintf("exactly, %s eliminated (0 sweeps)", fe[eliminated]),
           sprintf("conjugate gradient, %d sweeps", sweeps))
}
