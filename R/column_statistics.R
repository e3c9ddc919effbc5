# Column statistics of a big.matrix that give what base R or matrixStats give
# on x[,], without building x[,]: sums, means, minima and maxima, ranges,
# variances, standard deviations, missing-value flags, counts of a value and
# summary(). The compiled code reads the matrix in place, once, over any rows
# and columns.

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
#' @aliases colMins colMaxs colMins,big.matrix-method colMaxs,big.matrix-method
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

# MatrixGenerics sends a data.frame to no method of its own; matrixStats is
# the package its users expect to answer for one.
setMethod("colMins", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colMins(x, rows = rows, cols = cols, na.rm = na.rm, ..., useNames = useNames)
})

setMethod("colMaxs", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    columnExtremes("colmax_na_big", x, rows, cols, na.rm, useNames, ...length(), -Inf,
                   "no non-missing arguments to max; returning -Inf")
})

setMethod("colMaxs", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colMaxs(x, rows = rows, cols = cols, na.rm = na.rm, ..., useNames = useNames)
})

#' Column ranges, variances, missing values and counts of a big.matrix
#'
#' Methods for a \code{\link[bigmemory]{big.matrix}} of the MatrixGenerics
#' generics \code{\link[MatrixGenerics]{colRanges}}, \code{colVars},
#' \code{colSds}, \code{colAnyNAs} and \code{colCounts}: an ordinary matrix
#' still gets matrixStats' answer, and a big.matrix gets what matrixStats
#' gives on \code{x[rows, cols]}, computed in place. The matrix is never
#' copied into R, so it may be file-backed and larger than memory, and each
#' statistic reads it once.
#'
#' The missing values are those that \code{x[,]} reads as \code{NA} (see
#' \code{\link[=colSums,big.matrix-method]{colSums}}), and \code{NaN}. As in
#' matrixStats, a kept missing value gives \code{NA} for a variance and for a
#' count of another value; a range gives \code{NA} if the column holds an
#' \code{NA}, else \code{NaN} if it holds a \code{NaN}.
#'
#' Variances are sample variances (denominator n - 1), \code{NA} for fewer
#' than two values. They are formed without the cancellation of a sum of
#' squares: each block of rows is reduced, while it is in cache, to its count,
#' mean and sum of squared deviations from that mean, and the blocks are
#' merged pairwise in row order. The blocks are the same on any number of
#' threads, so the result is the same to the bit. It agrees with
#' matrixStats' to rounding, not to the bit.
#'
#' A column of \code{colRanges} left without values (no rows, or missing
#' values only with \code{na.rm = TRUE}) has the range \code{(Inf, -Inf)}, as
#' in matrixStats, and makes the result double.
#'
#' \code{rows} and \code{cols} may pick any rows and columns, in any order and
#' with repeats, as for \code{x[rows, cols]}: a repeated row is counted as
#' often as it is picked. Only the range of rows from the first to the last
#' picked is read, with a count of how often each of them is taken, so no
#' view and no copy is made, and an ordinary (not shared) big.matrix takes
#' subsets too.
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
#' @param center must be \code{NULL}: the means are computed in the same pass.
#' @param value for \code{colCounts}, the value to count, compared with the
#'   values of \code{x[,]} once converted to their type (integer for
#'   \code{"char"}, \code{"short"} and \code{"integer"}, double otherwise), as
#'   matrixStats converts it; \code{NA} (or \code{NaN}) counts the missing
#'   values.
#' @param ... for a big.matrix, nothing: it takes no other arguments.
#' @param useNames \code{TRUE} or \code{NA} (the default) to name the result by
#'   the column names of \code{x}, \code{FALSE} to leave it unnamed.
#' @return \code{colRanges}: a matrix with one row per column picked and two
#'   columns, the minima and the maxima; integer for the integer types (unless
#'   a column is left without values), double otherwise. Its row names are the
#'   column names. \code{colVars}, \code{colSds}: a double vector.
#'   \code{colAnyNAs}: a logical vector. \code{colCounts}: an integer vector
#'   (double if a count exceeds 2147483647).
#' @seealso \code{\link[=colMins,big.matrix-method]{colMins}},
#'   \code{\link[=summary.big.matrix]{summary}} for big.matrix;
#'   \code{\link[MatrixGenerics]{colVars}} for the generics.
#' @examples
#' m <- matrix(c(1L, NA, 3L, 4L, 5L, 6L, 7L, 7L, 9L), 3,
#'             dimnames = list(NULL, c("a", "b", "c")))
#' x <- bigmemory::as.big.matrix(m, type = "integer")
#' colRanges(x, na.rm = TRUE)
#' colVars(x)
#' colSds(x, na.rm = TRUE, cols = c("c", "a"))
#' colAnyNAs(x)
#' colCounts(x, value = 7)
#' colCounts(x, value = NA, rows = 1:2)
#' @name colVars-big.matrix
#' @aliases colRanges colVars colSds colAnyNAs colCounts
#'   colRanges,big.matrix-method colVars,big.matrix-method
#'   colSds,big.matrix-method colAnyNAs,big.matrix-method
#'   colCounts,big.matrix-method colRanges,data.frame-method
#'   colVars,data.frame-method colSds,data.frame-method
#'   colAnyNAs,data.frame-method colCounts,data.frame-method
NULL

