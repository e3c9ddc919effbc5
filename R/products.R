# Products of a big.matrix: X'X and matrix-vector products on either side,
# as base R gives them on x[,], computed by the engine in place.

#' Cross product of a big.matrix
#'
#' \code{crossprod(x)} of a \code{\link[bigmemory]{big.matrix}} is the p x p
#' matrix X'X that \code{crossprod(x[,])} gives: doubles, with the column
#' names of \code{x} as both row and column names. It reads \code{x} in
#' place. A matrix of doubles is read by the product kernel directly; one of
#' another type is converted to double a block of rows at a time, so the extra
#' memory is that of one block and of the result, never of a copy of
#' \code{x}.
#'
#' The missing values are those that \code{x[,]} reads as \code{NA} (see
#' \code{\link[=colSums,big.matrix-method]{colSums}}). The entries are summed
#' in another order than base R sums them, so on values whose products do
#' not add up exactly in double the two agree to rounding. An entry that is
#' \code{NA} or \code{NaN} is formed in base R's order, so it is \code{NA} or
#' \code{NaN} as base R's is on x86-64; like base R's, entries (i, j) and (j,
#' i) may then differ.
#'
#' @param x a \code{big.matrix} of type \code{"char"}, \code{"short"},
#'   \code{"integer"}, \code{"float"} or \code{"double"}, or a
#'   \code{sub.big.matrix} view of one.
#' @param y missing or \code{NULL}: the cross product of \code{x} with itself.
#' @return A double p x p matrix, p the number of columns of \code{x}; without
#'   rows it is zero.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(1:6, 3, dimnames = list(NULL, c("a", "b"))),
#'                               type = "integer")
#' crossprod(x)
#' crossprod(x, NULL)
#' @name crossprod-big.matrix
#' @aliases crossprod
NULL

# Where crossprod() is a primitive (as in newer R) it dispatches on S4 classes
# already and takes no generic of ours.
if (!is.primitive(base::crossprod)) {
    setGeneric("crossprod")
}

#' @rdname crossprod-big.matrix
#' @exportMethod crossprod
setMethod("crossprod", signature(x = "big.matrix", y = "missing"), function(x, y = NULL) {
    bigCrossprod(x)
})

# The usage is written out: the generated one quotes the class NULL in
# backticks, which R CMD check reads but the site's usage parser does not.
#' @rdname crossprod-big.matrix
#' @usage \S4method{crossprod}{big.matrix,NULL}(x, y = NULL)
setMethod("crossprod", signature(x = "big.matrix", y = "NULL"), function(x, y = NULL) {
    bigCrossprod(x)
})

#' Product of a big.matrix and a vector
#'
#' \code{x \%*\% y} of a \code{\link[bigmemory]{big.matrix}} \code{x} and a
#' numeric vector \code{y} with one value per column of \code{x} is the n x 1
#' matrix that \code{x[,] \%*\% y} gives; \code{y \%*\% x} of a vector with
#' one value per row of \code{x} the 1 x p matrix that \code{y \%*\% x[,]}
#' gives. Both are doubles, named as base R names them (the row names of
#' \code{x}, or its column names), and read \code{x} in place, a block of rows
#' at a time unless it holds doubles.
#'
#' The missing values of \code{x} are those that \code{x[,]} reads as
#' \code{NA} (see \code{\link[=colSums,big.matrix-method]{colSums}}). Sums are
#' formed in another order than base R forms them, so on inexact values the
#' two agree to rounding; an entry that is \code{NA} or \code{NaN} is formed
#' in base R's order, so it is \code{NA} or \code{NaN} as base R's is on
#' x86-64.
#'
#' @param x,y a \code{big.matrix} of type \code{"char"}, \code{"short"},
#'   \code{"integer"}, \code{"float"} or \code{"double"} (or a
#'   \code{sub.big.matrix} view of one) and a numeric vector, in either order.
#' @return A double matrix: n x 1 for \code{x \%*\% y}, 1 x p for
#'   \code{y \%*\% x}.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(1:6, 3, dimnames = list(NULL, c("a", "b"))))
#' x %*% c(1, -1)
#' c(1, 0, 2) %*% x
#' @name matmult-big.matrix
NULL

#' @rdname matmult-big.matrix
#' @exportMethod %*%
setMethod("%*%", signature(x = "big.matrix", y = "numeric"), function(x, y) {
    checkSummaryType(x, "x")
    checkVector(y, "y", ncol(x))
    product <- .Call("prod_vec_na_big", x@address, as.double(y), kestrovaThreads(), PACKAGE = "Kestrova")
    rows <- rownames(x)
    if (!is.null(rows)) dimnames(product) <- list(rows, NULL)
    product
})

#' @rdname matmult-big.matrix
setMethod("%*%", signature(x = "numeric", y = "big.matrix"), function(x, y) {
    checkSummaryType(y, "y")
    checkVector(x, "x", nrow(y))
    product <- .Call("prod_vec_na_big_right", as.double(x), y@address, kestrovaThreads(), PACKAGE = "Kestrova")
    columns <- colnames(y)
    if (!is.null(columns)) dimnames(product) <- list(NULL, columns)
    product
})

bigCrossprod <- function(x) {
    checkSummaryType(x, "x")
    S <- .Call("crossprod_na_big", x@address, kestrovaThreads(), PACKAGE = "Kestrova")
    columns <- colnames(x)
    if (!is.null(columns)) dimnames(S) <- list(columns, columns)
    S
}
