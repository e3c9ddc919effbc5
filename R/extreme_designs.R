# Designs at the edges: no row left for the fit, and the partial fits (the
# parts of a parallel fit) that may legitimately have none.

# Set while a part of a fit is computed: a range of rows may have no usable
# row, or miss a level, and only the merged fit may be refused for it.
partialState <- new.env(parent = emptyenv())
partialState$active <- FALSE

partialFit <- function(expr) {
    old <- partialState$active
    partialState$active <- TRUE
    on.exit(partialState$active <- old)
    expr
}

# Stops when no row is left in a fit, with lm's words ("0 (non-NA) cases")
# or, when the weights are what left nothing, with words that say so: a
# solve of no rows has no coefficient to give, and every later summary of it
# would fail further from the cause.
# `zeroWeights` TRUE says the weights alone left every row out, for a fit
# whose weights the engine evaluated and R never held.
checkCases <- function(stats, weights = NULL, zeroWeights = FALSE) {
    if (partialState$active || stats$count > 0) return(invisible())
    if (isTRUE(zeroWeights) ||
        !is.null(weights) && any(!is.na(weights)) && !any(weights != 0, na.rm = TRUE))
        stop("every weight is zero: 'weights' must be positive on at least one row of the fit, ",
             "which has no row to fit otherwise", call. = FALSE)
    stop("0 (non-NA) cases: every row has NA in a variable of the model (or in the weights or ",
         "the offset), or is left out by 'subset'", call. = FALSE)
}
