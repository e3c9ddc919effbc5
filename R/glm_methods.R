# The methods of a glm fit for a bigGlm fit (class "kestrovaGlm"). Everything but residuals and
# predictions on the fit's own rows comes from the statistics the last
# iteration left: the coefficients, X'WX of the last weighted problem, the
# deviance, the Pearson statistic and the sums behind the AIC.

#' @importFrom stats anova coef df.residual family fitted residuals
#' @export
print.kestrovaGlm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:  ", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    if (length(x$coefficients)) {
        cat("Coefficients:\n")
        print.default(format(x$coefficients, digits = digits), print.gap = 2, quote = FALSE)
    } else cat("No coefficients\n\n")
    cat("\nDegrees of Freedom:", x$df.null, "Total (i.e. Null); ", x$df.residual, "Residual\n")
    cat("Null Deviance:\t   ", format(signif(x$null.deviance, digits)),
        "\nResidual Deviance:", format(signif(x$deviance, digits)), "\tAIC:",
        format(signif(x$aic, digits)))
    cat("\n")
    invisible(x)
}

# glm's dispersion: 1 for binomial and Poisson, else the Pearson statistic
# over the residual degrees of freedom.
fitDispersion <- function(object) {
    if (object$family$family %in% c("poisson", "binomial")) 1 else
        if (object$df.residual > 0) object$dispersion.pearson / object$df.residual else NaN
}

#' Summarizing a generalised linear model fitted on a big.matrix
#'
#' The elements of \code{\link[stats]{summary.glm}}, from the statistics the
#' fit stored: z tests for binomial and Poisson fits, t tests on the residual
#' degrees of freedom with the Pearson estimate of the dispersion otherwise;
#' the null and residual deviance, AIC and the number of Fisher scoring
#' iterations. The quantiles of the deviance residuals are left out, since
#' they need the data read again (see \code{\link{residuals.kestrovaGlm}}).
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param dispersion \code{NULL} for glm's estimate, or a value to use.
#' @param vcov \code{NULL}, or robust standard errors as
#'   \code{\link{summary.kestrovaLm}} takes them (see \link{bigLm-robust}).
#' @param x a \code{"summary.kestrovaGlm"} object.
#' @param digits significant digits to print.
#' @param signif.stars whether to show significance stars.
#' @param ... none: an argument of another name is an error.
#' @return An object of class \code{"summary.kestrovaGlm"} with the elements of
#'   \code{summary.glm} but \code{deviance.resid}.
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' summary(gfit)
#' # as glm's:
#' all.equal(coef(summary(gfit)), coef(summary(glm(z ~ a + b, binomial, d))))
#' @export
summary.kestrovaGlm <- function(object, dispersion = NULL, vcov = NULL, ...) {
    checkDots("summary", ..., allowed = if (!is.null(vcov)) robustArguments)
    est.disp <- is.null(dispersion) && !object$family$family %in% c("poisson", "binomial")
    if (is.null(dispersion)) dispersion <- fitDispersion(object)
    aliased <- object$aliased
    b <- object$coefficients[!aliased]
    V <- object$cov.unscaled
    se <- sqrt(diag(V) * dispersion)
    if (!is.null(vcov)) se <- robustSe(object, vcov, ...)[names(b)]
    tvalue <- b / se
    rdf <- object$df.residual
    coef.table <- if (!est.disp) {
        cbind(b, se, tvalue, 2 * stats::pnorm(-abs(tvalue)))
    } else if (rdf > 0) {
        cbind(b, se, tvalue, 2 * stats::pt(-abs(tvalue), rdf))
    } else cbind(b, NaN, NaN, NaN)
    dimnames(coef.table) <- list(names(b), c("Estimate", "Std. Error",
                                             if (!est.disp) c("z value", "Pr(>|z|)") else
                                                 c("t value", "Pr(>|t|)")))
    ans <- list(call = object$call, terms = object$terms, family = object$family,
                deviance = object$deviance, aic = object$aic, df.residual = rdf,
                null.deviance = object$null.deviance, df.null = object$df.null,
                iter = object$iter, coefficients = coef.table, aliased = aliased,
                dispersion = dispersion,
                df = c(object$rank, rdf, length(aliased)),
                cov.unscaled = V, cov.scaled = V * dispersion)
    if (!is.null(vcov)) ans$vcov.label <- vcovLabel(vcov, list(...))
    class(ans) <- "summary.kestrovaGlm"
    ans
}

