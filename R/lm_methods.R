# Methods that give a bigLm fit (class "kestrovaLm") the interface of an "lm" fit. They work
# from the statistics the fit stored (the Gram or QR factor of the model
# columns and the response): none of them reads the data, except those that
# are about its rows (predict without newdata, with standard errors), which
# say so when the data is no longer there.

#' @export
print.kestrovaLm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    if (length(x$coefficients)) {
        cat("Coefficients:\n")
        print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
    } else cat("No coefficients\n")
    cat("\n")
    invisible(x)
}

# The response's label, as anova.lm heads its table.
responseLabel <- function(object) {
    if (!is.null(object$terms)) deparse(formula(object)[[2L]]) else "y"
}

# Whether the model has an intercept, as summary.lm asks its terms.
modelIntercept <- function(object) {
    if (!is.null(object$terms)) attr(object$terms, "intercept") == 1L else isTRUE(object$intercept)
}

#' Summarizing a linear model fitted on a big.matrix
#'
#' \code{summary} method for \code{\link{bigLm}} fits, with the elements of
#' \code{\link[stats]{summary.lm}} and printed by it, from the statistics
#' the fit stored: it reads no data and costs a factorisation of a p x p
#' matrix. Aliased coefficients are left out of the table and marked in
#' \code{aliased}; the print says how many were not defined because of
#' singularities. R-squared is centred when the model has an intercept (for
#' the matrix interface: when \code{x} holds a column of ones).
#'
#' @param object a \code{"kestrovaLm"} fit.
#' @param x a \code{"summary.kestrovaLm"} object.
#' @param correlation whether to add the correlation of the coefficients.
#' @param vcov \code{NULL} for the fit's own standard errors, or robust ones:
#'   a type (\code{"HC0"} to \code{"HC3"}), a cluster formula (\code{~ g}), a
#'   covariance matrix, or a function of the fit that returns one (such as
#'   \code{sandwich::vcovCL}, with its arguments in \code{...}); see
#'   \link{bigLm-robust}. The t tests keep the residual degrees of freedom,
#'   and the F statistic becomes the Wald test with that covariance.
#' @param ... passed to \code{print.summary.lm}.
#' @return An object of class \code{c("summary.kestrovaLm", "summary.lm")}.
#' @examples
#' X <- cbind(1, matrix(rnorm(200), 100))
#' fit <- bigLm(bigmemory::as.big.matrix(X), drop(X %*% c(1, 2, 0)) + rnorm(100))
#' summary(fit)
#' @export
summary.kestrovaLm <- function(object, correlation = FALSE, vcov = NULL, ...) {
    checkDots("summary", ..., allowed = if (!is.null(vcov)) robustArguments)
    z <- checkFitFields(object)
    p <- z$rank
    rdf <- z$df.residual
    sol <- z$solution
    stats <- z$statistics
    r <- z$residuals
    w <- z$weights
    if (!is.null(r) && !is.null(w)) {
        r <- sqrt(w) * r
        r <- r[w != 0]
    }
    # No residual degrees of freedom: lm's NaN, whatever rounding left in rss.
    resvar <- if (rdf > 0) z$rss / rdf else NaN
    ans <- list(call = z$call, terms = z$terms, residuals = r)
    if (!is.null(z$residual.file)) ans$residual.file <- residualFileLabel(z)
    if (!is.null(w)) ans$weights <- w
    ans$aliased <- is.na(z$coefficients)
    if (p == 0) {
        ans$df <- c(0L, rdf, length(ans$aliased))
        ans$coefficients <- matrix(NA_real_, 0L, 4L, dimnames = list(NULL,
            c("Estimate", "Std. Error", "t value", "Pr(>|t|)")))
        ans$sigma <- sqrt(resvar)
        ans$r.squared <- ans$adj.r.squared <- 0
        ans$cov.unscaled <- matrix(NA_real_, 0L, 0L)
    } else {
        R <- keptCovariance(sol, names(z$coefficients))
        if (stats$kind == "gram") {
            kept <- z$columns[sol$pivot[seq_len(p)]]
            if (is.character(kept)) kept <- match(kept, colnames(stats$gram))
            if (!is.null(kept) && !anyNA(kept))
                warnIllConditioned(sol, R, stats$gram, kept = kept, unscale = stats$scale)
            else warnIllConditioned(sol)
        }
        # As the fit's own se: rounding can leave a tiny negative variance.
        se <- sqrt(pmax(diag(R), 0) * resvar)
        est <- z$coefficients[sol$pivot[seq_len(p)]]
        tval <- est / se
        ans$coefficients <- cbind(Estimate = est, `Std. Error` = se, `t value` = tval,
                                  `Pr(>|t|)` = 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE))
        ans$sigma <- sqrt(resvar)
        ans$df <- c(p, rdf, length(ans$aliased))
        intercept <- modelIntercept(z)
        if (p != intercept) {
            mss <- modelSumOfSquares(z, intercept)
            n <- stats$count
            ans$r.squared <- mss / (mss + z$rss)
            ans$adj.r.squared <- 1 - (1 - ans$r.squared) * ((n - intercept) / rdf)
            ans$fstatistic <- c(value = (mss / (p - intercept)) / resvar,
                                numdf = p - intercept, dendf = rdf)
        } else ans$r.squared <- ans$adj.r.squared <- 0
        ans$cov.unscaled <- R
        if (correlation) {
            ans$correlation <- (R * resvar) / outer(se, se)
            dimnames(ans$correlation) <- dimnames(R)
        }
    }
    if (!is.null(z$na.action)) ans$na.action <- z$na.action
    if (!is.null(vcov) && p > 0) ans <- robustSummary(ans, z, vcov, rdf, intercept, ...)
    class(ans) <- c("summary.kestrovaLm", "summary.lm")
    ans
}

