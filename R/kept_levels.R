# The levels of a fit's factors are those of the rows it keeps, as lm's
# model.frame() has them (drop.unused.levels = TRUE): a level that subset,
# or a row left out for NA, leaves without a row is no level of the fit, so
# that the reference level and the contrasts are those of the levels that
# remain. Zero weights keep their rows, and so their levels, as in lm.
#
# The roads collect a factor's levels over all rows of the data before any
# row leaves (the codes that occur, the data.frame's levels, `levels =`).
# The fit is made on those first. Its rows' levels are then known from its
# own count (level_counts.R: the terms road's pass, the parts of a fit from
# files, a query or hosts) or, only when rows left it, counted again in R
# over the rows it kept; and only when a level is empty is it made once
# more with the levels that remain. A fit whose rows are all kept costs
# nothing more.
#
# The levels that remain reach every road as an attribute of `levels`
# ("keptLevels", by the variable's label in the formula), which the roads
# take in place of the levels they would collect: modelLevels() for the
# chunks, factorLevels() and textFactor() for the terms engine, and through
# them the parallel parts.

# The fit of `call` (a call of bigLm or bigGlm, as match.call() gives it) on
# the levels of the rows it keeps, by the generic `generic`. NULL when `levels` is already the inner
# fit's, so that the method goes on with the fit itself.
fitOnKeptLevels <- function(call, env, levels, generic) {
    if (!is.null(attr(levels, "rowsKept"))) return(NULL)
    caller <- call
    call <- callerRowsOnce(call, env)
    inner <- call
    inner[[1L]] <- call("::", as.name("Kestrova"), as.name(generic))
    inner$levels <- markLevels(levels, NULL)
    # The first fit's warnings are those of the fit returned only when it
    # is not made again on fewer levels (its rank warning names the empty
    # levels' coefficients).
    held <- list()
    first <- function(inner) withCallingHandlers(eval(inner, env), warning = function(w) {
        held[[length(held) + 1L]] <<- w
        invokeRestart("muffleWarning")
    })
    fit <- tryCatch(first(inner), error = function(e) e)
    if (inherits(fit, "error")) {
        # A contrasts matrix for the levels that remain does not fit the
        # levels before the cut: the levels are read from a fit without it,
        # and the error stands when no level leaves.
        if (is.null(call$contrasts)) stop(fit)
        error <- fit
        plain <- inner
        plain$contrasts <- NULL
        if (!is.null(call$residuals)) plain$residuals <- FALSE
        fit <- tryCatch(suppressWarnings(eval(plain, env)), error = function(e) stop(error))
        kept <- keptLevels(fit, call, env)
        if (is.null(kept)) stop(error)
    } else kept <- keptLevels(fit, call, env)
    if (!is.null(kept)) {
        inner$levels <- markLevels(levels, kept)
        # The residual file the first fit made is written again.
        if (!is.null(fit$residual.file))
            inner$residuals <- attachDescriptor(fit$residual.file, "residuals")
        fit <- eval(inner, env)
    } else for (w in held) warning(w)
    restoreCall(fit, caller)
}

# `call` with its subset, weights and offset that read no column of the
# data evaluated, once, in the caller's frame, and put in the call as their
# values: the first fit, the count of the kept rows' levels and the fit
# made again then take the same rows (subset = runif(n) > 0.5 is drawn
# once), and an argument with side effects runs once. An expression of the
# columns is the data's, the same at every reading, and stays one, so that
# the road that reads it is the same. The stored call is the caller's
# (restoreCall), so that update() evaluates it again, as lm's does.
callerRowsOnce <- function(call, env) {
    args <- intersect(c("subset", "weights", "offset"), names(call))
    if (!length(args) || !is.null(call$hosts) || is.null(call$data)) return(call)
    data <- eval(call$data, env)
    if (isDataSource(data)) return(call)
    names <- asSources(data)[[1L]]$names
    for (arg in args) {
        e <- call[[arg]]
        if (is.null(e) || (is.language(e) && length(columnsRead(e, names)))) next
        value <- callerValue(e, env, names, arg)
        call[[arg]] <- value
    }
    call
}