#' @rdname summary.kestrovaGlm
#' @export
print.summary.kestrovaGlm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    cat("Coefficients:")
    if (nsingular <- sum(x$aliased))
        cat(" (", nsingular, " not defined because of singularities)", sep = "")
    cat("\n")
    coefs <- x$coefficients
    if (nsingular) {
        full <- matrix(NA, length(x$aliased), ncol(coefs), dimnames = list(names(x$aliased), colnames(coefs)))
        full[!x$aliased, ] <- coefs
        coefs <- full
    }
    stats::printCoefmat(coefs, digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
    cat("\n(Dispersion parameter for ", x$family$family, " family taken to be ",
        format(x$dispersion), ")\n\n",
        apply(cbind(paste(format(c("Null", "Residual"), justify = "right"), "deviance:"),
                    format(unlist(x[c("null.deviance", "deviance")]), digits = max(5L, digits + 1L)),
                    " on", format(unlist(x[c("df.null", "df.residual")])), " degrees of freedom\n"),
              1L, paste, collapse = " "), sep = "")
    cat("AIC: ", format(x$aic, digits = max(4L, digits + 1L)), "\n\n",
        "Number of Fisher Scoring iterations: ", x$iter, "\n\n", sep = "")
    if (!is.null(x$vcov.label)) cat("Standard errors:", x$vcov.label, "\n\n")
    invisible(x)
}

#' @export
coef.kestrovaGlm <- function(object, complete = TRUE, ...) {
    checkDots("coef", ...)
    if (complete) object$coefficients else object$coefficients[!object$aliased]
}

#' @export
vcov.kestrovaGlm <- function(object, complete = TRUE, ...) {
    checkDots("vcov", ..., allowed = c("dispersion", robustArguments))
    dots <- list(...)
    robust <- do.call(robustVcovOf, c(list(object, complete), dots[names(dots) %in% robustArguments]))
    if (!is.null(robust)) return(robust)
    s <- do.call(summary.kestrovaGlm, c(list(object), dots["dispersion"[!is.null(dots$dispersion)]]))
    V <- s$cov.scaled
    if (!complete) return(V)
    nm <- names(object$aliased)
    full <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
    full[!object$aliased, !object$aliased] <- V
    full
}

#' Wald confidence intervals for a bigGlm fit
#'
#' Intervals \code{estimate +/- qnorm(1 - (1 - level) / 2) * se}, as
#' \code{\link[stats]{confint.default}} gives. They are not the profile
#' likelihood intervals of \code{confint} on a \code{glm} fit, which would
#' refit the model many times.
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param parm names or numbers of coefficients; all by default.
#' @param level the confidence level.
#' @param vcov \code{NULL}, or robust standard errors as \code{\link{summary.kestrovaLm}}
#'   takes them; the intervals stay normal.
#' @param ... with \code{vcov}, the arguments of the robust covariance (see
#'   \link{bigLm-robust}); otherwise none: an argument of another name is an error.
#' @return A matrix with a row per coefficient and columns of lower and
#'   upper limits.
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' confint(gfit)            # Wald intervals
#' confint(gfit, "a", level = 0.9)
#' @export
confint.kestrovaGlm <- function(object, parm, level = 0.95, vcov = NULL, ...) {
    checkDots("confint", ..., allowed = if (!is.null(vcov)) robustArguments)
    if (is.null(vcov)) return(stats::confint.default(object, parm, level))
    waldIntervals(object$coefficients, robustSe(object, vcov, ...), parm, level, stats::qnorm)
}

#' @export
deviance.kestrovaGlm <- function(object, ...) object$deviance

#' @export
df.residual.kestrovaGlm <- function(object, ...) object$df.residual

#' @export
nobs.kestrovaGlm <- function(object, ...) object$nobs

#' @export
family.kestrovaGlm <- function(object, ...) object$family

#' @export
logLik.kestrovaGlm <- function(object, ...) {
    checkDots("logLik", ...)
    fam <- object$family$family
    p <- object$rank
    if (fam %in% c("gaussian", "Gamma", "inverse.gaussian")) p <- p + 1
    val <- p - object$aic / 2
    # glm's logLik counts every row of the fit, those of prior weight 0 too
    # (nobs() does not): BIC follows it.
    attr(val, "nobs") <- if (!is.null(object$rows)) object$rows else object$nobs
    attr(val, "df") <- p
    class(val) <- "logLik"
    val
}