# The model's sum of squares as summary.lm forms it: about the weighted
# mean with an intercept, about 0 without. From the statistics; with an
# offset, which summary.lm counts in the fitted values, from those or from
# the offset's statistics (R/offset_statistics.R).
modelSumOfSquares <- function(z, intercept) {
    f <- z$fitted.values
    w <- z$weights
    if (!is.null(z$offset) && !is.null(f)) {
        if (is.null(w)) w <- rep(1, length(f))
        m <- if (intercept) sum(w * f / sum(w)) else 0
        return(sum(w * (f - m)^2))
    }
    if (!is.null(z$statistics$offset)) return(offsetModelSumOfSquares(z, intercept))
    G <- gramOf(z$statistics)
    q <- ncol(G)
    total <- G[q, q]
    if (intercept) total <- total - z$statistics$sums[q]^2 / z$statistics$weight.sum
    max(total - z$rss, 0)
}

#' @rdname summary.kestrovaLm
#' @export
print.summary.kestrovaLm <- function(x, ...) {
    if (!is.null(x$vcov.label)) on.exit(cat("Standard errors:", x$vcov.label, "\n\n"))
    if (!is.null(x$residuals)) return(invisible(NextMethod()))
    # Without residuals, the print of summary.lm less its residual quantiles.
    y <- x
    y$residuals <- numeric(0)
    y$df[2L] <- 0L
    # print() of the altered copy as a summary.lm: NextMethod() would hand
    # summary.lm's print the original as well as the copy.
    class(y) <- "summary.lm"
    out <- utils::capture.output(print(y, ...))
    start <- grep("Residuals:$", out)[1L]
    stop <- grep("^Coefficients|^No Coefficients", out)[1L]
    if (!is.na(start) && !is.na(stop))
        out <- c(out[seq_len(start - 1L)],
                 if (!is.null(x$residual.file)) paste("Residuals: written to", x$residual.file)
                 else "Residuals: not kept (fitted with residuals = FALSE)",
                 "", out[stop:length(out)])
    out <- sub(" on 0 degrees of freedom", paste(" on", x$df[2L], "degrees of freedom"), out)
    cat(out, sep = "\n")
    invisible(x)
}

