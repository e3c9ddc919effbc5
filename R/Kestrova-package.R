#' Kestrova: linear and generalised linear models and column statistics on big.matrix objects
#'
#' Kestrova fits linear models by least squares and generalised linear
#' models by iteratively reweighted least squares, and computes column
#' statistics and products, on \code{\link[bigmemory]{big.matrix}} objects,
#' in RAM, in shared memory or memory-mapped from files larger than RAM,
#' reading them in place: a matrix is never copied into R, so the disk bounds
#' its size, not R's memory.
#'
#' @section Getting data in:
#' \code{\link{importBigMatrix}} writes a CSV file (or several), parquet
#' files or a database query into a new file-backed big.matrix, a chunk of
#' rows at a time, with text columns as integer codes and their levels.
#'
#' @section Fitting a model:
#' \describe{
#'   \item{\code{\link{bigLm}(x, y)}}{least squares on a big.matrix of
#'     doubles, by Cholesky (\code{method = "llt"}) or pivoted LDL'
#'     (\code{"ldlt"}) of the normal equations.}
#'   \item{\code{\link[=summary.kestrovaLm]{summary}}}{coefficient table with t
#'     tests, residual standard error, R-squared and F statistic, as for
#'     \code{lm}.}
#'   \item{\code{\link[=bigLm-methods]{coef}}, \code{vcov}, \code{confint},
#'     \code{fitted}, \code{residuals}, \code{nobs}, \code{sigma},
#'     \code{df.residual}, \code{deviance}, \code{logLik}}{as for an
#'     \code{lm} fit, so \code{AIC} and \code{BIC} work too.}
#'   \item{\code{\link[=predict.kestrovaLm]{predict}}}{predictions with confidence
#'     or prediction intervals, for a big.matrix or an ordinary matrix.}
#'   \item{\code{\link{bigGlm}(formula, data, family)}}{a generalised linear
#'     model as \code{glm} fits it, one pass over the data per iteration,
#'     with \code{\link[=summary.kestrovaGlm]{summary}}, \code{predict},
#'     \code{residuals} and \code{anova} as for a \code{glm} fit.}
#'   \item{\code{anova}, \code{drop1}, \code{add1}, \code{step},
#'     \code{\link[=update.kestrovaLm]{update}}}{model selection from the
#'     statistics a fit stores, without reading the data again; \code{update}
#'     also adds new rows to them.}
#'   \item{\code{\link{bigLmPart}}, \code{parallel = TRUE}}{a fit's
#'     statistics over some rows, computed anywhere and merged; fits on the
#'     workers of a \code{future} plan.}
#'   \item{\code{vcovHC}, \code{vcovCL}}{robust and clustered standard
#'     errors, as sandwich gives them (\link{bigLm-robust}).}
#' }
#'
#' @section Column summaries and products:
#' Each gives what base R gives on \code{x[,]}, for big.matrices of type
#' \code{"char"}, \code{"short"}, \code{"integer"}, \code{"float"} and
#' \code{"double"} and their \code{sub.big.matrix} views, read in place.
#' \describe{
#'   \item{\code{\link[=colSums,big.matrix-method]{colSums}},
#'     \code{colMeans}}{column sums and means, with \code{na.rm}.}
#'   \item{\code{\link[=colMins,big.matrix-method]{colMins}},
#'     \code{colMaxs}}{column minima and maxima, with \code{rows},
#'     \code{cols}, \code{na.rm} and \code{useNames}. These are methods of
#'     MatrixGenerics' generics, so an ordinary matrix gets matrixStats'
#'     answer whichever of Kestrova, matrixStats and MatrixGenerics was
#'     attached last.}
#'   \item{\code{\link[=colVars,big.matrix-method]{colRanges}},
#'     \code{colVars}, \code{colSds}, \code{colAnyNAs},
#'     \code{colCounts}}{column ranges, variances (one pass, without the
#'     cancellation of a sum of squares), standard deviations, missing-value
#'     flags and counts of a value, as matrixStats gives them on \code{x[,]},
#'     with any \code{rows} and \code{cols}: methods of the same generics.}
#'   \item{\code{\link[=summary.big.matrix]{summary}}}{a table of the
#'     minimum, maximum, mean and number of missing values of each column.}
#'   \item{\code{\link[=crossprod,big.matrix,missing-method]{crossprod}}}{X'X.}
#'   \item{\code{\link[=\%*\%,big.matrix,numeric-method]{\%*\%}}}{products of
#'     a big.matrix and a vector, on either side.}
#' }
#'
#' @section Where to read on:
#' The vignette \code{vignette("larger-than-memory", package = "Kestrova")}
#' walks through a file-backed fit, the summaries, the accuracy of the two
#' methods and the benchmark. The vignette
#' \code{vignette("accuracy", package = "Kestrova")} tables the correct digits
#' of every solver on the NIST StRD linear-regression datasets.
#'
#' C++ code of other packages can use the solvers through
#' \code{LinkingTo: Kestrova} and \code{#include <Kestrova/api.h>}.
#'
#' @section What library(Kestrova) attaches:
#' \code{colMins}, \code{colMaxs}, \code{colVars} and the other column
#' statistics are methods of MatrixGenerics' generics. So that the generic,
#' and not matrixStats' plain function of the same name, is what the search
#' path finds whichever of them is attached later, \code{library(Kestrova)}
#' also attaches matrixStats and MatrixGenerics (as their own
#' \code{library()} would, below Kestrova's functions), without printing
#' MatrixGenerics' long list of the matrixStats functions its generics mask:
#' it prints one line saying that it attached them. The number of threads
#' of every pass is \code{\link{kestrovaThreads}()}.
#'
#' @examples
#' x <- bigmemory::as.big.matrix(cbind("(Intercept)" = 1, a = rnorm(1000), b = runif(1000)))
#' y <- 1 + 2 * x[, "a"] + rnorm(1000)
#' fit <- bigLm(x, y, threads = 2)
#' summary(fit)
#' colMeans(x)
#' crossprod(x)
#' @keywords internal
"_PACKAGE"

