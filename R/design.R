# Reading a model's data: the sources (big.matrices, views or data.frames,
# one or several fitted as one, attached from descriptors), the formula's
# variables and factor levels, the model matrix of terms that are not plain
# columns built chunk by chunk, and the per-row arguments (subset, weights,
# offset, na.action) of the linear and the generalised fit, checked once.

# Rows per chunk of the terms evaluated in R: small enough that a chunk's
# model frame and model matrix stay a few MB at p in the hundreds.
chunkRows <- 4096L

asSources <- function(data, arg = "data") {
    if (is.big.matrix(data) || is.data.frame(data) || inherits(data, "big.matrix.descriptor"))
        data <- list(data)
    if (is.character(data)) data <- as.list(data)
    if (!is.list(data) || !length(data))
        stop(sprintf("'%s' must be a big.matrix with column names, a data.frame, or a list of them",
                     arg), call. = FALSE)
    sources <- lapply(data, function(d) {
        d <- attachData(d, arg)
        if (is.big.matrix(d)) {
            checkBigMatrix(d, arg)
            nm <- colnames(d)
            if (is.null(nm))
                stop(sprintf("'%s' must have column names: the formula names its columns", arg),
                     call. = FALSE)
            list(kind = "big", data = d, n = nrow(d), names = nm, rownames = rownames(d),
                 text = importedText(d))
        } else if (is.data.frame(d)) {
            rn <- attr(d, "row.names")
            list(kind = "frame", data = d, n = nrow(d), names = names(d),
                 rownames = if (is.character(rn)) rn)
        } else stop(sprintf("'%s' must be a big.matrix with column names, a data.frame, or a list of them, not %s",
                            arg, describe(d)), call. = FALSE)
    })
    first <- sources[[1L]]$names
    for (s in sources[-1L]) if (!identical(s$names, first))
        stop(sprintf("every element of '%s' must have the same columns", arg), call. = FALSE)
    sources
}

totalRows <- function(sources) sum(vapply(sources, function(s) as.double(s$n), 0))

readRows <- function(src, rows, vars) {
    if (src$kind == "stack") return(stackRows(src, rows, vars))
    if (src$kind == "frame") return(src$data[rows, vars, drop = FALSE])
    if (!length(vars)) return(data.frame(row.names = seq_along(rows)))
    m <- src$data[rows, match(vars, src$names), drop = FALSE]
    df <- as.data.frame(m)
    names(df) <- vars
    for (v in intersect(vars, names(src$text))) df[[v]] <- textCodes(df[[v]], src$text[[v]])
    df
}

chunksOf <- function(n, size = chunkRows) {
    if (n < 1) return(list())
    starts <- seq(1, n, by = size)
    lapply(starts, function(a) seq.int(a, min(n, a + size - 1)))
}

# An argument given per row (weights, offset, subset): an expression of the
# columns of data, evaluated chunk by chunk, or a vector from the caller's
# frame, one value per row of all sources; a single string names a column.
rowValues <- function(expr, env, sources, what) {
    if (is.null(expr)) return(NULL)
    names <- sources[[1L]]$names
    vars <- columnsRead(expr, names)
    if (!length(vars)) {
        value <- callerValue(expr, env, names, what)
        if (is.null(value)) return(NULL)
        if (is.character(value) && length(value) == 1L) {
            if (!value %in% names)
                stop(sprintf("'%s' names no column of data: \"%s\"", what, value), call. = FALSE)
            expr <- as.name(value)
            vars <- value
        } else return(callerRows(value, totalRows(sources), what))
    }
    vars <- intersect(vars, names)
    unlist(lapply(sources, function(src) {
        unlist(lapply(chunksOf(src$n), function(rows) {
            v <- eval(expr, readRows(src, rows, vars), env)
            if (length(v) != length(rows))
                stop(sprintf("'%s' must give one value per row of data", what), call. = FALSE)
            v
        }), use.names = FALSE)
    }), use.names = FALSE)
}

# A caller's vector for a per-row argument over the n rows of data: row
# numbers of a subset as they are (subsetMask() checks them), else one
# value per row.
callerRows <- function(value, n, what) {
    if (what == "subset" && is.numeric(value)) return(value)
    if (length(value) != n)
        stop(sprintf("'%s' must have one value per row of data (%.0f), not %.0f", what, n, length(value)),
             call. = FALSE)
    value
}

