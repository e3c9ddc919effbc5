#' Fit a linear model on a big.matrix
#'
#' Fits \code{y = x b + e} by least squares through the normal equations,
#' reading the \code{big.matrix} \code{x} in place: it is never copied, so its
#' size is bounded by the disk, not by R's memory.
#'
#' @param x a \code{\link[bigmemory]{big.matrix}} of type \code{"double"}, the
#'   model matrix. Include a column of ones for an intercept.
#' @param y a numeric vector with one value per row of \code{x}.
#' @param method \code{"llt"} (Cholesky, fastest, assumes full column rank) or
#'   \code{"ldlt"} (pivoted LDL', reports the rank).
#' @param blocks number of row blocks over which the cross product X'X and the fitted
#'   values are accumulated; 1 means one pass.
#' @return An object of class \code{"bigLm"}: a list with elements
#'   \code{coefficients}, \code{se}, \code{rank}, \code{df.residual},
#'   \code{residuals}, \code{s}, \code{fitted.values} and \code{call}.
#' @examples
#' x <- bigmemory::as.big.matrix(cbind(1, matrix(rnorm(200), 100)))
#' y <- rnorm(100)
#' fit <- bigLm(x, y)
#' fit
#' @export
bigLm <- function(x, y, method = c("llt", "ldlt"), blocks = 1L) {
    call <- match.call()
    checkBigMatrix(x, "x")
    method <- match.arg(method)
    if (!is.numeric(y) && !is.logical(y))
        stop("'y' must be a numeric vector, not ", class(y)[1L], call. = FALSE)
    if (length(y) != nrow(x))
        stop(sprintf("'y' must have one value per row of 'x' (%.0f), not %.0f",
                     nrow(x), length(y)), call. = FALSE)
    if (!is.numeric(blocks) || length(blocks) != 1L || is.na(blocks) || blocks < 1 ||
        blocks != trunc(blocks))
        stop("'blocks' must be a single whole number of at least 1", call. = FALSE)
    if (blocks > .Machine$integer.max)
        stop("'blocks' must be at most ", .Machine$integer.max, call. = FALSE)
    type <- match(method, c("llt", "ldlt")) - 1L
    fit <- .Call("bigLm_Impl", x@address, y, type, as.integer(blocks), PACKAGE = "Kestrova")
    fit$call <- call
    class(fit) <- "bigLm"
    fit
}

#' @export
print.bigLm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    if (length(x$coefficients)) {
        cat("Coefficients:\n")
        print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
    } else cat("No coefficients\n")
    cat("\n")
    invisible(x)
}

checkBigMatrix <- function(x, arg) {
    if (!is.big.matrix(x))
        stop(sprintf("'%s' must be a big.matrix, not %s", arg, class(x)[1L]), call. = FALSE)
    invisible(x)
}

#' @useDynLib Kestrova
#' @importFrom Rcpp evalCpp
#' @importFrom bigmemory is.big.matrix
NULL
