# predict(type = "terms") and residuals(type = "partial") of a bigGlm fit,
# as glm gives them: the terms of the linear predictor, centred by the
# unweighted means of the fitted rows' model matrix (predict.lm's, which
# glm's uses), from the terms code bigLm uses (centredTerms). Both read the
# fit's rows once more, into R, bounded as model.matrix() is.

# The model matrix of the rows a bigGlm fit used, named by row number.
glmFitMatrix <- function(object, what) {
    des <- object$design
    refuseHostedRows(object, what)
    b <- object$coefficients
    limit <- getOption("Kestrova.copyLimit", 1e8)
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit))
        stop("getOption(\"Kestrova.copyLimit\") must be a number of elements", call. = FALSE)
    if (as.double(des$rows) * length(b) > limit)
        stop(sprintf(paste0("%s would copy the %.0f x %d model matrix into R, more than ",
                            "getOption(\"Kestrova.copyLimit\", 1e8) = %.3g allows: raise the option to copy it"),
                     what, des$rows, length(b), limit), call. = FALSE)
    parts <- lapply(chunksOf(des$rows), function(rows) readChunk(des, rows))
    X <- do.call(rbind, lapply(parts, `[[`, "X"))
    if (is.null(X)) X <- matrix(0, 0L, length(b))
    dimnames(X) <- list(unlist(lapply(parts, `[[`, "rows"), use.names = FALSE), names(b))
    X
}

# The model matrix of new rows.
glmNewMatrix <- function(object, newdata, what) {
    des <- object$design
    if (identical(des$kind, "formula")) return(newFormulaRows(object, newdata)$X)
    nd <- newDesign(object, newdata)
    if (!is.null(nd$X)) return(nd$X)
    b <- object$coefficients
    limit <- getOption("Kestrova.copyLimit", 1e8)
    if (nrow(nd$big) * length(b) > limit)
        stop(sprintf(paste0("%s would copy %.0f x %d values of 'newdata' into R, more than ",
                            "getOption(\"Kestrova.copyLimit\", 1e8) = %.3g allows"),
                     what, nrow(nd$big), length(b), limit), call. = FALSE)
    X <- nd$big[, nd$columns, drop = FALSE]
    storage.mode(X) <- "double"
    if (des$intercept) X <- cbind(1, X)
    colnames(X) <- names(b)
    X
}

# Each coefficient's term (0 the intercept) and the terms' labels.
glmTermAssignment <- function(object) {
    des <- object$design
    b <- object$coefficients
    if (identical(des$kind, "formula"))
        return(list(assign = des$assign, labels = attr(des$terms, "term.labels")))
    labels <- names(b)[if (des$intercept) -1L else TRUE]
    list(assign = c(if (des$intercept) 0L, seq_along(labels)), labels = labels)
}

# predict(type = "terms") of a bigGlm fit: glm's matrix with the attribute
# "constant", or with se.fit the list of fit, se.fit and residual.scale.
glmPredictTerms <- function(object, newdata, terms, se.fit, dispersion) {
    what <- "predict(type = \"terms\")"
    if (is.null(dispersion)) dispersion <- fitDispersion(object)
    b <- object$coefficients
    b[object$aliased] <- NA
    ta <- glmTermAssignment(object)
    own <- glmFitMatrix(object, what)
    X <- if (is.null(newdata)) own else glmNewMatrix(object, newdata, what)
    out <- centredTerms(b, ta$assign, ta$labels, own, X, terms, se.fit, dispersion, object$cov.unscaled)
    if (is.null(newdata)) {
        out$fit <- stats::napredict(object$na.action, out$fit)
        if (se.fit) out$se.fit <- stats::napredict(object$na.action, out$se.fit)
    }
    if (!se.fit) return(out$fit)
    list(fit = out$fit, se.fit = out$se.fit, residual.scale = sqrt(dispersion))
}

# residuals(type = "partial"): the working residuals plus each row's terms.
glmPartialResiduals <- function(object) {
    r <- residuals.kestrovaGlm(object, type = "working")
    r + glmPredictTerms(object, NULL, NULL, FALSE, NULL)
}