#' Accessors of a linear model fitted on a big.matrix
#'
#' The usual accessors of \code{\link[stats]{lm}} fits, for
#' \code{\link{bigLm}} fits, from the statistics the fit stored.
#' \code{model.matrix} is the exception: it reads the fit's rows once more
#' and returns lm's matrix, when it has at most
#' \code{getOption("Kestrova.copyLimit", 1e8)} elements; a larger one is
#' refused with an error, since it would copy the data into R.
#' \code{vcov} has NA rows and columns for aliased coefficients, as
#' \code{vcov(lm)}; \code{residuals} and \code{fitted} are padded with NA
#' under \code{na.exclude}, and are NULL for a fit made with
#' \code{residuals = FALSE} or derived by \code{update}.
#'
#' @param object,formula,x a \code{"kestrovaLm"} fit.
#' @param parm which coefficients, by number or name; all by default.
#' @param level the confidence level.
#' @param REML unused (always \code{FALSE}, as for \code{lm}).
#' @param complete whether \code{vcov} has rows for aliased coefficients.
#' @param type of residuals, as for \code{residuals.lm}: \code{"working"} and
#'   \code{"response"} are \eqn{y - \hat y}; \code{"deviance"} and
#'   \code{"pearson"} are those times the square root of the weights (0 on
#'   rows of weight 0). \code{"partial"} is refused: it needs the terms of
#'   every row, which the fit does not keep.
#' @param vcov for \code{confint}: \code{NULL}, or a robust covariance as
#'   \code{\link{summary.kestrovaLm}} takes it.
#' @param ... for \code{vcov} and \code{confint}, the arguments of the robust
#'   covariance (see \link{bigLm-robust}); otherwise none: an argument of
#'   another name is an error.
#' @name bigLm-methods
#' @examples
#' X <- cbind(1, matrix(rnorm(200), 100))
#' fit <- bigLm(bigmemory::as.big.matrix(X), drop(X %*% c(1, 2, 0)) + rnorm(100))
#' vcov(fit)
#' confint(fit)
#' c(nobs = nobs(fit), sigma = sigma(fit), deviance = deviance(fit))
#' AIC(fit)
NULL

#' @rdname bigLm-methods
#' @export
vcov.kestrovaLm <- function(object, complete = TRUE, ...) {
    checkFitFields(object)
    checkDots("vcov", ..., allowed = robustArguments)
    robust <- robustVcovOf(object, complete, ...)
    if (!is.null(robust)) return(robust)
    b <- object$coefficients
    V <- keptCovariance(object$solution, names(b)) * object$sigma^2
    if (!complete) return(V)
    out <- matrix(NA_real_, length(b), length(b), dimnames = list(names(b), names(b)))
    kept <- !is.na(b)
    out[kept, kept] <- V[names(b)[kept], names(b)[kept]]
    out
}

#' @rdname bigLm-methods
#' @export
confint.kestrovaLm <- function(object, parm, level = 0.95, vcov = NULL, ...) {
    checkFitFields(object)
    checkDots("confint", ..., allowed = if (!is.null(vcov)) robustArguments)
    b <- object$coefficients
    se <- if (is.null(vcov)) stats::setNames(object$se, names(b)) else robustSe(object, vcov, ...)
    waldIntervals(b, se, parm, level, function(a) stats::qt(a, object$df.residual))
}

#' @rdname bigLm-methods
#' @export
nobs.kestrovaLm <- function(object, ...) object$nobs

#' @rdname bigLm-methods
#' @export
sigma.kestrovaLm <- function(object, ...) object$sigma

#' @rdname bigLm-methods
#' @export
deviance.kestrovaLm <- function(object, ...) object$rss

#' @rdname bigLm-methods
#' @export
residuals.kestrovaLm <- function(object, type = c("working", "response", "deviance", "pearson",
                                              "partial"), ...) {
    checkFitFields(object)
    checkDots("residuals", ...)
    type <- match.arg(type)
    # As lm: the working residuals plus each row's centred terms.
    if (type == "partial")
        return(residuals.kestrovaLm(object, "working") + predict.kestrovaLm(object, type = "terms"))
    if (!is.null(object$residual.file)) {
        if (type %in% c("deviance", "pearson") && !is.null(object$weights))
            stop(sprintf("residuals(type = \"%s\") of a weighted fit scales the residuals by the ",
                         type), "square roots of the weights; those of this fit are in the file ",
                 residualFileLabel(object), call. = FALSE)
        return(residualColumn(object, 1L))
    }
    r <- object$residuals
    # As residuals.lm: the deviance and Pearson residuals of a weighted fit
    # are sqrt(w) times the working ones, 0 on rows of weight 0.
    if (!is.null(r) && type %in% c("deviance", "pearson") && !is.null(object$weights))
        r <- r * sqrt(object$weights)
    stats::naresid(object$na.action, r)
}