# `levels` as the caller gave it (a named list, or none), marked as that of
# an inner fit, with the levels that remain.
markLevels <- function(levels, kept) {
    if (is.null(levels)) levels <- stats::setNames(list(), character())
    attr(levels, "rowsKept") <- TRUE
    attr(levels, "keptLevels") <- kept
    levels
}

# model.frame() of rows, with the fit's levels `xlev`, of which those of the
# variables `kept` are the levels that remain. A row out of the fit for NA
# may still carry a level that does not, which model.frame() would take
# for a new level: there the value is NA, and the row leaves for NA as it
# did.
keptFrame <- function(tt, df, xlev, kept = character()) {
    kept <- intersect(kept, names(xlev))
    others <- xlev[setdiff(names(xlev), kept)]
    mf <- stats::model.frame(tt, df, na.action = stats::na.pass, xlev = if (length(others)) others)
    for (v in kept) mf[[v]] <- factor(mf[[v]], levels = xlev[[v]])
    mf
}

# The levels of a part (bigLmPart, a parallel fit's part): a part cannot
# see the other parts' rows, so it keeps the levels it is given, or those
# of its data before subset, and parts merged by the caller keep a level no
# part has a row of as an aliased coefficient (lm's fit with
# drop.unused.levels = FALSE). A parallel fit, or one from files or a
# query, drops it: its parts count their rows' levels (level.counts), and
# it is made again with the levels its rows keep.
partLevels <- function(levels) {
    if (is.null(levels)) levels <- stats::setNames(list(), character())
    attr(levels, "rowsKept") <- FALSE
    levels
}

# `levels` as the caller gave it, without the marks of an inner fit.
callerLevels <- function(levels) {
    if (is.null(attr(levels, "rowsKept"))) return(levels)
    attr(levels, "rowsKept") <- attr(levels, "keptLevels") <- NULL
    if (length(levels)) levels
}

# The caller's call in the fit, not the inner one with its levels.
restoreCall <- function(fit, call) {
    put <- function(stored) {
        if (is.null(stored)) return(stored)
        stored$levels <- call$levels
        stored$residuals <- call$residuals
        for (arg in intersect(c("subset", "weights", "offset"), c(names(stored), names(call))))
            stored[[arg]] <- call[[arg]]
        stored
    }
    fit$call <- put(fit$call)
    if (is.list(fit$model) && !is.null(fit$model$call)) fit$model$call <- put(fit$model$call)
    fit
}

# The levels of the factors of `fit` that have a row in it, by variable:
# NULL when every level has one (or no row left the fit and `levels` gave
# none). The fit's own count of its rows' levels is taken when it has one
# (level.counts: the terms road's pass, and the merged parts of a fit from
# files, a query or hosts); else the kept rows' levels are counted here.
# A factor left with one level is lm's error.
keptLevels <- function(fit, call, env) {
    xlev <- fit$xlevels
    if (!length(xlev)) return(NULL)
    counts <- fit$level.counts
    if (is.null(counts)) counts <- countKeptLevels(fit, call, env)
    if (is.null(counts) || !sum(counts[[1L]])) return(NULL)
    xlev <- xlev[names(counts)]
    empty <- vapply(counts, function(k) any(k == 0), NA)
    if (!any(empty)) return(NULL)
    kept <- Map(function(lv, k) lv[k > 0], xlev, counts)
    one <- vapply(kept, length, 1L) < 2L
    if (any(one))
        stop(sprintf(paste0("factor %s has one level (%s) in the rows of the fit, after 'subset' and ",
                            "the rows left out for NA: contrasts can be applied only to factors ",
                            "with 2 or more levels, as lm says"),
                     names(kept)[one][1L], kept[one][[1L]][1L]), call. = FALSE)
    kept[empty]
}

