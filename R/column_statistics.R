# Column ranges, variances, standard deviations, missing-value flags and
# counts of a big.matrix, as matrixStats gives them on x[,], and summary():
# each reads the matrix in place, once, over any rows and columns.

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
#' @aliases colRanges,big.matrix-method colVars,big.matrix-method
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
    ranges <- colRanges(object, na.rm = TRUE, useNames = FALSE)
    means <- colMeans(object, na.rm = TRUE)
    missing <- colCounts(object, value = NA, useNames = FALSE)
    table <- cbind(min = as.double(ranges[, 1L]), max = as.double(ranges[, 2L]),
                   mean = unname(means), NAs = as.double(missing))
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