#' @rdname bigLm-methods
#' @export
fitted.kestrovaLm <- function(object, ...) {
    checkFitFields(object)
    checkDots("fitted", ...)
    if (!is.null(object$residual.file)) return(residualColumn(object, 2L))
    stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname bigLm-methods
#' @export
weights.kestrovaLm <- function(object, ...) {
    checkDots("weights", ...)
    stats::naresid(object$na.action, object$weights)
}

#' @rdname bigLm-methods
#' @export
formula.kestrovaLm <- function(x, ...) {
    if (!is.null(x$terms)) return(stats::formula(x$terms))
    stats::as.formula(paste("y ~ 0 +", paste(sprintf("`%s`", names(x$coefficients)), collapse = " + ")))
}

#' @rdname bigLm-methods
#' @export
terms.kestrovaLm <- function(x, ...) {
    if (is.null(x$terms)) stop("a fit of the matrix interface has no terms", call. = FALSE)
    x$terms
}

#' @rdname bigLm-methods
#' @export
logLik.kestrovaLm <- function(object, REML = FALSE, ...) {
    checkDots("logLik", ...)
    n <- object$statistics$count
    w <- object$weights
    lw <- if (is.null(w)) 0 else sum(log(w[w != 0]))
    val <- 0.5 * (lw - n * (log(2 * pi) + 1 - log(n) + log(object$rss)))
    structure(val, nall = n, nobs = n, df = object$rank + 1, class = "logLik")
}

# The data a fit read, or an error saying why its rows cannot be read.
fitData <- function(object, what) {
    d <- if (object$interface == "matrix") object$model$x else object$model$data
    live <- function(b) !is.big.matrix(b) || !bigmemory::is.nil(b@address)
    ok <- !is.null(d) && if (is.big.matrix(d)) live(d) else
        if (is.list(d) && !is.data.frame(d)) all(vapply(d, live, NA)) else TRUE
    if (!ok)
        stop(what, " needs the rows of the data the fit read, and this fit's big.matrix is no ",
             "longer reachable (the fit was saved and read again, or the matrix freed): give ",
             "'newdata'", call. = FALSE)
    d
}

#' Predictions from a linear model fitted on a big.matrix
#'
#' As \code{\link[stats]{predict.lm}}: fitted values for new rows, with
#' standard errors and confidence or prediction intervals, from the stored
#' statistics. A formula fit takes a data.frame, a matrix or a big.matrix
#' with the columns its terms name; a fit of the matrix interface takes a
#' matrix or big.matrix with the columns of its model matrix, matched by
#' name when \code{newdata} has column names. A big.matrix is read in place.
#'
#' @param object a \code{"kestrovaLm"} fit.
#' @param newdata new rows; the fitted rows when missing. Their standard
#'   errors and intervals then read the fit's data once more (a pass over
#'   its rows in chunks; the data must still be there).
#' @param se.fit whether to return standard errors of the predictions.
#' @param interval \code{"none"}, \code{"confidence"} or \code{"prediction"}.
#' @param level the confidence level of the intervals.
#' @param scale,df as for \code{predict.lm}: a residual standard deviation
#'   to use in place of the fit's, and its degrees of freedom.
#' @param type \code{"response"} or \code{"terms"}: lm's matrix of each
#'   term's columns, centred by their means over the fitted rows in a model
#'   with an intercept, times its coefficients (with standard errors by
#'   \code{se.fit}, without intervals). It reads the fit's rows once more, as
#'   \code{model.matrix()} does, within the same copy limit; so does
#'   \code{residuals(fit, type = "partial")}.
#' @param terms the terms to give with \code{type = "terms"}; all by default.
#' @param pred.var,weights as for \code{predict.lm}: the variance of the
#'   future observations of a prediction interval, by default the residual
#'   variance over \code{weights} (a vector, or a one-sided formula evaluated
#'   in \code{newdata}). Without \code{newdata}, a weighted fit's own weights,
#'   with \code{lm}'s warning.
#' @param threads threads of a pass over a big.matrix.
#' @param ... none: an argument of another name is an error.
#' @return As \code{predict.lm}: the predictions, named by the rows of
#'   \code{newdata}; with an interval, a matrix with columns \code{fit},
#'   \code{lwr} and \code{upr}; with \code{se.fit = TRUE}, a list with
#'   \code{fit}, \code{se.fit}, \code{df} and \code{residual.scale}.
#' @examples
#' X <- cbind(1, matrix(rnorm(200), 100))
#' fit <- bigLm(bigmemory::as.big.matrix(X), drop(X %*% c(1, 2, 0)) + rnorm(100))
#' new <- cbind(1, matrix(rnorm(6), 3))
#' predict(fit, new, interval = "prediction")
#' predict(fit, bigmemory::as.big.matrix(new), se.fit = TRUE)
#' @export
predict.kestrovaLm <- function(object, newdata, se.fit = FALSE, scale = NULL, df = Inf,
                          interval = c("none", "confidence", "prediction"),
                          level = 0.95, type = c("response", "terms"), terms = NULL,
                          pred.var = res.var / weights, weights = 1, threads = NULL, ...) {
    checkFitFields(object)
    checkDots("predict", ...)
    interval <- match.arg(interval)
    type <- match.arg(type)
    # As predict.lm: a given scale replaces the fit's residual standard error
    # and its degrees of freedom those of the fit.
    res.var <- if (is.null(scale)) object$sigma^2 else scale^2
    rdf <- if (is.null(scale)) object$df.residual else df
    if (type != "terms" && !is.null(terms))
        stop("'terms' chooses the columns of predict(type = \"terms\"); give type = \"terms\" with it",
             call. = FALSE)
    if (type == "terms") {
        if (interval != "none")
            stop("predict(type = \"terms\") gives no intervals for a bigLm fit; use se.fit = TRUE",
                 call. = FALSE)
        V <- if (se.fit) unscaledKeptCovariance(object)
        out <- predictTerms(object, if (missing(newdata)) NULL else newdata, terms, se.fit, res.var, V)
        if (!se.fit) return(out$fit)
        return(list(fit = out$fit, se.fit = out$se.fit, df = rdf, residual.scale = sqrt(res.var)))
    }
    if (interval == "prediction") {
        if (missing(newdata) && missing(weights) && missing(pred.var) && !is.null(object$weights)) {
            warning("Assuming prediction variance inversely proportional to weights used for fitting\n",
                    call. = FALSE)
            weights <- weights.kestrovaLm(object)
        }
        if (inherits(weights, "formula")) {
            if (length(weights) != 2L) stop("'weights' as formula should be one-sided", call. = FALSE)
            if (missing(newdata) || !is.data.frame(newdata))
                stop("'weights' as a formula is evaluated in 'newdata', which must be a data.frame",
                     call. = FALSE)
            weights <- eval(weights[[2L]], newdata, environment(weights))
        }
        if (!is.numeric(weights)) stop("'weights' must be numeric or a one-sided formula", call. = FALSE)
        force(pred.var)
        if (!is.numeric(pred.var) || anyNA(pred.var) || any(pred.var < 0))
            stop("'pred.var' must be non-negative numbers, one or one per predicted row", call. = FALSE)
    }
    b <- object$coefficients
    kept <- !is.na(b)
    b0 <- b
    b0[!kept] <- 0
    V <- vcov.kestrovaLm(object, complete = FALSE) / object$sigma^2
    V <- V[names(b)[kept], names(b)[kept], drop = FALSE]
    need <- se.fit || interval != "none"
    if (missing(newdata) || is.null(newdata)) {
        if (!is.null(object$residual.file) && need)
            stop("the fitted values of this fit are in the file ", residualFileLabel(object),
                 ": give 'newdata' for standard errors or intervals", call. = FALSE)
        fit <- fitted.kestrovaLm(object)
        if (is.null(fit))
            stop("this fit kept no fitted values (residuals = FALSE, or derived by update): ",
                 "give 'newdata'", call. = FALSE)
        if (need) {
            what <- "predict() with standard errors of the fitted rows"
            d <- fitData(object, what)
            # Data in place of one big.matrix, all of whose rows are in the
            # fit: products with its columns. Else the fit's rows by chunks.
            q <- if (object$interface != "chunks" && is.big.matrix(d) && is.null(object$na.action) &&
                     is.null(object$model$mask) && object$statistics$dropped == 0 &&
                     !isTRUE(object$model$rowsAdded)) {
                quadraticRows(object, list(kind = "big", data = d, n = nrow(d), names = colnames(d)),
                              V, kept, threads)
            } else fitRowsQuadratic(object, V, kept, what)
            q <- stats::napredict(object$na.action, q)
        }
    } else {
        rows <- newRows(object, newdata)
        fit <- rows$product(b0)
        if (need) q <- rows$quadratic(V, kept)
        nm <- rows$names
        if (!is.null(nm)) names(fit) <- nm
        # An offset argument of the fit is evaluated on the new rows, as predict.lm does.
        off <- object$model$exprs$offset
        if (!is.null(off) && is.data.frame(newdata))
            fit <- fit + eval(off, newdata, environment(object$terms))
        if (need && !is.null(nm)) names(q) <- nm
        if (!is.null(rows$offset)) fit <- fit + rows$offset
    }
    if (!need) return(fit)
    se <- sqrt(q * res.var)
    if (interval != "none") {
        if (interval == "prediction" && !length(pred.var) %in% c(1L, length(fit)))
            stop(sprintf("'pred.var' must have one value or one per predicted row (%d), not %d",
                         length(fit), length(pred.var)), call. = FALSE)
        half <- stats::qt((1 - level) / 2, rdf) *
            if (interval == "confidence") se else sqrt(se^2 + pred.var)
        fit <- cbind(fit = fit, lwr = fit + half, upr = fit - half)
    }
    if (se.fit) list(fit = fit, se.fit = se, df = rdf, residual.scale = sqrt(res.var)) else fit
}

# x_i' V x_i of every row of the fit's own big.matrix, by products with the
# columns of a square root of V: the rows are read in place.
quadraticRows <- function(object, src, V, kept, threads) {
    model <- object$model
    cols <- model$columns
    icpt <- isTRUE(model$engineIntercept)
    W <- squareRoot(V)
    total <- 0
    for (k in seq_len(ncol(W))) {
        full <- numeric(length(kept))
        full[kept] <- W[, k]
        total <- total + rowProducts(src$data, cols, icpt, full, threads)^2
    }
    total
}

squareRoot <- function(V) {
    if (!length(V)) return(matrix(0, 0, 0))
    e <- eigen(V, symmetric = TRUE)
    keep <- e$values > 0
    e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep))
}