#' @importFrom MatrixGenerics colRanges colVars colSds colAnyNAs colCounts
#' @export colRanges colVars colSds colAnyNAs colCounts
#' @exportMethod colRanges colVars colSds colAnyNAs colCounts
setMethod("colRanges", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    window <- statisticWindow(x, rows, cols, na.rm, useNames, ...length())
    ranges <- callOnWindow("colranges_big", x, window, na.rm)
    names <- colnames(x)
    if (!is.null(names) && !isFALSE(useNames) && length(window$columns))
        rownames(ranges) <- names[window$columns]
    ranges
})

setMethod("colVars", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL, ..., useNames = NA) {
    checkNoCenter(center)
    window <- statisticWindow(x, rows, cols, na.rm, useNames, ...length())
    statisticNames(callOnWindow("colvars_big", x, window, na.rm), x, window$columns, useNames)
})

setMethod("colSds", "big.matrix",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL, ..., useNames = NA) {
    checkNoCenter(center)
    window <- statisticWindow(x, rows, cols, na.rm, useNames, ...length())
    statisticNames(sqrt(callOnWindow("colvars_big", x, window, na.rm)), x, window$columns, useNames)
})

setMethod("colAnyNAs", "big.matrix",
          function(x, rows = NULL, cols = NULL, ..., useNames = NA) {
    window <- statisticWindow(x, rows, cols, FALSE, useNames, ...length())
    flags <- .Call("colanynas_big", x@address, window$columns, window$first, window$rows,
                   window$times, kestrovaThreads(), PACKAGE = "Kestrova")
    statisticNames(flags, x, window$columns, useNames)
})

setMethod("colCounts", "big.matrix",
          function(x, rows = NULL, cols = NULL, value = TRUE, na.rm = FALSE, ..., useNames = NA) {
    window <- statisticWindow(x, rows, cols, na.rm, useNames, ...length())
    if (!(is.numeric(value) || is.logical(value)) || length(value) != 1L)
        stop("'value' must be one number, TRUE, FALSE or NA, not ", describe(value), call. = FALSE)
    # As matrixStats converts it, to the type of x[,].
    value <- if (typeof(x) %in% floating_types) as.double(value) else as.double(as.integer(value))
    counts <- .Call("colcounts_big", x@address, window$columns, window$first, window$rows,
                    window$times, value, na.rm, kestrovaThreads(), PACKAGE = "Kestrova")
    statisticNames(counts, x, window$columns, useNames)
})

# MatrixGenerics sends a data.frame to no method of its own, and once it is
# attached in front of matrixStats its generics are the ones found; matrixStats
# is the package its users expect to answer for one.
setMethod("colRanges", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colRanges(x, rows = rows, cols = cols, na.rm = na.rm, ..., useNames = useNames)
})

setMethod("colVars", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL, ..., useNames = NA) {
    matrixStats::colVars(x, rows = rows, cols = cols, na.rm = na.rm, center = center, ...,
                         useNames = useNames)
})