# The model columns of new data: a data.frame or matrix holding the fit's
# column names, or a big.matrix read through the engine.
newDesign <- function(object, newdata) {
    des <- object$design
    labels <- des$names[if (des$intercept) -1L else TRUE]
    source <- if (is.null(des$x) || is.null(colnames(des$x))) NULL else colnames(des$x)[des$columns]
    if (!is.null(source)) labels <- source
    if (is.big.matrix(newdata)) {
        j <- if (is.null(colnames(newdata))) des$columns else match(labels, colnames(newdata))
        if (anyNA(j)) stop("'newdata' lacks the columns ", paste(labels[is.na(j)], collapse = ", "),
                           call. = FALSE)
        return(list(big = newdata, columns = j))
    }
    if (is.data.frame(newdata) || is.matrix(newdata)) {
        nd <- if (is.data.frame(newdata)) newdata else as.data.frame(newdata)
        missingCols <- setdiff(labels, names(nd))
        if (length(missingCols))
            stop("'newdata' lacks the columns ", paste(missingCols, collapse = ", "), call. = FALSE)
        X <- as.matrix(nd[, labels, drop = FALSE])
        storage.mode(X) <- "double"
        if (des$intercept) X <- cbind(`(Intercept)` = 1, X)
        return(list(X = X))
    }
    stop("'newdata' must be a data.frame, a matrix or a big.matrix", call. = FALSE)
}

#' Predictions from a bigGlm fit
#'
#' The linear predictor or the fitted means, for the fit's own rows (read
#' once more from its big.matrix) or new data, with standard errors as
#' \code{\link[stats]{predict.glm}} computes them.
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param newdata \code{NULL} for the rows of the fit's data, or a
#'   data.frame, matrix or big.matrix holding the columns the fit names.
#' @param type \code{"link"}, \code{"response"} or \code{"terms"}: glm's
#'   matrix of each term of the linear predictor, centred by the means of the
#'   fit's model matrix (which reads the fit's rows into R, within
#'   \code{getOption("Kestrova.copyLimit", 1e8)} values).
#' @param terms with \code{type = "terms"}, the labels of the terms wanted.
#' @param se.fit whether to return standard errors.
#' @param dispersion \code{NULL} for the fit's, or a value.
#' @param offset for \code{newdata}: one value per new row, added to the
#'   linear predictor (the fit's own offset is used without \code{newdata}).
#' @param threads threads for reading a big.matrix.
#' @param ... none: an argument of another name is an error.
#' @return A vector of predictions, or with \code{se.fit} a list with
#'   \code{fit}, \code{se.fit} and \code{residual.scale}.
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' predict(gfit, data.frame(a = c(-1, 1), b = 0.5), type = "response")
#' predict(gfit, data.frame(a = 0, b = 0.5), se.fit = TRUE)
#' @export
predict.kestrovaGlm <- function(object, newdata = NULL, type = c("link", "response", "terms"), se.fit = FALSE,
                           dispersion = NULL, offset = NULL, threads = NULL, terms = NULL, ...) {
    checkDots("predict", ...)
    type <- match.arg(type)
    if (type == "terms") {
        if (!is.null(offset)) stop("'offset' is no term: predict(type = \"terms\") does not take it", call. = FALSE)
        return(glmPredictTerms(object, newdata, terms, se.fit, dispersion))
    }
    if (!is.null(terms))
        stop("'terms' chooses the columns of predict(type = \"terms\"); give type = \"terms\" with it",
             call. = FALSE)
    des <- object$design
    b <- object$coefficients
    b[object$aliased] <- 0
    if (is.null(dispersion)) dispersion <- fitDispersion(object)
    V <- object$cov.unscaled * dispersion
    kept <- which(!object$aliased)
    quadratic <- function(X) rowSums((X[, kept, drop = FALSE] %*% V) * X[, kept, drop = FALSE])
    if (!is.null(newdata) && any(object$aliased))
        warning("prediction from a rank-deficient fit may be misleading", call. = FALSE)
    if (identical(des$kind, "formula")) {
        if (is.null(newdata)) {
            refuseImportedRows(object, "predict() without 'newdata'")
            read <- formulaFitRows(des, b, if (se.fit) quadratic)
            eta <- read$eta
            se <- read$se
            rows <- read$rows
        } else {
            nd <- newFormulaRows(object, newdata)
            eta <- drop(nd$X %*% b)
            if (!is.null(nd$offset)) eta <- eta + nd$offset
            if (!is.null(offset)) eta <- eta + offset
            se <- if (se.fit) sqrt(quadratic(nd$X))
            rows <- NULL
        }
    } else {
        if (is.null(newdata)) {
            refuseHostedRows(object, "predict() without 'newdata'")
            nd <- list(big = des$x, columns = des$columns)
            offset <- des$offset
            rows <- glmKeptRows(object)
        } else {
            nd <- newDesign(object, newdata)
            rows <- NULL
            # The formula's offset() terms, read from the new rows as glm does.
            terms <- newOffsetTerms(object, newdata)
            if (!is.null(terms)) offset <- if (is.null(offset)) terms else offset + terms
        }
        if (!is.null(nd$big)) {
            eta <- rowProducts(nd$big, nd$columns, des$intercept, b, threads = threads)
        } else {
            eta <- drop(nd$X %*% b)
        }
        if (!is.null(offset)) eta <- eta + offset
        if (!is.null(rows)) eta <- eta[rows]
        se <- if (se.fit) {
            if (!is.null(nd$X)) sqrt(quadratic(nd$X)) else {
                n <- nrow(nd$big)
                want <- if (is.null(rows)) seq_len(n) else rows
                out <- numeric(length(want))
                for (first in seq(1, length(want), by = chunkRows)) {
                    if (!length(want)) break
                    i <- first:min(length(want), first + chunkRows - 1L)
                    X <- nd$big[want[i], nd$columns, drop = FALSE]
                    storage.mode(X) <- "double"
                    if (des$intercept) X <- cbind(1, X)
                    out[i] <- sqrt(quadratic(X))
                }
                out
            }
        }
    }
    fit <- if (type == "link") eta else object$family$linkinv(eta)
    if (!is.null(rows)) names(fit) <- rows else if (!is.null(rownames(newdata))) names(fit) <- rownames(newdata)
    # On the fit's own rows, na.exclude pads with NA the rows it left out, as glm does.
    pad <- function(v) if (is.null(newdata)) stats::napredict(object$na.action, v) else v
    if (!se.fit) return(pad(fit))
    if (type == "response") se <- se * abs(object$family$mu.eta(eta))
    names(se) <- names(fit)
    list(fit = pad(fit), se.fit = pad(se), residual.scale = sqrt(dispersion))
}