# The model rows of newdata as two functions: X b and the x_i' V x_i.
newRows <- function(object, newdata) {
    b <- object$coefficients
    p <- length(b)
    if (object$interface == "matrix") {
        if (!(is.big.matrix(newdata) || is.matrix(newdata) && is.numeric(newdata) ||
              is.data.frame(newdata)))
            stop("'newdata' must be a big.matrix, a numeric matrix or a data.frame, not ",
                 describe(newdata), call. = FALSE)
        if (is.big.matrix(newdata)) {
            checkBigMatrix(newdata, "newdata")
            if (typeof(newdata) == "raw")
                stop("'newdata' must be a big.matrix of type \"double\", \"float\", \"integer\", ",
                     "\"short\" or \"char\", not \"raw\"", call. = FALSE)
        }
        nm <- colnames(newdata)
        cols <- if (!is.null(nm)) {
            miss <- setdiff(names(b), nm)
            if (length(miss))
                stop("'newdata' lacks the columns ", paste(miss, collapse = ", "),
                     " of the model matrix", call. = FALSE)
            match(names(b), nm)
        } else {
            if (ncol(newdata) != p)
                stop(sprintf("'newdata' must have the %d columns of the model matrix, not %d",
                             p, ncol(newdata)), call. = FALSE)
            seq_len(p)
        }
        rn <- if (is.data.frame(newdata)) row.names(newdata) else rownames(newdata)
        if (is.big.matrix(newdata)) {
            return(list(names = rn,
                        product = function(b0) rowProducts(newdata, cols, FALSE, b0),
                        quadratic = function(V, kept) {
                            W <- squareRoot(V)
                            total <- 0
                            for (k in seq_len(ncol(W)))
                                total <- total + rowProducts(newdata, cols[kept], FALSE, W[, k])^2
                            total
                        }))
        }
        X <- as.matrix(newdata)[, cols, drop = FALSE]
        storage.mode(X) <- "double"
        return(matrixRows(X, rn))
    }
    # A formula fit: the stored terms on the new rows, matched by name.
    tt <- stats::delete.response(object$terms)
    lv <- object$model$levels
    if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
    if (is.big.matrix(newdata)) {
        src <- asSources(newdata, "newdata")[[1L]]
        vars <- intersect(all.vars(tt), src$names)
        miss <- setdiff(intersect(all.vars(tt), object$model$vars), src$names)
        if (length(miss))
            stop("'newdata' lacks the columns ", paste(miss, collapse = ", "), call. = FALSE)
        parts <- lapply(chunksOf(src$n), function(rows) newFrameRows(object, tt, lv, readRows(src, rows, vars)))
        X <- do.call(rbind, lapply(parts, `[[`, "X"))
        off <- unlist(lapply(parts, `[[`, "offset"))
        return(c(matrixRows(X, src$rownames), list(offset = off)))
    }
    if (!is.data.frame(newdata))
        stop("'newdata' must be a data.frame, a matrix or a big.matrix, not ", describe(newdata),
             call. = FALSE)
    m <- newFrameRows(object, tt, lv, newdata)
    c(matrixRows(m$X, row.names(newdata)), list(offset = m$offset))
}

