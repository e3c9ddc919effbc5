# The fit's own count of the levels of the rows it keeps (level.counts: by
# factor variable, one number per level of fit$xlevels, 0 exactly when no
# kept row has the level), so that the levels of the rows kept
# (kept_levels.R) need no second read of the data in R. The terms road
# takes it from its pass; a part counts its own rows, and merged parts add
# their counts, so that a fit from files, a query or hosts, whose rows this
# process never holds, knows its empty levels too.

# The counts of the terms road's pass: the rows of each cell of a factor
# term (pass$cellRows, one vector per term), summed over the other factors
# of the first term a variable is in. The pass leaves out rows of weight 0,
# whose levels lm keeps: when it left out any (pass$zero.weights, counted in
# the pass itself, so that no vector of n weights is read here) there is no
# count (NULL), and the levels are counted in R.
passLevelCounts <- function(layout, pass) {
    tl <- layout$terms
    xlev <- layout$xlev
    cellRows <- pass$cellRows
    if (!length(xlev) || length(cellRows) != length(tl$factors) || isTRUE(pass$zero.weights > 0)) return(NULL)
    out <- list()
    for (v in names(xlev)) {
        t <- which(vapply(layout$factorVariables, function(f) v %in% f, NA))[1L]
        if (is.na(t)) return(NULL)
        fv <- layout$factorVariables[[t]]
        rows <- cellRows[[t]]
        G <- tl$factors[[t]]$levels
        if (length(fv) > 1L) rows <- apply(array(rows, dim = G), match(v, fv), sum)
        out[[v]] <- as.numeric(rows[layout$levelCodes[[v]]])
    }
    out
}

# The counts of a part's rows (the rows of `view` that `args` keep): the
# fit's own when it has them, else the kept rows' levels read in R over the
# part's rows. NULL for a model without factors.
partLevelCounts <- function(fit, formula, view, args, env) {
    if (!is.null(fit$level.counts)) return(fit$level.counts)
    xlev <- fit$xlevels
    response <- paste(deparse(formula[[2L]], width.cutoff = 500L), collapse = " ")
    xlev <- xlev[setdiff(names(xlev), response)]
    if (!length(xlev)) return(NULL)
    des <- modelDesign(formula, view, args$subset, args$weights, args$offset, env = env)
    dropped <- fit$statistics$dropped
    keptLevelCounts(des, xlev, designRows(des), incomplete = isTRUE(dropped > 0))
}

# The counts of two parts' rows together: NULL unless both have them.
mergeLevelCounts <- function(a, b) {
    if (is.null(a) || is.null(b) || !identical(names(a), names(b))) return(NULL)
    Map(`+`, a, b)
}
