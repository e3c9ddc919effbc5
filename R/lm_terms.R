# predict(type = "terms") and residuals(type = "partial"), as lm's: each
# term's columns, centred by their means over the fitted rows when the model
# has an intercept, times the term's coefficients. The means take one pass
# over the fit's rows; the fitted rows' terms are formed in the same pass.

# The model matrix of the rows to predict, or of the fit's own rows
# (newdata NULL), in R; bounded as model.matrix() is.
termRows <- function(object, newdata) {
    if (is.null(newdata)) return(model.matrix(object))
    rows <- newRows(object, newdata)
    if (!is.null(rows$X)) return(rows$X)
    # The matrix interface's big.matrix: its columns of the model, read.
    b <- object$coefficients
    limit <- getOption("Kestrova.copyLimit", 1e8)
    if (nrow(newdata) * length(b) > limit)
        stop(sprintf(paste0("predict(type = \"terms\") would copy %.0f x %d values of 'newdata' into R, ",
                            "more than getOption(\"Kestrova.copyLimit\", 1e8) = %.3g allows"),
                     nrow(newdata), length(b), limit), call. = FALSE)
    nm <- colnames(newdata)
    X <- newdata[, if (!is.null(nm)) match(names(b), nm) else seq_along(b), drop = FALSE]
    storage.mode(X) <- "double"
    colnames(X) <- names(b)
    rownames(X) <- rows$names
    X
}

# The term of each column (0 for the intercept) and the terms' labels.
termAssignment <- function(object) {
    ts <- termStructure(object)
    list(assign = ts$assign, labels = ts$labels)
}

# The centred terms of lm's predict(type = "terms"): a matrix with a column
# per term and the attribute "constant"; with se.fit, their standard errors
# too. V is the unscaled covariance of the kept coefficients.
predictTerms <- function(object, newdata, terms, se.fit, res.var, V) {
    ta <- termAssignment(object)
    own <- model.matrix(object)
    X <- if (is.null(newdata)) own else termRows(object, newdata)
    out <- centredTerms(object$coefficients, ta$assign, ta$labels, own, X, terms, se.fit, res.var, V)
    if (is.null(newdata)) {
        out$fit <- stats::napredict(object$na.action, out$fit)
        if (se.fit) out$se.fit <- stats::napredict(object$na.action, out$se.fit)
    }
    out
}

# The centred terms of the rows X, from coefficients b (NA when aliased),
# their terms asgn (0 the intercept), the terms' labels and the model
# matrix of the fitted rows `own`, whose means centre them; bigLm's and
# bigGlm's predict(type = "terms") both come here.
centredTerms <- function(b, asgn, labels, own, X, terms, se.fit, res.var, V) {
    kept <- !is.na(b)
    intercept <- any(asgn == 0L)
    avx <- if (intercept) colMeans(own) else rep(0, length(b))
    constant <- if (intercept) sum(avx[kept] * b[kept]) else 0
    if (!is.null(terms)) {
        if (!is.character(terms) || !all(terms %in% labels))
            stop("'terms' must name terms of the model: ", paste(labels, collapse = ", "), call. = FALSE)
    } else terms <- labels
    which <- match(terms, labels)
    Xc <- sweep(X, 2L, avx)
    fit <- matrix(0, nrow(X), length(which), dimnames = list(rownames(X), terms))
    se <- if (se.fit) fit
    names(kept) <- NULL
    for (i in seq_along(which)) {
        cols <- which(asgn == which[i] & kept)
        if (!length(cols)) next
        fit[, i] <- Xc[, cols, drop = FALSE] %*% b[cols]
        if (se.fit) {
            Vi <- V[match(cols, which(kept)), match(cols, which(kept)), drop = FALSE]
            Xi <- Xc[, cols, drop = FALSE]
            se[, i] <- sqrt(rowSums((Xi %*% Vi) * Xi) * res.var)
        }
    }
    # As lm, the constant is set before the rows left out for NA are put
    # back, which (with na.exclude) drops it.
    attr(fit, "constant") <- constant
    list(fit = fit, se.fit = se)
}

# (X'X)^-1 of the kept coefficients, in their order.
unscaledKeptCovariance <- function(object) {
    b <- object$coefficients
    kept <- !is.na(b)
    V <- vcov.kestrovaLm(object, complete = FALSE) / object$sigma^2
    V[names(b)[kept], names(b)[kept], drop = FALSE]
}