newFrameRows <- function(object, tt, lv, df) {
    miss <- setdiff(intersect(all.vars(tt), object$model$vars), names(df))
    if (length(miss))
        stop("'newdata' lacks the columns ", paste(miss, collapse = ", "), call. = FALSE)
    # A logical column that the fit read as the text FALSE/TRUE (from a
    # file bigGlm imported) is the factor model.frame matches to its levels.
    for (v in intersect(names(lv$xlev), names(df)))
        if (is.logical(df[[v]])) df[[v]] <- factor(df[[v]], levels = c(FALSE, TRUE))
    mf <- stats::model.frame(tt, df, na.action = stats::na.pass,
                             xlev = if (length(lv$xlev)) lv$xlev)
    for (v in lv$logicals) mf[[v]] <- factor(mf[[v]], levels = c(FALSE, TRUE))
    X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    list(X = X, offset = stats::model.offset(mf))
}

matrixRows <- function(X, names) {
    list(names = names, X = X,
         product = function(b0) drop(X %*% b0),
         quadratic = function(V, kept) {
             Xk <- X[, kept, drop = FALSE]
             rowSums((Xk %*% V) * Xk)
         })
}

# The normal equations square the condition number of X: past about 1e8 for
# X'X (its columns scaled to unit norm), a solve from them keeps fewer than
# half of double's digits, where a QR factorisation keeps twice as many.
illConditioned <- 1e8

