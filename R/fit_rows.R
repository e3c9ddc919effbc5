# The rows of a bigLm fit read once more from its data, chunk by chunk, for
# what needs X row by row: model.matrix(), standard errors of the fitted
# values, hat values for augment(). The statistics cannot give these; the
# fit keeps a reference to its data, never a copy.

# f(chunk) for each chunk of the rows in the fit, in order: chunk$X (the
# model matrix, its columns as the coefficients), chunk$frame (the model
# frame, for a formula fit), chunk$names (row names, as lm gives them).
eachFitChunk <- function(object, what, f) {
    model <- object$model
    if (isTRUE(model$rowsAdded))
        stop(what, " reads the rows of the fit, and this fit was updated with rows of other data ",
             "it does not keep", call. = FALSE)
    if (!is.null(object$residual.file) && object$interface == "matrix" && is.null(object$na.action) &&
        object$statistics$dropped > 0)
        stop(what, " needs the rows the fit left out for NA, which a fit of the matrix interface ",
             "with residuals in a file does not keep", call. = FALSE)
    d <- fitData(object, what)
    cols <- names(object$coefficients)
    if (object$interface == "matrix") {
        if (is.null(object$na.action) && object$statistics$dropped > 0)
            stop(what, " needs the rows the fit left out for NA, which a fit of the matrix interface ",
                 "made with residuals = FALSE does not know", call. = FALSE)
        omitted <- if (!is.null(object$na.action)) as.integer(unclass(object$na.action)) else integer(0)
        rn <- rownames(d)
        for (rows in chunksOf(nrow(d))) {
            rows <- rows[!rows %in% omitted]
            X <- d[rows, object$columns, drop = FALSE]
            storage.mode(X) <- "double"
            colnames(X) <- cols
            f(list(X = X, frame = NULL, names = if (is.null(rn)) as.character(rows) else rn[rows]))
        }
        return(invisible())
    }
    sources <- asSources(d)
    tt <- object$terms
    rules <- fitRowRules(object)
    start <- 0
    for (src in sources) {
        for (rows in chunksOf(src$n)) {
            all <- start + rows
            m <- chunkModel(src, rows, tt, model$vars, model$levels, object$contrasts,
                            if (!is.null(rules$mask)) rules$mask[all],
                            if (!is.null(rules$weights)) rules$weights[all],
                            if (!is.null(rules$offset)) rules$offset[all], frame = TRUE)
            X <- m$X[, cols, drop = FALSE]
            frame <- m$frame
            if (!is.null(m$weights)) frame[["(weights)"]] <- m$weights
            used <- rows[m$used]
            f(list(X = X, frame = frame,
                   names = if (is.null(src$rownames)) as.character(start + used) else src$rownames[used]))
        }
        start <- start + src$n
    }
    invisible()
}

# The per-row rules of a formula fit over all rows of its data, as vectors
# (mask, weights, offset; NULL for none): those the chunks road kept, or,
# for a fit whose rules the engine evaluated from expressions, the same
# read again through its design.
fitRowRules <- function(object) {
    model <- object$model
    if (!is.null(model$design)) return(designRows(model$design))
    list(mask = model$mask, weights = model$rowWeights, offset = model$rowOffset)
}

# x_i' V x_i of every row of the fit, in order.
fitRowsQuadratic <- function(object, V, kept, what) {
    out <- list()
    eachFitChunk(object, what, function(ch) {
        Xk <- ch$X[, kept, drop = FALSE]
        out[[length(out) + 1L]] <<- rowSums((Xk %*% V) * Xk)
    })
    unlist(out, use.names = FALSE)
}

# As lm's model.matrix(): the matrix of the rows in the fit, in R, when it
# is small enough to copy.
#' @rdname bigLm-methods
#' @export
model.matrix.kestrovaLm <- function(object, ...) {
    checkDots("model.matrix", ...)
    limit <- getOption("Kestrova.copyLimit", 1e8)
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit))
        stop("getOption(\"Kestrova.copyLimit\") must be a number of elements", call. = FALSE)
    p <- length(object$coefficients)
    n <- fitRows(object)
    if (n * p > limit)
        stop(sprintf(paste0("model.matrix() would copy the %.0f x %d model matrix (%.3g elements) ",
                            "into R, more than getOption(\"Kestrova.copyLimit\", 1e8) = %.3g allows: ",
                            "raise the option to copy it"), n, p, n * p, limit), call. = FALSE)
    parts <- list()
    frames <- character(0)
    eachFitChunk(object, "model.matrix()", function(ch) {
        parts[[length(parts) + 1L]] <<- ch$X
        frames <<- c(frames, ch$names)
    })
    X <- do.call(rbind, parts)
    if (is.null(X)) X <- matrix(0, 0L, p, dimnames = list(NULL, names(object$coefficients)))
    rownames(X) <- frames
    if (!is.null(object$assign)) attr(X, "assign") <- object$assign
    if (length(object$contrasts)) attr(X, "contrasts") <- object$contrasts
    X
}

# The NA rule of every road that reads rows in R: a row leaves the fit when
# a value of its model (the frames or matrices given, one row each per
# row), its weight or its offset is missing. The compiled passes keep the
# same rule in the tile.
completeRows <- function(..., weights = NULL, offset = NULL) {
    ok <- stats::complete.cases(...)
    if (!is.null(weights)) ok <- ok & !is.na(weights)
    if (!is.null(offset)) ok <- ok & !is.na(offset)
    ok
}