setMethod("colSds", "data.frame",
          function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL, ..., useNames = NA) {
    matrixStats::colSds(x, rows = rows, cols = cols, na.rm = na.rm, center = center, ...,
                        useNames = useNames)
})

setMethod("colAnyNAs", "data.frame", function(x, rows = NULL, cols = NULL, ..., useNames = NA) {
    matrixStats::colAnyNAs(x, rows = rows, cols = cols, ..., useNames = useNames)
})

setMethod("colCounts", "data.frame",
          function(x, rows = NULL, cols = NULL, value = TRUE, na.rm = FALSE, ..., useNames = NA) {
    matrixStats::colCounts(x, rows = rows, cols = cols, value = value, na.rm = na.rm, ...,
                           useNames = useNames)
})

#' Summary of the columns of a big.matrix
#'
#' A table of the minimum, maximum, mean and number of missing values of each
#' column of a \code{\link[bigmemory]{big.matrix}}, as biganalytics users know
#' it, read in place. The minimum, maximum and mean leave the missing values
#' out; a column of missing values only (or a matrix without rows) has
#' \code{NA} for all three, as \code{summary()} of such a vector has.
#'
#' @param object a \code{big.matrix} of type \code{"char"}, \code{"short"},
#'   \code{"integer"}, \code{"float"} or \code{"double"}, or a
#'   \code{sub.big.matrix} view of one.
#' @param ... ignored, as by other \code{summary()} methods.
#' @return A double matrix with one row per column of \code{object}, named by
#'   its column names, and the columns \code{min}, \code{max}, \code{mean} and
#'   \code{NAs}.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(c(1, NA, 3, 4, 5, 6), 3,
#'                                      dimnames = list(NULL, c("a", "b"))))
#' summary(x)
#' @export
summary.big.matrix <- function(object, ...) {
    checkSummaryType(object, "object")
    # One read of the matrix for all four: each group of rows of a column
    # gives its range, sum and count while it is in cache.
    table <- .Call("colsummary_big", object@address, kestrovaThreads(), PACKAGE = "Kestrova")
    dimnames(table) <- list(NULL, c("min", "max", "mean", "NAs"))
    table[is.infinite(table[, "min"]) & table[, "min"] > table[, "max"], c("min", "max")] <- NA
    table[is.nan(table[, "mean"]), "mean"] <- NA
    rownames(table) <- colnames(object)
    table
}

# The columns, the range of rows and how often each row of it is taken, for
# the compiled code; the arguments common to the statistics are checked on
# the way.
statisticWindow <- function(x, rows, cols, na.rm, useNames, extra) {
    checkColumnArguments(x, na.rm, useNames, extra, "those of its method's signature")
    columns <- pickIndex(cols, ncol(x), colnames(x), "cols")
    window <- list(columns = as.integer(columns), first = 1, rows = as.double(nrow(x)), times = NULL)
    if (is.null(rows)) return(window)
    picked <- pickIndex(rows, nrow(x), rownames(x), "rows")
    if (!length(picked)) {
        window$rows <- 0
        return(window)
    }
    first <- min(picked)
    last <- max(picked)
    window$first <- as.double(first)
    window$rows <- as.double(last - first + 1)
    if (length(picked) != last - first + 1 || any(diff(picked) != 1))
        window$times <- tabulate(picked - first + 1L, nbins = last - first + 1L)
    window
}

# Named as matrixStats names them: by the columns picked, but not at all
# when none is.
statisticNames <- function(values, x, columns, useNames) {
    if (!length(columns)) return(values)
    namedColumns(values, x, columns, useNames)
}

callOnWindow <- function(entry, x, window, na.rm) {
    .Call(entry, x@address, window$columns, window$first, window$rows, window$times, na.rm,
          kestrovaThreads(), PACKAGE = "Kestrova")
}

checkNoCenter <- function(center) {
    if (!is.null(center))
        stop("'center' must be NULL for a big.matrix: its means are computed in the same pass",
             call. = FALSE)
}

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
        result <- .Call(entry, piece@address, na.rm, kestrovaThreads(), PACKAGE = "Kestrova")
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
    # All rows: no index of n values to make and check.
    if (is.null(rows)) return(if (nrow(x) > 0) c(1L, nrow(x)))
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