# A per-row argument that reads no column: the caller's value, evaluated
# once. A name that is neither a column nor a variable is an error saying
# both, rather than R's "object not found".
callerValue <- function(expr, env, names, what) {
    tryCatch(eval(expr, env), error = function(err) {
        unknown <- all.vars(expr)
        unknown <- unknown[!vapply(unknown, exists, NA, envir = env)]
        if (length(unknown))
            stop(sprintf("'%s' names %s, which is not a column of data (%s) nor a variable", what,
                         unknown[[1L]], paste(names, collapse = ", ")), call. = FALSE)
        stop(sprintf("'%s': %s", what, conditionMessage(err)), call. = FALSE)
    })
}

# The variables of the model that are factors (or character or logical) in
# its frame, with their levels over all rows: the unique rows of the columns
# they are made of are collected in one pass, and the variable is evaluated
# on those alone, so that factor(g) gets the levels it would get on all of g.
# `levels` gives a column's values instead, as a named list, and spares the pass.
modelLevels <- function(tt, sources, levels, env) {
    src <- sources[[1L]]
    names <- src$names
    vars <- intersect(all.vars(tt), names)
    head <- readRows(src, seq_len(min(src$n, chunkRows)), vars)
    mf <- stats::model.frame(tt, head, na.action = stats::na.pass)
    refuseDataBases(tt, mf)
    isCat <- vapply(mf, function(v) is.factor(v) || is.character(v) || is.logical(v), NA)
    if (attr(tt, "response") == 1L) isCat[1L] <- FALSE
    out <- list()
    logicals <- character(0)
    variables <- as.list(attr(tt, "variables"))[-1L]
    labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
    for (v in names(mf)[isCat]) {
        e <- variables[[match(v, labels)]]
        inputs <- intersect(all.vars(e), names)
        if (is.logical(mf[[v]])) {
            logicals <- c(logicals, v)
            next
        }
        kept <- attr(levels, "keptLevels")[[v]]
        if (!is.null(kept)) {
            out[[v]] <- kept
            next
        }
        given <- if (!is.null(levels) && length(inputs) == 1L) levels[[inputs]]
        u <- if (!is.null(given)) {
            stats::setNames(data.frame(given), inputs)
        } else uniqueRows(sources, inputs, v)
        value <- eval(e, u, env)
        out[[v]] <- if (is.factor(value)) levels(value) else levels(as.factor(value))
        # A declared level no row has (a data.frame's factor, factor(g,
        # levels = )) is none of a bigLm or bigGlm fit, as in lm; the unique
        # rows show it without a pass (kept_levels.R).
        if (isTRUE(attr(levels, "rowsKept")) && is.null(given))
            out[[v]] <- out[[v]][out[[v]] %in% as.character(value)]
    }
    list(xlev = out, logicals = logicals, kept = intersect(names(attr(levels, "keptLevels")), names(out)))
}

uniqueRows <- function(sources, inputs, v, limit = 1e5) {
    u <- NULL
    for (src in sources) for (rows in chunksOf(src$n)) {
        u <- unique(rbind(u, unique(readRows(src, rows, inputs))))
        if (nrow(u) > limit)
            stop(sprintf("%s takes more than %.0f distinct values: it cannot be a factor of this fit",
                         v, limit), call. = FALSE)
    }
    u
}

# Terms whose basis is computed from all of the data (poly, ns, bs, scale:
# those that makepredictcall() rewrites) would get another basis in every
# chunk; they are refused rather than fitted wrong.
refuseDataBases <- function(tt, mf) {
    vars <- as.list(attr(tt, "variables"))
    pred <- as.list(attr(attr(mf, "terms"), "predvars"))
    if (length(pred) != length(vars)) return(invisible())
    differ <- !mapply(identical, vars, pred)
    if (any(differ))
        stop(sprintf(paste(
            "%s: a basis computed from all of the data cannot be built chunk by chunk;",
            "compute it as columns of data first, or use raw terms such as I(x^2) or poly(x, raw = TRUE)"),
            paste(vapply(vars[differ], function(v) deparse(v)[1L], ""), collapse = ", ")),
            call. = FALSE)
}

