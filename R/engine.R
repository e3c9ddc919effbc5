# The R side of the tile engine: one pass over a big.matrix accumulates the
# Gram statistics of a design, another multiplies its rows by a vector.
# Everything above (fits, summaries, model selection) works from what these
# return and never reads the matrix again.

#' Threads used by Kestrova
#'
#' Every function of Kestrova that reads a big.matrix takes a \code{threads}
#' argument. Its default is \code{getOption("Kestrova.threads")}; when that
#' is unset, the cores this process may use, at most 8, and no more than
#' \code{OMP_THREAD_LIMIT} allows. Results are the same to the bit for any
#' number of threads: rows are split into tiles by the matrix's shape alone
#' and partial results are added in a fixed order.
#'
#' Kestrova never changes OpenMP's global settings.
#'
#' A pass over a big.matrix that runs longer than two seconds shows a cli
#' progress bar; \code{options(Kestrova.progress = FALSE)} turns it off. It is
#' off by default in non-interactive sessions. A pass can be interrupted
#' (Ctrl-C) at any time: it stops within a fraction of a second and leaves
#' nothing behind.
#'
#' @param threads \code{NULL} for the default, or a whole number of at least 1.
#' @return The number of threads a call would use.
#' @examples
#' kestrovaThreads()
#' kestrovaThreads(2)
#' @importFrom cli cli_progress_bar
#' @export
kestrovaThreads <- function(threads = NULL) {
    if (is.null(threads)) threads <- getOption("Kestrova.threads")
    if (is.null(threads)) return(defaultThreads())
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
        threads != trunc(threads) || threads > 1024)
        stop("'threads' must be a single whole number between 1 and 1024, or NULL for the default",
             call. = FALSE)
    as.integer(threads)
}

defaultThreads <- function() {
    cores <- tryCatch(parallel::detectCores(logical = TRUE), error = function(e) NA_integer_)
    if (is.na(cores) || cores < 1L) cores <- 1L
    limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
    if (!is.na(limit) && limit >= 1L) cores <- min(cores, limit)
    as.integer(min(cores, 8L))
}

# The Gram statistics of a design over the rows of x: a list with "gram"
# (the (q x q) matrix [Z y]'W[Z y], Z the columns `columns` of x after a
# column of ones when `intercept`), "sums" (weighted column sums), "count"
# (rows used), "weight.sum" and "dropped" (rows left out for NA when
# dropIncomplete). `response` is a column number of x or a double vector.
accumulateGram <- function(x, columns, intercept = FALSE, response = NULL, offset = NULL,
                           mask = NULL, weights = NULL, dropIncomplete = FALSE, rows = NULL,
                           threads = NULL) {
    passOverDesign("gram_big", x, columns, intercept, response, offset, mask, weights,
                   dropIncomplete, rows, threads)
}

# The .Call of a pass that accumulates statistics of a design (gram_big,
# qr_big), with its arguments in the types the entry point takes. The
# response is told apart by its type, never by its length: a single integer
# is a column number of x (the formula interface's), a double vector holds
# one value per row (the matrix interface's), even when x has one row.
passOverDesign <- function(entry, x, columns, intercept, response, offset, mask, weights,
                           dropIncomplete, rows, threads) {
    checkBigMatrix(x, "x")
    responseColumn <- 0L
    if (is.integer(response) && length(response) == 1L) {
        responseColumn <- as.integer(response)
        response <- NULL
    } else if (!is.null(response)) {
        response <- as.double(response)
    }
    if (!is.null(offset)) offset <- as.double(offset)
    if (!is.null(weights)) weights <- as.double(weights)
    if (!is.null(mask)) mask <- as.logical(mask)
    if (!is.null(rows)) rows <- as.double(rows)
    .Call(entry, x@address, as.integer(columns), isTRUE(intercept), responseColumn, response,
          offset, mask, weights, isTRUE(dropIncomplete), rows, kestrovaThreads(threads),
          PACKAGE = "Kestrova")
}

# (ones, x[, columns]) %*% b for every row of x, or for rows first..last
# when `rows` is c(first, last), as one double vector.
rowProducts <- function(x, columns, intercept, b, threads = NULL, rows = NULL) {
    checkBigMatrix(x, "x")
    if (!is.null(rows)) rows <- c(rows[1L] - 1, rows[2L])
    .Call("rowprod_big", x@address, as.integer(columns), isTRUE(intercept), as.double(b),
          if (!is.null(rows)) as.double(rows), kestrovaThreads(threads), PACKAGE = "Kestrova")
}

# v' x[, columns], one value per column.
columnProducts <- function(x, columns, v, threads = NULL) {
    checkBigMatrix(x, "x")
    .Call("colprod_big", x@address, as.integer(columns), as.double(v), kestrovaThreads(threads),
          PACKAGE = "Kestrova")
}
