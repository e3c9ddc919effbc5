# Column summaries and products of a big.matrix that give what base R gives on
# x[,], without building x[,]: the compiled code reads the matrix in place.

#' Column sums and means of a big.matrix
#'
#' \code{colSums} and \code{colMeans} of a \code{\link[bigmemory]{big.matrix}}
#' give what they give on \code{x[,]}, the values, missing values and names
#' included, but read the matrix in place: it is never copied into R, so it
#' may be file-backed and larger than memory.
#'
#' The missing values are those that \code{x[,]} reads as \code{NA}:
#' bigmemory's markers of the integer types (-128 for \code{"char"}, -32768
#' for \code{"short"}, \code{NA_integer_} for \code{"integer"}), the float
#' \code{FLT_MIN} that bigmemory uses as the \code{NA} of \code{"float"}, and
#' \code{NA} and \code{NaN} in any floating type.
#'
#' The results are doubles, as base R's are. Integer columns are summed
#' exactly in 64-bit integers, so their sums never wrap around, and floating
#' columns in long double in row order, as base R sums them. With
#' \code{na.rm = FALSE} a column holding both \code{NA} and \code{NaN} gives
#' the first of them in row order, which is what base R gives on x86-64 (base
#' R leaves the choice to the platform).
#'
#' @param x a \code{big.matrix} of type \code{"char"}, \code{"short"},
#'   \code{"integer"}, \code{"float"} or \code{"double"}, or a
#'   \code{sub.big.matrix} view of one (read in place too).
#' @param na.rm \code{TRUE} to leave the missing values out, \code{FALSE}
#'   (the default) to let them give \code{NA}.
#' @param dims must be 1: a \code{big.matrix} has two dimensions.
#' @param ... of the generics; a \code{big.matrix} takes no other arguments.
#' @return A double vector with one value per column of \code{x}, named by
#'   its column names. A column without rows sums to 0 and has mean
#'   \code{NaN}, as do columns of missing values only with \code{na.rm = TRUE}.
#' @seealso \code{\link[=colMins,big.matrix-method]{colMins}}, \code{\link[=crossprod,big.matrix,missing-method]{crossprod}}
#'   and \code{\link[=\%*\%,big.matrix,numeric-method]{\%*\%}} for big.matrix.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(c(1L, NA, 3L, 4L, 5L, 6L), 3,
#'                                      dimnames = list(NULL, c("a", "b"))),
#'                               type = "integer")
#' colSums(x)
#' colSums(x, na.rm = TRUE)
#' colMeans(x, na.rm = TRUE)
#' @name colSums-big.matrix
NULL

#' @rdname colSums-big.matrix
#' @exportMethod colSums
setGeneric("colSums")

#' @rdname colSums-big.matrix
#' @exportMethod colMeans
setGeneric("colMeans")

#' @rdname colSums-big.matrix
setMethod("colSums", "big.matrix", function(x, na.rm = FALSE, dims = 1L) {
    columnSummary("colsums_na_big", x, na.rm, dims)
})

#' @rdname colSums-big.matrix
setMethod("colMeans", "big.matrix", function(x, na.rm = FALSE, dims = 1L) {
    columnSummary("colmeans_na_big", x, na.rm, dims)
})