# Whether every variable is a column of the big.matrices read as it is, so
# that the engine reads the model matrix in place: a plain response, plain
# terms, no interactions, no offset terms.
plainModel <- function(tt, sources) {
    if (!all(vapply(sources, function(s) s$kind == "big", NA))) return(FALSE)
    if (!is.null(attr(tt, "offset")) || attr(tt, "response") != 1L) return(FALSE)
    if (length(attr(tt, "order")) && any(attr(tt, "order") != 1L)) return(FALSE)
    vars <- as.list(attr(tt, "variables"))[-1L]
    all(vapply(vars, is.name, NA)) &&
        all(vapply(vars, as.character, "") %in% sources[[1L]]$names) &&
        !any(vapply(vars, as.character, "") %in% names(sources[[1L]]$text))
}

# The model of one chunk: its model matrix, response, offset and weights on
# the rows that are in the fit, which rows those are, and which rows of the
# subset left for NA.
chunkModel <- function(src, rows, tt, vars, xlev, contrasts, mask, weights, offset, frame = FALSE) {
    keep <- if (is.null(mask)) rep(TRUE, length(rows)) else mask
    df <- readRows(src, rows[keep], vars)
    mf <- keptFrame(tt, df, xlev$xlev, xlev$kept)
    for (v in xlev$logicals) mf[[v]] <- factor(mf[[v]], levels = c(FALSE, TRUE))
    w <- if (!is.null(weights)) weights[keep]
    off <- if (!is.null(offset)) offset[keep]
    mo <- stats::model.offset(mf)
    if (!is.null(mo)) off <- if (is.null(off)) mo else off + mo
    ok <- completeRows(mf, weights = w, offset = off)
    X <- stats::model.matrix(tt, mf[ok, , drop = FALSE], contrasts.arg = contrasts)
    y <- if (attr(tt, "response")) as.double(stats::model.response(mf)[ok])
    index <- which(keep)
    list(X = X, y = y, offset = if (!is.null(off)) off[ok], weights = if (!is.null(w)) w[ok],
         used = index[ok], incomplete = index[!ok], frame = if (frame) mf[ok, , drop = FALSE])
}

# What the fit needs to read its model from data again: the terms, which
# variables, the factor levels, and whether the engine or the chunks read it.
modelOfFormula <- function(tt, sources, levels, env, method, naAction) {
    names <- sources[[1L]]$names
    plain <- plainModel(tt, sources)
    model <- list(method = method, naAction = naAction, intercept = attr(tt, "intercept") == 1L,
                  vars = intersect(all.vars(tt), names))
    if (plain) {
        symbols <- as.list(attr(tt, "variables"))[-1L]
        vars <- vapply(symbols, as.character, "")
        labels <- vapply(symbols, deparse, "", backtick = TRUE)
        model$interface <- "engine"
        model$response <- match(vars[1L], names)
        model$columns <- match(vars[match(attr(tt, "term.labels"), labels)], names)
        model$engineIntercept <- model$intercept
        model$levels <- list(xlev = list(), logicals = character(0))
        model$terms <- tt
    } else {
        model$interface <- "chunks"
        model$levels <- modelLevels(tt, sources, levels, env)
        head <- readRows(sources[[1L]], seq_len(min(sources[[1L]]$n, 1L)), model$vars)
        mf <- keptFrame(tt, head, model$levels$xlev, model$levels$kept)
        model$terms <- attr(mf, "terms")
    }
    model$xlevels <- if (length(model$levels$xlev)) model$levels$xlev
    model
}

# A file-backed big.matrix from its descriptor or the path of its
# descriptor file; anything else is returned as it is.
attachData <- function(d, arg) {
    if (inherits(d, "big.matrix.descriptor")) return(attachDescriptor(d, arg))
    if (is.character(d) && length(d) == 1L && !is.na(d)) return(attachDescriptor(d, arg))
    d
}

rowVector <- function(v, n, what) {
    if (is.null(v)) return(NULL)
    if (!(is.numeric(v) || is.logical(v)) || length(v) != n)
        stop(sprintf("'%s' must be NULL or a numeric vector with one value per row (%.0f)",
                     what, n), call. = FALSE)
    if (what == "weights" && any(v < 0, na.rm = TRUE))
        stop("'weights' must not be negative", call. = FALSE)
    as.double(v)
}