# The sum of a plain-column fit's offset() terms over new rows (a
# data.frame, matrix or big.matrix), or NULL when the formula has none.
newOffsetTerms <- function(object, newdata) {
    tt <- object$terms
    at <- if (!is.null(tt)) attr(tt, "offset")
    if (!length(at)) return(NULL)
    exprs <- lapply(as.list(attr(tt, "variables"))[-1L][at], `[[`, 2L)
    vars <- unique(unlist(lapply(exprs, all.vars)))
    frame <- if (is.big.matrix(newdata)) {
        missingCols <- setdiff(vars, colnames(newdata))
        if (length(missingCols))
            stop("'newdata' lacks the columns ", paste(missingCols, collapse = ", "), call. = FALSE)
        as.data.frame(newdata[, vars, drop = FALSE])
    } else as.data.frame(newdata)
    total <- 0
    for (e in exprs) total <- total + as.double(eval(e, frame, environment(tt)))
    if (length(total) == 1L && nrow(frame) != 1L) total <- rep(total, nrow(frame))
    total
}

# The model matrix of new rows for a formula fit, by the stored terms,
# factor levels and contrasts; a big.matrix is read by chunks.
newFormulaRows <- function(object, newdata) {
    des <- object$design
    tt <- stats::delete.response(des$terms)
    like <- list(model = list(vars = des$vars), contrasts = des$contrasts)
    if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
    if (is.big.matrix(newdata)) {
        src <- asSources(newdata, "newdata")[[1L]]
        vars <- intersect(all.vars(tt), src$names)
        parts <- lapply(chunksOf(src$n), function(rows)
            newFrameRows(like, tt, des$levels, readRows(src, rows, vars)))
        return(list(X = do.call(rbind, lapply(parts, `[[`, "X")),
                    offset = unlist(lapply(parts, `[[`, "offset"), use.names = FALSE)))
    }
    if (!is.data.frame(newdata))
        stop("'newdata' must be a data.frame, a matrix or a big.matrix", call. = FALSE)
    newFrameRows(like, tt, des$levels, newdata)
}