# The kept rows' levels of a fit that did not count them, read again in R
# (keptLevelCounts), by variable: NULL when there is nothing to count (no
# row left the fit and `levels` gave none), or the data is a file, a query
# or on hosts, whose fits count in their parts.
countKeptLevels <- function(fit, call, env) {
    xlev <- fit$xlevels
    if (!is.null(call$hosts)) return(NULL)
    dropped <- fit$n.dropped %||% fit$statistics$dropped %||% length(fit$na.action)
    if (is.null(call$subset) && !isTRUE(dropped > 0) && is.null(call$levels)) return(NULL)
    data <- eval(call$data, env)
    if (isDataSource(data)) return(NULL)
    xlev <- xlev[setdiff(names(xlev), attr(data, "kestrovaLogicals"))]
    if (!length(xlev)) return(NULL)
    formula <- eval(if (!is.null(call$formula)) call$formula else call$x, env)
    # The response is no factor of the model, whatever its class.
    xlev <- xlev[setdiff(names(xlev), paste(deparse(formula[[2L]], width.cutoff = 500L), collapse = " "))]
    if (!length(xlev)) return(NULL)
    des <- modelDesign(formula, data, call$subset, call$weights, call$offset,
                       if (!is.null(call$na.action)) eval(call$na.action, env), env = env)
    rows <- designRows(des)
    cut <- !is.null(rows$mask) && !all(rows$mask)
    # Levels given by `levels =` may have no row even when every row is kept.
    if (!cut && !isTRUE(dropped > 0) && is.null(call$levels)) return(NULL)
    keptLevelCounts(des, xlev, rows, incomplete = isTRUE(dropped > 0))
}

# Whether each level of the factors `xlev` has a row among the rows of the
# design that the fit keeps (as 1 or 0): those of the subset, less, when
# `incomplete`, those with a missing value of a variable of the model, its
# weight or its offset (the NA rule of completeRows(), each variable
# evaluated as model.frame() evaluates it). The levels present are those of
# the factors evaluated on the unique kept rows of their columns, as
# modelLevels() finds them over all rows; without NA rows only the factors'
# own columns are read.
keptLevelCounts <- function(des, xlev, rows, incomplete) {
    tt <- des$terms
    env <- environment(tt)
    variables <- as.list(attr(tt, "variables"))[-1L]
    labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
    factors <- variables[match(names(xlev), labels)]
    inputs <- lapply(factors, function(e) intersect(all.vars(e), des$names))
    vars <- if (incomplete) des$vars else unique(unlist(inputs))
    present <- lapply(xlev, function(lv) character())
    start <- 0
    for (src in des$sources) {
        for (chunk in chunksOf(src$n, 1048576L)) {
            all <- start + chunk
            keep <- if (is.null(rows$mask)) rep(TRUE, length(chunk)) else rows$mask[all]
            if (!any(keep)) next
            df <- readRows(src, chunk[keep], vars)
            ok <- rep(TRUE, nrow(df))
            if (incomplete) {
                # A factor of one column is NA where its column is: no
                # factor() of every row for that.
                for (e in variables) {
                    col <- if (is.name(e)) as.character(e) else if (!is.null(j <- factorColumn(e, des$names)))
                        des$names[j]
                    ok <- ok & if (!is.null(col) && col %in% vars) !is.na(df[[col]]) else
                        stats::complete.cases(eval(e, df, env))
                }
                if (!is.null(rows$weights)) ok <- ok & !is.na(rows$weights[all][keep])
                if (!is.null(rows$offset)) ok <- ok & !is.na(rows$offset[all][keep])
            }
            for (i in seq_along(xlev)) {
                u <- if (length(inputs[[i]]) == 1L)
                    stats::setNames(data.frame(unique(df[[inputs[[i]]]][ok])), inputs[[i]]) else
                    unique(df[ok, inputs[[i]], drop = FALSE])
                present[[i]] <- union(present[[i]], as.character(eval(factors[[i]], u, env)))
            }
        }
        start <- start + src$n
    }
    Map(function(lv, p) as.numeric(lv %in% p), xlev, present)
}
