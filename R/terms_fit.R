# The linear fit of a design on the terms road: one terms pass per source
# gives the blocks, the blocks give the model's [X y]'W[X y] in
# model.matrix's order, and from there the fit is the one every road makes
# (fitFromStats). The fit keeps the model as the chunks road keeps it
# (terms with their data classes, levels, contrasts), so that predict,
# update, anova and the residual file read it as they read any formula fit.

termsLinearFit <- function(des, layout, method, threads, residuals, call, target, tol = aliasTolerance) {
    withOffset <- !is.null(layout$terms$offset) && !isTRUE(residuals)
    pass <- termsStatistics(des, layout, threads, offsetColumn = withOffset)
    if (des$naAction == "na.fail" && pass$dropped > 0) stop("missing values in object", call. = FALSE)
    stats <- newStats(pass, layout$names, "gram")
    if (!is.null(layout$terms$offset)) stats$offset <- if (withOffset)
        offsetStatsOfPass(pass$offsetPass, length(layout$names)) else NA
    if (pass$count == 0 && (!is.null(layout$terms$weights) || !is.null(layout$terms$weightValues))) {
        # No row left: say so in lm's words, naming the weights when they
        # alone are the cause (the same rows without them leave some).
        unweighted <- layout
        unweighted$terms$weights <- unweighted$terms$weightValues <- NULL
        checkCases(stats, zeroWeights = termsStatistics(des, unweighted, threads)$count > 0)
    }
    tt <- layout$modelTerms
    model <- list(method = method, naAction = des$naAction, intercept = layout$intercept,
                  vars = des$vars, interface = "chunks", road = "terms",
                  levels = list(xlev = layout$xlev %||% list(), logicals = character(0),
                                kept = names(attr(des$levels, "keptLevels"))),
                  xlevels = layout$xlev, terms = tt, call = call, data = des$data,
                  assign = layout$assign, contrasts = layout$contrasts, exprs = des$exprs,
                  dataNames = des$names,
                  full = list(assign = layout$assign, labels = attr(tt, "term.labels")),
                  allTerms = tt, allColumns = NULL, allIntercept = layout$intercept,
                  layout = layout, design = des, tol = tol)
    fit <- fitFromStats(stats, model)
    fit$road <- "terms"
    fit$level.counts <- passLevelCounts(layout, pass)
    if (!is.null(target)) {
        return(fitWithResidualFile(fit, residuals, des$data, des$n, function(target)
            writeResiduals(fit, des$sources, target, designRows(des), threads = threads)))
    }
    if (!isTRUE(residuals)) return(fit)
    termsResiduals(fit, des, layout, threads)
}