#' Column minima and maxima of a big.matrix
#'
#' Methods for a \code{\link[bigmemory]{big.matrix}} of the generics
#' \code{\link[MatrixGenerics]{colMins}} and \code{colMaxs} of
#' MatrixGenerics, the generics that matrixStats, DelayedArray, HDF5Array and
#' sparseMatrixStats share: an ordinary matrix still gets matrixStats' answer,
#' with all of its arguments, and a big.matrix Kestrova's. For a big.matrix
#' they give what \code{apply(x[rows, cols], 2, min)} and
#' \code{apply(x[rows, cols], 2, max)} give, with the same \code{na.rm}, but
#' read the matrix in place: it is never copied into R.
#'
#' The missing values are those that \code{x[,]} reads as \code{NA} (see
#' \code{\link[=colSums,big.matrix-method]{colSums}}). With \code{na.rm = FALSE}
#' a column holding one gives \code{NA}, or \code{NaN} if it holds \code{NaN}
#' but no \code{NA}, as \code{min()} does.
#'
#' A column left without values (no rows, or missing values only with
#' \code{na.rm = TRUE}) gives \code{Inf} for its minimum and \code{-Inf} for
#' its maximum, as \code{min()} and \code{max()} of nothing do, with one
#' warning for all such columns.
#'
#' \code{cols} may pick any columns, in any order: each run of consecutive
#' columns is read through a \code{sub.big.matrix} view, in place.
#' \code{rows} may pick the rows of one contiguous range, in any order and
#' with repeats (which change no minimum or maximum); other row subsets are
#' not supported yet and give an error. A subset needs a shared or
#' file-backed big.matrix, since bigmemory makes no view of a non-shared one.
#'
#' A \code{data.frame} is handed to matrixStats as it is, so it gets
#' whatever matrixStats gives it.
#'
#' @param x a \code{big.matrix} of type \code{"char"}, \code{"short"},
#'   \code{"integer"}, \code{"float"} or \code{"double"}, or a
#'   \code{sub.big.matrix} view of one.
#' @param rows,cols \code{NULL} (the default) for all rows or columns, or the
#'   rows or columns to summarise, as indices, logicals or names, as for
#'   \code{x[rows, cols]}.
#' @param na.rm \code{TRUE} to leave the missing values out.
#' @param ... for a big.matrix, nothing: it takes no other arguments.
#' @param useNames \code{TRUE} or \code{NA} (the default) to name the result by
#'   the column names of \code{x}, \code{FALSE} to leave it unnamed. (For an
#'   ordinary matrix, matrixStats decides what \code{NA} means.)
#' @return A vector with one value per column picked, named by their column
#'   names: integer for the types \code{"char"}, \code{"short"} and
#'   \code{"integer"}, double for \code{"float"} and \code{"double"}, as
#'   \code{apply(x[,], 2, min)} gives them; double for every type when a
#'   column is left without values, as then \code{apply()} gives too.
#' @seealso \code{\link[MatrixGenerics]{colMins}} for the generic and its other
#'   methods.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(c(1L, NA, 3L, 4L, 5L, 6L), 3,
#'                                      dimnames = list(NULL, c("a", "b"))),
#'                               type = "integer")
#' colMins(x)
#' colMins(x, na.rm = TRUE)
#' colMaxs(x, na.rm = TRUE)
#' colMaxs(x, rows = 2:3, cols = "b")
#'
#' # An ordinary matrix is matrixStats' business, with all its arguments.
#' m <- matrix(c(4, 2, 7, 1, 8, 3), 3, dimnames = list(NULL, c("a", "b")))
#' colMins(m, rows = 1:2, useNames = TRUE)
#' @name colMins-big.matrix
#' @aliases colMins,big.matrix-method colMaxs,big.matrix-method
#'   colMins,data.frame-method colMaxs,data.frame-method
NULL

#' @importFrom MatrixGenerics colMins colMaxs
#' @export colMins colMaxs
#' @exportMethod colMins colMaxs
setMethod("colMins", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    columnExtremes("colmin_na_big", x, rows, cols, na.rm, useNames, ...length(), Inf,
                   "no non-missing arguments to min; returning Inf")
})

setMethod("colMaxs", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    columnExtremes("colmax_na_big", x, rows, cols, na.rm, useNames, ...length(), -Inf,
                   "no non-missing arguments to max; returning -Inf")
})

# MatrixGenerics sends a data.frame to no method of its own; matrixStats is
# the package its users expect to answer for one.
setMethod("colMins", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colMins(x, rows = rows, cols = cols, na.rm = na.rm, ..., useNames = useNames)
})

setMethod("colMaxs", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colMaxs(x, rows = rows, cols = cols, na.rm = na.rm, ..., useNames = useNames)
})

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

#' @rdname crossprod-big.matrix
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

columnSummary <- function(entry, x, na.rm, dims) {
    checkSummaryType(x, "x")
    checkFlag(na.rm, "na.rm")
    if (!is.numeric(dims) || length(dims) != 1L || is.na(dims) || dims != 1)
        stop("'dims' must be 1 for a big.matrix, not ", describe(dims), call. = FALSE)
    withColumnNames(.Call(entry, x@address, na.rm, kestrovaThreads(), PACKAGE = "Kestrova"), x)
}

# The arguments every column statistic of a big.matrix takes: its type,
# na.rm, useNames, and no more arguments than `signature` names.
checkColumnArguments <- function(x, na.rm, useNames, extra, signature) {
    checkSummaryType(x, "x")
    checkFlag(na.rm, "na.rm")
    if (!is.logical(useNames) || length(useNames) != 1L)
        stop("'useNames' must be TRUE, FALSE or NA, not ", describe(useNames), call. = FALSE)
    if (extra > 0L)
        stop("a big.matrix takes no arguments beyond ", signature, call. = FALSE)
}

