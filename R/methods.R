# Methods that give a "bigLm" fit the interface of an "lm" fit. What needs
# more than the fit's own vectors (the covariance matrix) is computed from
# X'X, a p x p matrix formed in place from the big.matrix the fit refers to.

#' @export
print.bigLm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    if (length(x$coefficients)) {
        cat("Coefficients:\n")
        print.default(format(coefNamed(x), digits = digits), print.gap = 2L, quote = FALSE)
    } else cat("No coefficients\n")
    cat("\n")
    invisible(x)
}

# Coefficients named as lm names those of an unnamed matrix.
coefNamed <- function(object) {
    b <- object$coefficients
    if (is.null(names(b)) && length(b)) names(b) <- paste0("X", seq_along(b))
    b
}

fitRank <- function(object) {
    if (is.na(object$rank)) length(object$coefficients) else object$rank
}

# (X'X)^-1, or its pseudo-inverse when X'X is singular.
unscaledCovariance <- function(object) {
    if (!length(object$coefficients)) return(matrix(0, 0, 0))
    A <- .Call("crossprod_big", object$x@address, PACKAGE = "Kestrova")
    R <- tryCatch(chol(A), error = function(e) NULL)
    V <- if (!is.null(R)) chol2inv(R) else {
        e <- eigen(A, symmetric = TRUE)
        keep <- e$values >= ncol(A) * .Machine$double.eps * max(e$values)
        e$vectors[, keep, drop = FALSE] %*%
            (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
    }
    nm <- names(coefNamed(object))
    dimnames(V) <- list(nm, nm)
    V
}

#' Summarizing a linear model fitted on a big.matrix
#'
#' \code{summary} method for \code{\link{bigLm}} fits, with the same elements
#' as \code{\link[stats]{summary.lm}}: the coefficient table with t tests on
#' the residual degrees of freedom, the residual standard error, R-squared
#' (centred when \code{x} holds a column of ones, uncentred otherwise), the F
#' statistic, and the unscaled covariance matrix.
#'
#' @param object a \code{"bigLm"} fit.
#' @param x a \code{"summary.bigLm"} object.
#' @param digits number of significant digits to print.
#' @param signif.stars whether to show significance stars.
#' @param ... unused.
#' @return An object of class \code{"summary.bigLm"} with elements
#'   \code{call}, \code{residuals}, \code{coefficients}, \code{aliased},
#'   \code{sigma}, \code{df}, \code{r.squared}, \code{adj.r.squared},
#'   \code{fstatistic} (when the model has more than an intercept) and
#'   \code{cov.unscaled}.
#' @examples
#' X <- cbind(1, matrix(rnorm(200), 100))
#' fit <- bigLm(bigmemory::as.big.matrix(X), drop(X %*% c(1, 2, 0)) + rnorm(100))
#' summary(fit)
#' @export
summary.bigLm <- function(object, ...) {
    b <- coefNamed(object)
    res <- object$residuals
    f <- object$fitted.values
    rdf <- object$df.residual
    rank <- fitRank(object)
    tval <- b / object$se
    coefficients <- cbind(Estimate = b, `Std. Error` = object$se, `t value` = tval,
                          `Pr(>|t|)` = 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE))
    ans <- list(call = object$call, residuals = res, coefficients = coefficients,
                aliased = stats::setNames(rep(FALSE, length(b)), names(b)),
                sigma = object$s, df = c(rank, rdf, length(b)))
    intercept <- as.integer(isTRUE(object$intercept))
    if (rank != intercept) {
        rss <- sum(res^2)
        mss <- if (intercept) sum((f - mean(f))^2) else sum(f^2)
        ans$r.squared <- mss / (mss + rss)
        ans$adj.r.squared <- 1 - (1 - ans$r.squared) * ((length(res) - intercept) / rdf)
        ans$fstatistic <- c(value = (mss / (rank - intercept)) / (rss / rdf),
                            numdf = rank - intercept, dendf = rdf)
    } else ans$r.squared <- ans$adj.r.squared <- 0
    ans$cov.unscaled <- unscaledCovariance(object)
    class(ans) <- "summary.bigLm"
    ans
}

#' @rdname summary.bigLm
#' @export
print.summary.bigLm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                signif.stars = getOption("show.signif.stars"), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    rdf <- x$df[2L]
    cat("Residuals:\n")
    if (length(x$residuals) > 5L) {
        q <- stats::quantile(x$residuals)
        names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
        print(structure(zapsmall(q, digits + 1L), names = names(q)), digits = digits)
    } else if (length(x$residuals)) print(x$residuals, digits = digits)
    if (!nrow(x$coefficients)) cat("\nNo Coefficients\n")
    else {
        cat("\nCoefficients:\n")
        stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                            na.print = "NA", ...)
    }
    cat("\nResidual standard error:", format(signif(x$sigma, digits)), "on", rdf,
        "degrees of freedom\n")
    if (!is.null(x$fstatistic)) {
        cat("Multiple R-squared: ", formatC(x$r.squared, digits = digits))
        cat(",\tAdjusted R-squared: ", formatC(x$adj.r.squared, digits = digits),
            "\nF-statistic:", formatC(x$fstatistic[1L], digits = digits), "on",
            x$fstatistic[2L], "and", x$fstatistic[3L], "DF,  p-value:",
            format.pval(stats::pf(x$fstatistic[1L], x$fstatistic[2L], x$fstatistic[3L],
                                  lower.tail = FALSE), digits = digits))
        cat("\n")
    }
    cat("\n")
    invisible(x)
}