# The condition is the 1-norm one of the kept columns' Gram with its columns
# scaled to unit norm, ||G||_1 ||G^-1||_1, from `gram` (the statistics'
# Gram; `kept`, the kept columns' rows of it in pivot order, and `unscale`,
# the powers of two its columns carry) and `covariance` (the inverse of the
# kept columns' Gram, which the summary forms anyway): no p^3 product or factorisation runs
# here in R's BLAS. Without them, G is formed from the factor and the norm
# of its inverse estimated by rcond(). A solve with a factor's block
# eliminated carries its own bound, from its small blocks.
warnIllConditioned <- function(solution, covariance = NULL, gram = NULL, kept = NULL, unscale = NULL) {
    if (!solution$rank) return(invisible())
    condition <- if (!is.null(solution$blocks)) {
        solution$blocks$condition
    } else if (!is.null(covariance) && !is.null(gram)) {
        # The Gram of the kept columns is gram[kept, kept] / (unscale_a
        # unscale_b), read in place: forming it and its scaled copies in R
        # took a fifth of summary() at p = 1000.
        k <- if (is.null(kept)) seq_len(ncol(gram)) else as.integer(kept)
        u <- if (is.null(unscale)) rep(1, length(k)) else unscale[k]
        norms <- sqrt(gram[cbind(k, k)]) / u
        norms[!is.finite(norms) | norms == 0] <- 1
        scaledNorm <- function(M, index, s) .Call("scaled_one_norm", M, index, as.double(s), PACKAGE = "Kestrova")
        scaledNorm(gram, k, 1 / (norms * u)) * scaledNorm(covariance, NULL, norms)
    } else {
        F <- solution$factor
        norms <- sqrt(colSums(F^2))
        norms[!is.finite(norms) | norms == 0] <- 1
        G <- crossprod(F / rep(norms, each = nrow(F)))
        tryCatch(1 / rcond(G), error = function(e) Inf)
    }
    if (!is.finite(condition)) condition <- Inf
    if (is.finite(condition) && condition > illConditioned)
        warning(sprintf(paste("X'X of this fit is ill-conditioned (condition number about %.1e, with",
                              "its columns scaled): its coefficients may keep only about %d correct",
                              "digits; method = \"qr\" keeps about twice as many"),
                        condition, max(0L, as.integer(floor(16 - log10(condition))))), call. = FALSE)
    invisible(condition)
}