columnExtremes <- function(entry, x, rows, cols, na.rm, useNames, extra, emptyValue, emptyWarning) {
    checkColumnArguments(x, na.rm, useNames, extra, "rows, cols, na.rm and useNames")
    columns <- NULL
    if (is.null(rows) && is.null(cols)) {
        pieces <- list(x)
    } else {
        rowRange <- contiguousRows(rows, x)
        columns <- pickIndex(cols, ncol(x), colnames(x), "cols")
        if (is.null(rowRange)) {
            # No rows: every column is left without values.
            values <- rep(emptyValue, length(columns))
            if (length(columns) > 0L) warning(emptyWarning, call. = FALSE)
            return(namedColumns(values, x, columns, useNames))
        }
        pieces <- views(x, rowRange, columns)
    }
    empty <- 0
    values <- NULL
    for (piece in pieces) {
        checkBigMatrix(piece, "x")
        result <- .Call(entry, piece@address, na.rm, PACKAGE = "Kestrova")
        empty <- empty + result$empty
        values <- c(values, result$values)
    }
    if (empty > 0) warning(emptyWarning, call. = FALSE)
    if (is.null(values)) values <- if (typeof(x) %in% floating_types) double() else integer()
    namedColumns(values, x, columns, useNames)
}

namedColumns <- function(values, x, columns, useNames) {
    names <- colnames(x)
    if (!is.null(names) && !isFALSE(useNames))
        names(values) <- if (is.null(columns)) names else names[columns]
    values
}

# The positions that x[index] would pick from 1..n (named by `names`),
# refusing what `[` would read as NA.
pickIndex <- function(index, n, names, arg) {
    all <- seq_len(n)
    if (is.null(index)) return(all)
    if (!is.null(names)) names(all) <- names
    if (!(is.numeric(index) || is.logical(index) || is.character(index)) || anyNA(index))
        stop(sprintf("'%s' must be indices, logicals or names of %s, not %s", arg,
                     if (arg == "rows") "rows" else "columns", describe(index)), call. = FALSE)
    picked <- unname(all[index])
    if (anyNA(picked))
        stop(sprintf("'%s' picks %s that 'x' does not have", arg,
                     if (arg == "rows") "rows" else "columns"), call. = FALSE)
    picked
}

# A minimum or maximum depends on which rows are read, not on their order or
# repeats, so any pick of the rows of one range is that range.
contiguousRows <- function(rows, x) {
    picked <- pickIndex(rows, nrow(x), rownames(x), "rows")
    if (!length(picked)) return(NULL)
    range <- range(picked)
    if (length(unique(picked)) != range[2L] - range[1L] + 1L)
        stop("'rows' must pick the rows of one contiguous range of a big.matrix; ",
             "other row subsets are not supported yet", call. = FALSE)
    range
}

# The views of x, one per run of consecutive columns of `columns`, over the
# rows of `rowRange`: bigmemory's views are contiguous blocks, so each run
# is read in place.
views <- function(x, rowRange, columns) {
    if (!length(columns)) return(list())
    if (identical(rowRange, c(1L, nrow(x))) && identical(columns, seq_len(ncol(x)))) return(list(x))
    if (!bigmemory::is.shared(x))
        stop("'rows' and 'cols' need a shared or file-backed big.matrix: ",
             "bigmemory makes no view of a non-shared one", call. = FALSE)
    starts <- c(TRUE, diff(columns) != 1L)
    runs <- split(columns, cumsum(starts))
    lapply(runs, function(run) {
        bigmemory::sub.big.matrix(x, firstRow = rowRange[1L], lastRow = rowRange[2L],
                                  firstCol = run[1L], lastCol = run[length(run)])
    })
}

bigCrossprod <- function(x) {
    checkSummaryType(x, "x")
    S <- .Call("crossprod_na_big", x@address, kestrovaThreads(), PACKAGE = "Kestrova")
    columns <- colnames(x)
    if (!is.null(columns)) dimnames(S) <- list(columns, columns)
    S
}

withColumnNames <- function(values, x) {
    columns <- colnames(x)
    if (!is.null(columns)) names(values) <- columns
    values
}

floating_types <- c("float", "double")

# bigmemory's "raw" type has no arithmetic in base R either.
summaryTypes <- c("char", "short", "integer", "float", "double")

checkSummaryType <- function(x, arg) {
    checkBigMatrix(x, arg)
    type <- typeof(x)
    if (!type %in% summaryTypes)
        stop(sprintf(paste("'%s' must be a big.matrix of type \"char\", \"short\", \"integer\",",
                           "\"float\" or \"double\", not \"%s\""), arg, type), call. = FALSE)
    invisible(x)
}

checkFlag <- function(value, arg) {
    if (!is.logical(value) || length(value) != 1L || is.na(value))
        stop(sprintf("'%s' must be TRUE or FALSE, not %s", arg, describe(value)), call. = FALSE)
}

checkVector <- function(v, arg, length) {
    if (!is.numeric(v) || !is.null(dim(v)))
        stop(sprintf("'%s' must be a numeric vector of length %.0f, not %s", arg, length, describe(v)),
             call. = FALSE)
    if (length(v) != length)
        stop(sprintf("'%s' must be a numeric vector of length %.0f, not %.0f", arg, length, length(v)),
             call. = FALSE)
}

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

#' @importFrom methods setGeneric setMethod signature
#' @importClassesFrom bigmemory big.matrix
NULL
