# How many threads a pass runs on: the one setting every pass over a
# big.matrix reads.

#' Threads used by Kestrova
#'
#' Every pass of Kestrova over a big.matrix runs on the number of threads
#' this function gives. Its default is \code{getOption("Kestrova.threads")};
#' when that is unset, the cores this process may use, at most 8, and no more
#' than \code{OMP_THREAD_LIMIT} allows. Results are the same to the bit for
#' any number of threads: rows are split into tiles by the matrix's shape
#' alone and partial results are added in a fixed order.
#'
#' These functions take a \code{threads} argument, which overrides the
#' default for one call: \code{\link{bigLm}}, \code{\link{bigGlm}} and
#' \code{\link{bigLmPart}} (formula and matrix interfaces),
#' \code{\link[=update.kestrovaLm]{update}} of a fit with new rows,
#' \code{\link[=predict.kestrovaLm]{predict}} of \code{bigLm} and
#' \code{bigGlm} fits, \code{vcovHC} and \code{vcovCL} of both, and
#' \code{\link{importBigMatrix}} (the threads of the CSV reader).
#'
#' The column summaries and products (\code{colSums}, \code{colMeans},
#' \code{colMins}, \code{colMaxs}, \code{colRanges}, \code{colVars},
#' \code{colSds}, \code{colAnyNAs}, \code{colCounts}, \code{summary} of a
#' big.matrix, \code{crossprod} and \code{\%*\%}) are methods of generics
#' whose arguments are base R's or matrixStats', which have no
#' \code{threads}: they take none, and run on the default. Set
#' \code{options(Kestrova.threads = n)} to choose it for them.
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

# The cores of the machine, asked once a session: detectCores() runs a shell
# command on Linux, which cost every fit more than its passes did.
coreCount <- local({
    cores <- NULL
    function() {
        if (is.null(cores))
            cores <<- tryCatch(parallel::detectCores(logical = TRUE), error = function(e) NA_integer_)
        cores
    }
})

defaultThreads <- function() {
    cores <- coreCount()
    if (is.na(cores) || cores < 1L) cores <- 1L
    limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
    if (!is.na(limit) && limit >= 1L) cores <- min(cores, limit)
    as.integer(min(cores, 8L))
}