# The rows of its data a fit used: in the mask and without missing values.
glmKeptRows <- function(object) {
    des <- object$design
    keep <- if (is.null(des$mask)) rep(TRUE, des$rows) else des$mask
    if (!is.null(object$na.action)) {
        candidates <- which(keep)
        return(candidates[-unclass(object$na.action)])
    }
    if (!is.null(object$dropped) && object$dropped > 0) {
        b <- rep(1, length(des$names))
        ok <- !is.na(rowProducts(des$x, des$columns, des$intercept, b))
        y <- if (des$responseColumn > 0L) des$x[, des$responseColumn] else des$response
        ok <- ok & !is.na(y)
        if (!is.null(des$weights)) ok <- ok & !is.na(des$weights)
        if (!is.null(des$offset)) ok <- ok & !is.na(des$offset)
        keep <- keep & ok
    }
    which(keep)
}

# The model rows of a fit made from a formula's chunks, read once more:
# which rows, their linear predictor, response and prior weights, and the
# standard errors of the linear predictor when `quadratic` is given.
formulaFitRows <- function(des, b, quadratic = NULL) {
    parts <- lapply(chunksOf(des$rows), function(rows) {
        ch <- readChunk(des, rows)
        list(rows = ch$rows, eta = drop(ch$X %*% b) + ch$o, y = ch$y, w = ch$w,
             se = if (!is.null(quadratic)) sqrt(quadratic(ch$X)))
    })
    pick <- function(what) unlist(lapply(parts, `[[`, what), use.names = FALSE)
    list(rows = pick("rows"), eta = pick("eta"), y = pick("y"), w = pick("w"), se = pick("se"))
}

#' Residuals of a bigGlm fit
#'
#' The residuals of \code{\link[stats]{residuals.glm}}, for the rows the fit
#' used. They are not stored in the fit: this reads the data once more.
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param type \code{"deviance"}, \code{"pearson"}, \code{"working"},
#'   \code{"partial"} (the working residuals plus \code{predict(type = "terms")}) or
#'   \code{"response"}.
#' @param ... none: an argument of another name is an error.
#' @return A vector named by row number. Working and Pearson residuals use
#'   the final working weights and means (glm's \code{weights} are those of
#'   the last iteration's weighted problem, and differ from these by the
#'   last step).
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' head(residuals(gfit))                    # deviance residuals
#' head(residuals(gfit, type = "pearson"))
#' @export
residuals.kestrovaGlm <- function(object, type = c("deviance", "pearson", "working", "response", "partial"),
                                  ...) {
    checkDots("residuals", ...)
    type <- match.arg(type)
    if (type == "partial") return(glmPartialResiduals(object))
    read <- glmFitRows(object)
    rows <- read$rows
    eta <- read$eta
    y <- read$y
    wt <- read$w
    # glm's binomial initialize sets y to 0 on rows of prior weight 0, and
    # its working and response residuals there are those of y = 0.
    if (object$family$family %in% c("binomial", "quasibinomial")) y[wt == 0] <- 0
    mu <- object$family$linkinv(eta)
    res <- switch(type,
                  deviance = {
                      d <- object$family$dev.resids(y, mu, wt)
                      sign(y - mu) * sqrt(pmax(d, 0))
                  },
                  pearson = (y - mu) * sqrt(wt) / sqrt(object$family$variance(mu)),
                  working = (y - mu) / object$family$mu.eta(eta),
                  response = y - mu)
    names(res) <- rows
    stats::naresid(object$na.action, res)
}

# The rows of the fit read once more: their numbers, linear predictor,
# response and prior weights.
glmFitRows <- function(object) {
    des <- object$design
    refuseImportedRows(object, "residuals()")
    if (identical(des$kind, "formula")) {
        b <- object$coefficients
        b[object$aliased] <- 0
        return(formulaFitRows(des, b)[c("rows", "eta", "y", "w")])
    }
    refuseHostedRows(object, "residuals()")
    rows <- glmKeptRows(object)
    eta <- unname(predict.kestrovaGlm(object))
    if (inherits(object$na.action, "exclude")) eta <- eta[-unclass(object$na.action)]
    y <- if (des$responseColumn > 0L) des$x[rows, des$responseColumn] else des$response[rows]
    w <- if (is.null(des$weights)) rep(1, length(rows)) else des$weights[rows]
    list(rows = rows, eta = eta, y = y, w = w)
}