naActionName <- function(na.action) {
    if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
    if (is.function(na.action)) {
        for (nm in c("na.omit", "na.exclude", "na.fail"))
            if (identical(na.action, get(nm, envir = asNamespace("stats")))) return(nm)
        stop("'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
    }
    if (!is.character(na.action) || length(na.action) != 1L ||
        !na.action %in% c("na.omit", "na.exclude", "na.fail"))
        stop("'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
    na.action
}

# The rows, columns and per-row vectors a fit reads, checked once.
bigGlmDesign <- function(x, y, columns, intercept, weights, subset, na.action, offset) {
    checkBigMatrix(x, "x")
    c(list(x = x), columnsGlmDesign(colnames(x), nrow(x), ncol(x), y, columns, intercept, weights, subset,
                                    na.action, offset))
}

# The design of plain columns from the shape of the data alone (its column
# names, rows and columns), for data this process may not open.
columnsGlmDesign <- function(labels, n, p, y, columns, intercept, weights, subset, na.action, offset) {
    r <- glmResponse(labels, p, y, n)
    columns <- if (is.null(columns)) setdiff(seq_len(p), r$responseColumn) else
        columnNumbers(labels, p, columns, "columns")
    weights <- rowVector(weights, n, "weights")
    if (!is.null(r$trials)) weights <- if (is.null(weights)) r$trials else weights * r$trials
    names <- c(if (intercept) "(Intercept)",
               if (is.null(labels)) paste0("X", columns) else labels[columns])
    list(columns = columns, intercept = isTRUE(intercept), responseColumn = r$responseColumn,
         response = r$response, weights = weights, offset = rowVector(offset, n, "offset"),
         mask = subsetMask(subset, n), na.action = naActionName(na.action), names = names, rows = n)
}

# Column numbers of the data from names or numbers: `labels` its column
# names, `p` its columns.
columnNumbers <- function(labels, p, v, arg) {
    if (is.character(v)) {
        j <- match(v, labels)
        if (anyNA(j)) stop(sprintf("'%s' names no column of x: %s", arg,
                                   paste(v[is.na(j)], collapse = ", ")), call. = FALSE)
        j
    } else {
        if (!is.numeric(v) || anyNA(v) || any(v < 1 | v > p | v != trunc(v)))
            stop(sprintf("'%s' must be column names or numbers of x", arg), call. = FALSE)
        as.integer(v)
    }
}

# The response of the generalised fit: a column of the data, a two-column
# matrix of successes and failures (the proportion, with the trials as
# weights), or a vector with one value per row.
glmResponse <- function(labels, p, y, n) {
    if ((is.character(y) || is.numeric(y)) && length(y) == 1L && !(n == 1L && is.numeric(y)))
        return(list(responseColumn = columnNumbers(labels, p, y, "y"), response = NULL, trials = NULL))
    if (is.matrix(y) && ncol(y) == 2L) {
        if (nrow(y) != n) stop("'y' must have one row per row of 'x'", call. = FALSE)
        trials <- as.double(y[, 1L] + y[, 2L])
        return(list(responseColumn = 0L, trials = trials,
                    response = ifelse(trials == 0, 0, y[, 1L] / trials)))
    }
    if (is.factor(y)) y <- y != levels(y)[1L]
    if (!(is.numeric(y) || is.logical(y)) || (is.matrix(y) && ncol(y) != 1L))
        stop("'y' must be a numeric vector, a two-column matrix of successes and failures, ",
             "or a column of 'x'", call. = FALSE)
    if (length(y) != n)
        stop(sprintf("'y' must have one value per row of 'x' (%.0f), not %.0f", n, length(y)),
             call. = FALSE)
    list(responseColumn = 0L, response = as.double(y), trials = NULL)
}

# The rows a logical `subset` or row numbers keep, as a logical mask; NULL
# for all of them. Row numbers are lm's: positive ones keep those rows,
# negative ones leave them out, zeros are ignored. A fit reads a row once,
# so a row number given twice is refused rather than counted once.
subsetMask <- function(subset, n) {
    if (is.null(subset)) return(NULL)
    if (is.logical(subset)) {
        if (length(subset) != n)
            stop(sprintf("a logical 'subset' must have one value per row of data (%.0f), not %.0f",
                         n, length(subset)), call. = FALSE)
        return(subset & !is.na(subset))
    }
    if (!is.numeric(subset)) stop("'subset' must be a logical condition on the rows of data, or row numbers",
                                  call. = FALSE)
    subset <- subset[is.na(subset) | subset != 0]
    if (anyNA(subset) || any(subset != trunc(subset)) || any(abs(subset) > n))
        stop(sprintf("'subset' as row numbers must be whole numbers from 1 to the rows of data (%.0f)", n),
             call. = FALSE)
    if (any(subset < 0) && any(subset > 0))
        stop("'subset' as row numbers must be all positive (rows kept) or all negative (rows left out)",
             call. = FALSE)
    if (anyDuplicated(subset))
        stop(sprintf("'subset' gives row %.0f more than once: a fit reads each row once",
                     abs(subset[anyDuplicated(subset)])), call. = FALSE)
    if (length(subset) && subset[1L] < 0) return(!(seq_len(n) %in% -subset))
    mask <- logical(n)
    mask[subset] <- TRUE
    mask
}

# The design of a formula whose terms are not plain columns: the rows,
# weights, offset and mask are checked as for plain columns, and the model
# matrix of each chunk of rows comes from the formula machinery, with the
# factor levels of all rows.
formulaGlmDesign <- function(tt, sources, levels, env, weights, subset, na.action, offset,
                             contrasts = NULL) {
    n <- totalRows(sources)
    weights <- rowVector(weights, n, "weights")
    des <- list(x = if (length(sources) == 1L && sources[[1L]]$kind == "big") sources[[1L]]$data,
                columns = integer(), intercept = FALSE, response = NULL, weights = weights,
                offset = rowVector(offset, n, "offset"), mask = subsetMask(subset, n),
                na.action = naActionName(na.action), rows = n)
    model <- modelOfFormula(tt, sources, levels, env, "llt", des$na.action)
    des$kind <- "formula"
    des$source <- stackSources(sources)
    des$responseColumn <- NA_integer_
    des$terms <- model$terms
    des$vars <- model$vars
    des$levels <- model$levels
    des$xlevels <- model$xlevels
    des$intercept <- model$intercept
    des$offsetTerms <- !is.null(attr(tt, "offset"))
    head <- chunkModel(des$source, seq_len(min(des$rows, 1L)), des$terms, des$vars, des$levels,
                       contrasts, NULL, NULL, NULL)
    # The chunks give the response as one number per row.
    first <- stats::model.frame(des$terms, readRows(des$source, seq_len(min(des$rows, 1L)), des$vars),
                                na.action = stats::na.pass)
    response <- stats::model.response(first)
    if (is.matrix(response) || is.factor(response) || is.character(response))
        stop(paste("a formula whose terms are not all plain columns needs a numeric response, one",
                   "value per row: for successes and failures give the proportion",
                   "I(s / (s + f)) with weights = s + f; for a factor, a 0/1 condition such as I(g == 2)"),
             call. = FALSE)
    des$names <- colnames(head$X)
    des$assign <- attr(head$X, "assign")
    des$contrasts <- attr(head$X, "contrasts")
    des
}

# The rows of chunk `rows` of a design, read into R: the model columns, the
# response, prior weights and offset, without the rows left out.
readChunk <- function(des, rows) {
    if (identical(des$kind, "formula")) return(readFormulaChunk(des, rows))
    X <- if (length(des$columns)) des$x[rows, des$columns, drop = FALSE] else
        matrix(0, length(rows), 0)
    storage.mode(X) <- "double"
    if (des$intercept) X <- cbind(1, X)
    y <- if (des$responseColumn > 0L) as.double(des$x[rows, des$responseColumn]) else des$response[rows]
    w <- if (is.null(des$weights)) rep(1, length(rows)) else des$weights[rows]
    o <- if (is.null(des$offset)) numeric(length(rows)) else des$offset[rows]
    keep <- if (is.null(des$mask)) rep(TRUE, length(rows)) else des$mask[rows]
    complete <- completeRows(X, y, weights = w, offset = o)
    omitted <- rows[keep & !complete]
    keep <- keep & complete
    list(X = X[keep, , drop = FALSE], y = y[keep], w = w[keep], o = o[keep],
         dropped = length(omitted), omitted = omitted,
         rows = rows[keep])
}

readFormulaChunk <- function(des, rows) {
    m <- chunkModel(des$source, rows, des$terms, des$vars, des$levels, des$contrasts,
                    if (!is.null(des$mask)) des$mask[rows], if (!is.null(des$weights)) des$weights[rows],
                    if (!is.null(des$offset)) des$offset[rows])
    X <- m$X
    if (!is.null(des$keep)) X <- X[, des$keep, drop = FALSE]
    storage.mode(X) <- "double"
    k <- length(m$used)
    list(X = X, y = m$y, w = if (is.null(m$weights)) rep(1, k) else m$weights,
         o = if (is.null(m$offset)) numeric(k) else m$offset, dropped = length(m$incomplete),
         rows = rows[m$used], omitted = rows[m$incomplete])
}
