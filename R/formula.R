# The formula interface's reading of data: sources (big.matrices, views or
# data.frames, one or several fitted as one), the arguments evaluated per
# row (weights, offset, subset), factor levels from a first pass, and the
# model matrix of terms that are not plain columns, built chunk by chunk.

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
            list(kind = "big", data = d, n = nrow(d), names = nm, rownames = rownames(d))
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
    if (src$kind == "frame") return(src$data[rows, vars, drop = FALSE])
    if (!length(vars)) return(data.frame(row.names = seq_along(rows)))
    m <- src$data[rows, match(vars, src$names), drop = FALSE]
    df <- as.data.frame(m)
    names(df) <- vars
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
    vars <- all.vars(expr)
    if (!length(vars) || !any(vars %in% names)) {
        value <- eval(expr, env)
        if (is.null(value)) return(NULL)
        if (is.character(value) && length(value) == 1L) {
            if (!value %in% names)
                stop(sprintf("'%s' names no column of data: \"%s\"", what, value), call. = FALSE)
            expr <- as.name(value)
            vars <- value
        } else {
            n <- totalRows(sources)
            if (length(value) != n)
                stop(sprintf("'%s' must have one value per row of data (%.0f), not %.0f",
                             what, n, length(value)), call. = FALSE)
            return(value)
        }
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
        given <- if (!is.null(levels) && length(inputs) == 1L) levels[[inputs]]
        u <- if (!is.null(given)) {
            stats::setNames(data.frame(given), inputs)
        } else uniqueRows(sources, inputs, v)
        value <- eval(e, u, env)
        out[[v]] <- if (is.factor(value)) levels(value) else levels(as.factor(value))
    }
    list(xlev = out, logicals = logicals)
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
        all(vapply(vars, as.character, "") %in% sources[[1L]]$names)
}

# The model of one chunk: its model matrix, response, offset and weights on
# the rows that are in the fit, which rows those are, and which rows of the
# subset left for NA.
chunkModel <- function(src, rows, tt, vars, xlev, contrasts, mask, weights, offset) {
    keep <- if (is.null(mask)) rep(TRUE, length(rows)) else mask
    df <- readRows(src, rows[keep], vars)
    mf <- stats::model.frame(tt, df, na.action = stats::na.pass,
                             xlev = if (length(xlev$xlev)) xlev$xlev)
    for (v in xlev$logicals) mf[[v]] <- factor(mf[[v]], levels = c(FALSE, TRUE))
    w <- if (!is.null(weights)) weights[keep]
    off <- if (!is.null(offset)) offset[keep]
    mo <- stats::model.offset(mf)
    if (!is.null(mo)) off <- if (is.null(off)) mo else off + mo
    ok <- stats::complete.cases(mf)
    if (!is.null(w)) ok <- ok & !is.na(w)
    if (!is.null(off)) ok <- ok & !is.na(off)
    X <- stats::model.matrix(tt, mf[ok, , drop = FALSE], contrasts.arg = contrasts)
    y <- if (attr(tt, "response")) as.double(stats::model.response(mf)[ok])
    index <- which(keep)
    list(X = X, y = y, offset = if (!is.null(off)) off[ok], weights = if (!is.null(w)) w[ok],
         used = index[ok], incomplete = index[!ok])
}

# The statistics of one source from its chunks, as the engine forms them
# (rows scaled by sqrt(w), the offset subtracted from y), summed in chunk order.
accumulateChunks <- function(src, tt, vars, xlev, contrasts, mask, weights, offset, kind) {
    acc <- NULL
    R <- NULL
    sums <- 0
    count <- 0
    wsum <- 0
    incomplete <- integer(0)
    info <- NULL
    for (rows in chunksOf(src$n)) {
        m <- chunkModel(src, rows, tt, vars, xlev, contrasts,
                        if (!is.null(mask)) mask[rows], if (!is.null(weights)) weights[rows],
                        if (!is.null(offset)) offset[rows])
        if (is.null(info)) info <- list(names = colnames(m$X), assign = attr(m$X, "assign"),
                                        contrasts = attr(m$X, "contrasts"))
        incomplete <- c(incomplete, rows[m$incomplete])
        yy <- if (is.null(m$offset)) m$y else m$y - m$offset
        Z <- cbind(m$X, yy)
        w <- if (is.null(m$weights)) rep(1, nrow(Z)) else m$weights
        nz <- w != 0
        Z <- Z[nz, , drop = FALSE]
        w <- w[nz]
        sums <- sums + colSums(Z * w)
        count <- count + length(w)
        wsum <- wsum + sum(w)
        S <- Z * sqrt(w)
        if (kind == "gram") acc <- if (is.null(acc)) crossprod(S) else acc + crossprod(S)
        else R <- triangularOf(rbind(R, S))
    }
    if (is.null(info)) stop("'data' has no rows", call. = FALSE)
    pass <- list(gram = unname(acc), R = unname(R), sums = unname(sums), count = count,
                 weight.sum = wsum, dropped = length(incomplete))
    c(info, list(pass = pass, incomplete = incomplete))
}

# X b + offset of the rows of one source that are in the fit, by chunks.
chunkFitted <- function(src, tt, vars, xlev, contrasts, mask, weights, offset, b) {
    out <- list()
    for (rows in chunksOf(src$n)) {
        m <- chunkModel(src, rows, tt, vars, xlev, contrasts,
                        if (!is.null(mask)) mask[rows], if (!is.null(weights)) weights[rows],
                        if (!is.null(offset)) offset[rows])
        f <- drop(m$X %*% b)
        if (!is.null(m$offset)) f <- f + m$offset
        out[[length(out) + 1L]] <- list(used = rows[m$used], fitted = f, y = m$y, offset = m$offset)
    }
    list(used = unlist(lapply(out, `[[`, "used"), use.names = FALSE),
         offset = unlist(lapply(out, `[[`, "offset"), use.names = FALSE),
         fitted = unlist(lapply(out, `[[`, "fitted"), use.names = FALSE),
         y = unlist(lapply(out, `[[`, "y"), use.names = FALSE))
}