# MatrixGenerics is imported, not a dependency that library() attaches with
# its messages: it is attached here, quietly, with matrixStats, which
# MatrixGenerics itself depends on. Attached after Kestrova, they sit above
# it on the search path, where library(MatrixGenerics) would have put them.
.onAttach <- function(libname, pkgname) {
    attached <- character()
    for (p in c("matrixStats", "MatrixGenerics")) {
        if (!paste0("package:", p) %in% search()) {
            attachNamespace(loadNamespace(p))
            attached <- c(attached, p)
        }
    }
    if (length(attached))
        packageStartupMessage(sprintf("Kestrova attached %s for the column statistics' generics (?Kestrova-package)",
                                      paste(attached, collapse = " and ")))
}

#' @useDynLib Kestrova
#' @importFrom Rcpp evalCpp
#' @importFrom bigmemory is.big.matrix typeof
#' @importFrom stats confint deviance logLik nobs predict sigma vcov
#' @importFrom stats add1 drop1 extractAIC formula model.matrix terms update weights
#' @importFrom stats gaussian lm.fit
NULL

#' @importFrom methods setGeneric setMethod signature
#' @importClassesFrom bigmemory big.matrix
NULL

`%||%` <- function(a, b) if (is.null(a)) b else a

# A value as an error message names it: a plain scalar as R prints it,
# anything else by its class and its length or dimensions ("an integer
# vector of length 2", "a matrix of 3 rows and 2 columns").
describe <- function(value) {
    if (is.atomic(value) && length(value) == 1L && is.null(attributes(value))) return(deparse(value))
    if (is.null(value)) return("NULL")
    kind <- class(value)[1L]
    if (is.atomic(value) && is.null(attributes(value))) kind <- paste(kind, "vector")
    size <- if (length(dim(value)) == 2L) sprintf("of %.0f rows and %.0f columns", nrow(value), ncol(value))
            else sprintf("of length %.0f", length(value))
    paste(if (grepl("^[aeiou]", kind)) "an" else "a", kind, size)
}

# Checks of a big.matrix argument, made before any bigmemory accessor
# (nrow(), typeof(), colnames(), x[...]) touches it: bigmemory's accessors
# follow the external pointer without looking, so a big.matrix restored by
# readRDS() or unserialize(), whose pointer is null, would crash R there.

# Stops unless `x` is a big.matrix of this session. Passing the check also
# records its pointer as a BigMatrix's for the compiled code, which reads
# through no pointer it has not seen come from a big.matrix.
checkBigMatrix <- function(x, arg) {
    if (!is.big.matrix(x))
        stop(sprintf("'%s' must be a big.matrix, not %s", arg, describe(x)), call. = FALSE)
    if (!.Call("register_big_matrix", x, PACKAGE = "Kestrova"))
        stop(sprintf(paste("'%s' must be a big.matrix of this R session, but its external pointer",
                           "is not valid: a big.matrix restored by readRDS() or unserialize() has",
                           "lost its memory; attach a file-backed one again from its descriptor"),
                     arg), call. = FALSE)
    invisible(x)
}