#' Accessors of a linear model fitted on a big.matrix
#'
#' The usual accessors of \code{\link[stats]{lm}} fits, for
#' \code{\link{bigLm}} fits. \code{vcov} is \eqn{s^2 (X'X)^{-1}}, from the
#' cross product of the big.matrix formed in place; \code{confint} uses the
#' t distribution on the residual degrees of freedom, as for \code{lm}.
#'
#' @param object a \code{"bigLm"} fit.
#' @param parm which coefficients, by number or name; all by default.
#' @param level the confidence level.
#' @param REML unused (always \code{FALSE}, as for \code{lm}).
#' @param ... unused.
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
vcov.bigLm <- function(object, ...) object$s^2 * unscaledCovariance(object)

#' @rdname bigLm-methods
#' @export
confint.bigLm <- function(object, parm, level = 0.95, ...) {
    b <- coefNamed(object)
    se <- stats::setNames(object$se, names(b))
    if (missing(parm)) parm <- names(b)
    else if (is.numeric(parm)) parm <- names(b)[parm]
    a <- (1 - level) / 2
    a <- c(a, 1 - a)
    ci <- b[parm] + se[parm] %o% stats::qt(a, object$df.residual)
    dimnames(ci) <- list(parm, paste(format(100 * a, trim = TRUE, scientific = FALSE,
                                            digits = 3L), "%"))
    ci
}

#' @rdname bigLm-methods
#' @export
nobs.bigLm <- function(object, ...) length(object$residuals)

#' @rdname bigLm-methods
#' @export
sigma.bigLm <- function(object, ...) object$s

#' @rdname bigLm-methods
#' @export
deviance.bigLm <- function(object, ...) sum(object$residuals^2)

#' @rdname bigLm-methods
#' @export
logLik.bigLm <- function(object, REML = FALSE, ...) {
    res <- object$residuals
    n <- length(res)
    val <- 0.5 * (-n * (log(2 * pi) + 1 - log(n) + log(sum(res^2))))
    structure(val, nall = n, nobs = n, df = fitRank(object) + 1, class = "logLik")
}

#' Predictions from a linear model fitted on a big.matrix
#'
#' As \code{\link[stats]{predict.lm}}: fitted values for new rows, with
#' standard errors and confidence or prediction intervals. A big.matrix
#' \code{newdata} is read in place, never copied.
#'
#' @param object a \code{"bigLm"} fit.
#' @param newdata a big.matrix of type \code{"double"} or a numeric matrix,
#'   with the columns of the fitted model matrix; the fitted rows when
#'   missing.
#' @param se.fit whether to return standard errors of the predictions.
#' @param interval \code{"none"}, \code{"confidence"} or \code{"prediction"}.
#' @param level the confidence level of the intervals.
#' @param ... unused.
#' @return The predictions; with an interval, a matrix with columns
#'   \code{fit}, \code{lwr} and \code{upr}; with \code{se.fit = TRUE}, a list
#'   with \code{fit}, \code{se.fit}, \code{df} and \code{residual.scale}.
#' @examples
#' X <- cbind(1, matrix(rnorm(200), 100))
#' fit <- bigLm(bigmemory::as.big.matrix(X), drop(X %*% c(1, 2, 0)) + rnorm(100))
#' new <- cbind(1, matrix(rnorm(6), 3))
#' predict(fit, new, interval = "prediction")
#' predict(fit, bigmemory::as.big.matrix(new), se.fit = TRUE)
#' @export
predict.bigLm <- function(object, newdata, se.fit = FALSE,
                          interval = c("none", "confidence", "prediction"),
                          level = 0.95, ...) {
    interval <- match.arg(interval)
    b <- object$coefficients
    p <- length(b)
    if (missing(newdata) || is.null(newdata)) {
        newdata <- object$x
        fit <- object$fitted.values
    } else {
        checkNewdata(newdata, p)
        fit <- if (is.big.matrix(newdata))
            .Call("prod_vec_big", newdata@address, as.double(b), PACKAGE = "Kestrova")
        else drop(newdata %*% b)
    }
    if (!se.fit && interval == "none") return(fit)
    se <- sqrt(rowQuadraticForm(newdata, unscaledCovariance(object))) * object$s
    rdf <- object$df.residual
    if (interval != "none") {
        half <- stats::qt((1 - level) / 2, rdf) *
            if (interval == "confidence") se else sqrt(se^2 + object$s^2)
        fit <- cbind(fit = fit, lwr = fit + half, upr = fit - half)
    }
    if (se.fit) list(fit = fit, se.fit = se, df = rdf, residual.scale = object$s) else fit
}

checkNewdata <- function(newdata, p) {
    if (is.big.matrix(newdata)) {
        checkBigMatrix(newdata, "newdata")
        if (typeof(newdata) != "double")
            stop("'newdata' must be a big.matrix of type \"double\", not \"", typeof(newdata),
                 "\"", call. = FALSE)
    } else if (!is.matrix(newdata) || !is.numeric(newdata))
        stop("'newdata' must be a big.matrix or a numeric matrix, not ", describe(newdata),
             call. = FALSE)
    if (ncol(newdata) != p)
        stop(sprintf("'newdata' must have the %d columns of the model matrix, not %d",
                     p, ncol(newdata)), call. = FALSE)
}

# x_i' V x_i for every row x_i. V = W W' makes it the sum over the columns w
# of W of (X w)^2: p products with X read in place, never an n x p matrix.
rowQuadraticForm <- function(X, V) {
    e <- eigen(V, symmetric = TRUE)
    keep <- e$values > 0
    W <- e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep))
    total <- numeric(nrow(X))
    for (k in seq_len(ncol(W))) {
        Xw <- if (is.big.matrix(X))
            .Call("prod_vec_big", X@address, W[, k], PACKAGE = "Kestrova")
        else drop(X %*% W[, k])
        total <- total + Xw^2
    }
    total
}