#' @rdname bigLm
#' @export
bigLm.formula <- function(x, data, subset, weights, na.action, offset,
                          method = c("llt", "ldlt", "qr"), threads = NULL, residuals = TRUE,
                          levels = NULL, formula = x, parallel = FALSE, chunks = NULL, ...) {
    call <- match.call()
    call[[1L]] <- as.name("bigLm")
    names(call)[names(call) == "x"] <- "formula"
    env <- parent.frame()
    exprs <- list(weights = if (!missing(weights)) substitute(weights),
                  offset = if (!missing(offset)) substitute(offset),
                  subset = if (!missing(subset)) substitute(subset))
    method <- match.arg(method)
    if (missing(data)) stop("'data' is missing: give the big.matrix the formula's columns are in",
                            call. = FALSE)
    if (!is.logical(parallel) || length(parallel) != 1L || is.na(parallel))
        stop("'parallel' must be TRUE or FALSE", call. = FALSE)
    if (parallel)
        return(parallelFit(formula, data, exprs, env, method,
                           naActionName(if (missing(na.action)) NULL else na.action),
                           kestrovaThreads(threads), levels, chunks,
                           if (!missing(residuals)) residuals, call))
    if (!is.null(chunks)) stop("'chunks' splits the rows of a fit with parallel = TRUE", call. = FALSE)
    sources <- asSources(data)
    threads <- kestrovaThreads(threads)
    naAction <- naActionName(if (missing(na.action)) NULL else na.action)
    if (!is.null(levels) && (!is.list(levels) || is.null(names(levels))))
        stop("'levels' must be a named list: the values of each column named", call. = FALSE)
    proto <- as.data.frame(stats::setNames(rep(list(numeric(0)), length(sources[[1L]]$names)),
                                           sources[[1L]]$names), check.names = FALSE)
    tt <- stats::terms(formula, data = proto)
    if (attr(tt, "response") != 1L) stop("the formula must have a response", call. = FALSE)
    attr(tt, ".Environment") <- environment(formula)
    n <- totalRows(sources)
    target <- residualTarget(residuals, data, n, create = FALSE)
    perRow <- rowArguments(exprs, env, sources)
    mask <- perRow$mask
    weights <- perRow$weights
    offset <- perRow$offset
    model <- modelOfFormula(tt, sources, levels, env, method, naAction)
    model$call <- call
    model$weights <- weights
    model$offset <- offset
    model$data <- data
    model$mask <- mask
    built <- accumulateSources(model, sources, mask, weights, offset, threads)
    if (naAction == "na.fail" && built$stats$dropped > 0) stop("missing values in object", call. = FALSE)
    model$assign <- built$assign
    model$contrasts <- built$contrasts
    model$exprs <- exprs
    model$dataNames <- sources[[1L]]$names
    model$full <- list(assign = built$assign, labels = attr(model$terms, "term.labels"))
    model$allTerms <- model$terms
    model$allColumns <- model$columns
    model$allIntercept <- model$intercept
    fit <- fitFromStats(built$stats, model)
    if (!is.null(target)) {
        target <- residualTarget(residuals, data, n)
        on.exit(discardResidualFile(target), add = TRUE)
        writeResiduals(fit, sources, target, perRow, threads = threads)
        fit <- withResidualFile(fit, target)
    } else if (residuals) {
        y <- if (model$interface == "engine")
            unlist(lapply(sources, function(s) as.double(s$data[, model$response])), use.names = FALSE)
        fit <- withResiduals(fit, sources, y = y, mask = mask, threads = threads)
    }
    fit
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
        mf <- stats::model.frame(tt, head, na.action = stats::na.pass,
                                 xlev = if (length(model$levels$xlev)) model$levels$xlev)
        model$terms <- attr(mf, "terms")
    }
    model$xlevels <- if (length(model$levels$xlev)) model$levels$xlev
    model
}

# One pass over every source, merged in order.
accumulateSources <- function(model, sources, mask, weights, offset, threads) {
    kind <- if (model$method == "qr") "qr" else "gram"
    stats <- NULL
    start <- 0
    info <- NULL
    # The rows' slices of the per-row vectors; a source of all rows takes
    # them whole, without a vector of n row numbers.
    slice <- function(v, src) {
        if (is.null(v) || length(v) == src$n) return(v)
        v[start + seq_len(src$n)]
    }
    for (src in sources) {
        m <- slice(mask, src)
        w <- slice(weights, src)
        o <- slice(offset, src)
        start <- start + src$n
        if (model$interface == "engine") {
            pass <- accumulate(model$method, src$data, columns = model$columns,
                               intercept = model$intercept, response = model$response, offset = o,
                               mask = m, weights = w, threads = threads)
            names <- c(if (model$intercept) "(Intercept)", attr(model$terms, "term.labels"))
            info <- list(names = names, assign = c(if (model$intercept) 0L, seq_along(model$columns)),
                         contrasts = NULL)
        } else {
            chunked <- accumulateChunks(src, model$terms, model$vars, model$levels, NULL, m, w, o, kind)
            pass <- chunked$pass
            info <- chunked[c("names", "assign", "contrasts")]
        }
        s <- newStats(pass, info$names, kind)
        stats <- if (is.null(stats)) s else mergeStats(stats, s)
    }
    c(list(stats = stats), info[c("assign", "contrasts")])
}
