#' Fit a linear model on a big.matrix
#'
#' Fits \code{y = x b + e} by least squares through the normal equations,
#' reading the \code{big.matrix} \code{x} in place: it is never copied, so its
#' size is bounded by the disk, not by R's memory. The result works with the
#' methods of \code{lm}: \code{summary}, \code{coef}, \code{vcov},
#' \code{confint}, \code{fitted}, \code{residuals}, \code{predict},
#' \code{nobs}, \code{sigma}, \code{df.residual}, \code{deviance},
#' \code{logLik} (and so \code{AIC} and \code{BIC}).
#'
#' The fit keeps a reference to \code{x}, not a copy: \code{vcov},
#' \code{summary} and \code{predict} with an interval read it again, so it
#' must still hold the same data.
#'
#' @param x a \code{\link[bigmemory]{big.matrix}} of type \code{"double"}, the
#'   model matrix; a \code{sub.big.matrix} view is read in place too. Include
#'   a column of ones for an intercept.
#' @param y a numeric vector with one value per row of \code{x}, without NA.
#' @param method \code{"llt"} (Cholesky, fastest, assumes full column rank) or
#'   \code{"ldlt"} (pivoted LDL', reports the rank).
#' @param blocks number of row blocks over which the cross product X'X and the
#'   fitted values are accumulated; 1 means one pass.
#' @return An object of class \code{"bigLm"}: a list with elements
#'   \code{coefficients}, \code{se}, \code{rank} (NA for \code{"llt"}),
#'   \code{df.residual}, \code{residuals}, \code{s}, \code{fitted.values},
#'   \code{intercept} (whether \code{x} holds a column of ones), \code{x}
#'   and \code{call}.
#' @seealso \code{\link{summary.bigLm}}, \code{\link{predict.bigLm}}
#' @examples
#' X <- cbind("(Intercept)" = 1, a = rnorm(100), b = rnorm(100))
#' y <- drop(X %*% c(1, 2, 3)) + rnorm(100)
#' x <- bigmemory::as.big.matrix(X)
#' fit <- bigLm(x, y)
#' fit
#' summary(fit)
#' @export
bigLm <- function(x, y, method = c("llt", "ldlt"), blocks = 1L) {
    call <- match.call()
    checkBigMatrix(x, "x")
    method <- match.arg(method)
    if (!(is.numeric(y) || is.logical(y)) || is.matrix(y) && ncol(y) != 1L)
        stop("'y' must be a numeric vector, not ", class(y)[1L], call. = FALSE)
    if (length(y) != nrow(x))
        stop(sprintf("'y' must have one value per row of 'x' (%.0f), not %.0f",
                     nrow(x), length(y)), call. = FALSE)
    if (anyNA(y))
        stop(sprintf("'y' holds %d missing values (the first at row %d); remove those rows from 'x' and 'y' first",
                     sum(is.na(y)), which(is.na(y))[1L]), call. = FALSE)
    checkBlocks(blocks)
    if (typeof(x) != "double")
        stop(sprintf("'x' must be a big.matrix of type \"double\", not \"%s\"", typeof(x)),
             call. = FALSE)
    type <- match(method, c("llt", "ldlt")) - 1L
    fit <- .Call("bigLm_Impl", x@address, y, type, as.integer(blocks), PACKAGE = "Kestrova")
    fit$intercept <- hasIntercept(x)
    fit$x <- x
    fit$call <- call
    class(fit) <- "bigLm"
    if (!all(is.finite(fit$coefficients))) warnNonFinite(x)
    if (!is.na(fit$rank) && fit$rank < ncol(x))
        warning(sprintf(paste(
            "the LDLT fit found X'X of rank %d, below its %d columns: df.residual is n - %d,",
            "and the coefficients and standard errors of nearly collinear columns are unreliable",
            "(the rank is judged from the pivots of X'X, so an ill-conditioned design of full",
            "rank can show this too)"), fit$rank, ncol(x), fit$rank), call. = FALSE)
    fit
}

checkBigMatrix <- function(x, arg) {
    if (!is.big.matrix(x))
        stop(sprintf("'%s' must be a big.matrix, not %s", arg, class(x)[1L]), call. = FALSE)
    invisible(x)
}

checkBlocks <- function(blocks) {
    if (!is.numeric(blocks) || length(blocks) != 1L || is.na(blocks) || blocks < 1 ||
        blocks != trunc(blocks) || blocks > .Machine$integer.max)
        stop("'blocks' must be a single whole number between 1 and ", .Machine$integer.max,
             call. = FALSE)
}

# A column of ones among the columns of x. Columns whose first row is not 1
# are ruled out at once, so only candidates are read whole.
hasIntercept <- function(x) {
    if (nrow(x) == 0L || ncol(x) == 0L) return(FALSE)
    for (j in which(x[1L, ] == 1)) {
        values <- x[, j]
        if (all(values == 1)) return(TRUE)
    }
    FALSE
}

warnNonFinite <- function(x) {
    sums <- .Call("colsums_big", x@address, PACKAGE = "Kestrova")
    where <- which(!is.finite(sums))
    if (!length(where)) {
        warning("some coefficients are not finite: X'X is singular or too ill-conditioned ",
                "for this method; try method = \"ldlt\"", call. = FALSE)
        return(invisible())
    }
    labels <- colnames(x)
    name <- function(j) if (is.null(labels)) as.character(j) else labels[j]
    kinds <- vapply(where, function(j) {
        v <- x[, j]
        paste(c(if (any(is.na(v) & !is.nan(v))) "NA", if (any(is.nan(v))) "NaN",
                if (any(is.infinite(v))) "Inf"), collapse = "/")
    }, "")
    warning("some coefficients are not finite: 'x' holds ",
            paste(sprintf("%s in column %s", kinds, vapply(where, name, "")), collapse = ", "),
            call. = FALSE)
}

#' @useDynLib Kestrova
#' @importFrom Rcpp evalCpp
#' @importFrom bigmemory is.big.matrix typeof
#' @importFrom stats confint deviance logLik nobs predict sigma vcov
NULL