#' Weights of a bigGlm fit
#'
#' As \code{\link[stats]{weights.glm}}: the prior weights of the rows in the
#' fit (1 when none were given), or the working weights of IRLS. Both read
#' the data once more. The working weights are those at the final
#' coefficients; glm's are those of its last iteration's weighted problem,
#' formed at the coefficients before the last step, and differ from these by
#' that step (within the convergence tolerance).
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param type \code{"prior"} or \code{"working"}.
#' @param ... none: an argument of another name is an error.
#' @return A vector named by row number, padded with NA under
#'   \code{na.exclude}.
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' head(weights(gfit))                      # prior weights
#' head(weights(gfit, type = "working"))
#' @export
weights.kestrovaGlm <- function(object, type = c("prior", "working"), ...) {
    checkDots("weights", ...)
    type <- match.arg(type)
    read <- glmFitRows(object)
    w <- read$w
    if (type == "working") {
        fam <- object$family
        mu <- fam$linkinv(read$eta)
        w <- w * fam$mu.eta(read$eta)^2 / fam$variance(mu)
    }
    names(w) <- read$rows
    stats::naresid(object$na.action, w)
}

#' @export
fitted.kestrovaGlm <- function(object, ...) {
    checkDots("fitted", ...)
    predict.kestrovaGlm(object, type = "response")
}

#' Analysis of deviance for nested bigGlm fits
#'
#' The table of \code{\link[stats]{anova.glm}} for two or more fits on the
#' same rows, from their deviances: residual degrees of freedom and deviance,
#' and the change from the fit before, with a chi-squared (or F) test whose
#' dispersion is that of the largest model. Of one fit, glm's sequential
#' table, each term added in turn: that fits the model again once per term
#' (see \link{bigGlm-selection}).
#'
#' @param object a \code{"kestrovaGlm"} fit.
#' @param ... further fits.
#' @param test \code{"Chisq"} (or \code{"LRT"}), \code{"F"} or \code{NULL}.
#' @param dispersion \code{NULL} for the largest model's, or a value.
#' @return An object of class \code{"anova"}.
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' anova(update(gfit, . ~ . - b), gfit, test = "Chisq")   # nested fits
#' @export
anova.kestrovaGlm <- function(object, ..., test = NULL, dispersion = NULL) {
    fits <- c(list(object), list(...))
    if (length(fits) < 2L) return(sequentialGlmAnova(object, test, dispersion))
    if (!all(vapply(fits, inherits, TRUE, "kestrovaGlm")))
        stop("every fit given to anova must be a bigGlm fit", call. = FALSE)
    nobs <- vapply(fits, function(f) f$nobs, 0)
    if (any(nobs != nobs[1L])) stop("models were not all fitted to the same size of dataset", call. = FALSE)
    resdf <- vapply(fits, function(f) f$df.residual, 0)
    resdev <- vapply(fits, function(f) f$deviance, 0)
    table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
    variables <- vapply(fits, function(f) {
        if (!is.null(f$formula)) paste(deparse(f$formula), collapse = "\n") else
            paste(deparse(f$call), collapse = "\n")
    }, "")
    dimnames(table) <- list(seq_along(fits), c("Resid. Df", "Resid. Dev", "Df", "Deviance"))
    title <- "Analysis of Deviance Table\n"
    topnote <- paste0("Model ", format(seq_along(fits)), ": ", variables, collapse = "\n")
    if (!is.null(test)) {
        test <- match.arg(test, c("Chisq", "LRT", "F", "Rao"))
        if (test == "Rao") stop("the Rao score test needs the data; use \"Chisq\" or \"F\"", call. = FALSE)
        big <- fits[[order(resdf)[1L]]]
        if (is.null(dispersion)) dispersion <- fitDispersion(big)
        df.dispersion <- if (dispersion == 1) Inf else min(resdf)
        if (test == "F" && df.dispersion == Inf) {
            fam <- big$family$family
            warning(gettextf("using F test with a '%s' family is inappropriate", fam), call. = FALSE)
        }
        # stat.anova signs each change by its degrees of freedom, so that the
        # table reads the same whichever model comes first.
        table <- stats::stat.anova(table = table, test = test, scale = dispersion,
                                   df.scale = df.dispersion, n = nobs[1L])
    }
    structure(table, heading = c(title, topnote), class = c("anova", "data.frame"))
}
