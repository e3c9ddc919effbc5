# Fits straight from where the data live: CSV files, parquet files and DBI
# queries, read a chunk at a time into data.frames that each give a part
# of the fit (R/parts.R), merged as they come. Nothing of the size of the
# data is kept: memory is one chunk, and no big.matrix is made. Factor
# levels must be the same in every chunk, so a first pass collects the
# values of the columns used as factors, unless `levels` gives them.

# Whether `data` names a source of this file rather than a big.matrix: CSV
# or parquet paths (a descriptor's path ends in .desc), or a DBI connection.
isDataSource <- function(data) {
    if (inherits(data, "DBIConnection")) return(TRUE)
    if (is.list(data) && !is.data.frame(data) && length(data) &&
        all(vapply(data, function(d) is.character(d) && length(d) == 1L, NA)))
        data <- unlist(data)
    is.character(data) && length(data) && !anyNA(data) &&
        all(grepl("\\.(csv|tsv|txt|parquet)$", data, ignore.case = TRUE))
}

# The chunks of a source, as data.frames with the source's column names.
# CSV files are cut into the blocks of whole lines that the native reader's
# scan finds, each read by fread: the cost is linear in the file, where
# fread's skip= would read the file again for every chunk.
sourceChunks <- function(data, query, params, chunk, threads, what) {
    if (inherits(data, "DBIConnection")) {
        if (!is.character(query) || length(query) != 1L || is.na(query))
            stop(sprintf("%s: a DBI connection as 'data' needs 'query', the SQL as one string", what), call. = FALSE)
        if (!is.null(params) && !is.list(params))
            stop(sprintf("%s: 'params' must be a list of the query's parameter values", what), call. = FALSE)
        return(function(each) {
            res <- DBI::dbSendQuery(data, query)
            on.exit(DBI::dbClearResult(res))
            if (length(params)) DBI::dbBind(res, params)
            at <- 0
            repeat {
                d <- DBI::dbFetch(res, n = chunk)
                if (!nrow(d)) break
                each(d, "the query", at)
                at <- at + nrow(d)
                if (DBI::dbHasCompleted(res)) break
            }
        })
    }
    if (!is.null(query))
        stop(sprintf("%s: 'query' is for a DBI connection; 'data' is files", what), call. = FALSE)
    files <- unlist(data)
    absent <- files[!file.exists(files)]
    if (length(absent)) stop(sprintf("%s: 'data' names %s, which does not exist", what, absent[[1L]]), call. = FALSE)
    parquet <- grepl("\\.parquet$", files, ignore.case = TRUE)
    if (any(parquet) && !all(parquet))
        stop(sprintf("%s: 'data' mixes parquet and CSV files", what), call. = FALSE)
    if (all(parquet)) {
        if (!requireNamespace("nanoparquet", quietly = TRUE))
            stop(sprintf("%s: reading parquet needs the nanoparquet package", what), call. = FALSE)
        # nanoparquet reads no piece smaller than a column of a file.
        return(function(each) {
            for (f in files) each(as.data.frame(nanoparquet::read_parquet(f)), f, 0)
        })
    }
    function(each) {
        names <- NULL
        for (f in files) {
            first <- suppressWarnings(data.table::fread(f, nrows = chunk, data.table = FALSE, showProgress = FALSE,
                                                        nThread = threads, na.strings = c("NA", ""),
                                                        integer64 = "double"))
            if (is.null(names)) names <- names(first)
            if (!identical(names(first), names))
                stop(sprintf("%s: %s has columns %s where %s has %s: the files must have the same columns",
                             what, f, paste(names(first), collapse = ", "), files[[1L]],
                             paste(names, collapse = ", ")), call. = FALSE)
            classes <- vapply(first, function(x) if (is.character(x) || is.logical(x) && !all(is.na(x)))
                class(x)[[1L]] else if (is.integer(x)) "integer" else "double", "")
            sep <- csvSeparator(readLines(f, n = 1L, warn = FALSE), length(names))
            scan <- .Call("kestrova_csv_scan", f, as.integer(threads), csvBlockBytes, PACKAGE = "Kestrova")
            csvProblem(scan$problem, f, names, NULL, NULL)
            con <- file(f, "rb")
            on.exit(close(con), add = TRUE)
            for (b in seq_along(scan$begin)) {
                seek(con, scan$begin[[b]])
                bytes <- readBin(con, "raw", scan$end[[b]] - scan$begin[[b]])
                warnings <- character(0)
                d <- tryCatch(withCallingHandlers(
                    data.table::fread(text = rawToChar(bytes), header = FALSE, col.names = names, sep = sep,
                                      colClasses = unname(classes), data.table = FALSE, fill = FALSE,
                                      showProgress = FALSE, nThread = threads, blank.lines.skip = FALSE,
                                      na.strings = c("NA", ""), integer64 = "double"),
                    warning = function(w) {
                        warnings <<- c(warnings, conditionMessage(w))
                        invokeRestart("muffleWarning")
                    }), error = function(e) conditionMessage(e))
                if (is.character(d) || length(warnings) || nrow(d) != scan$rows[[b]])
                    stop(sprintf("%s: %s, lines %.0f to %.0f: %s", what, f, scan$first_row[[b]] + 2,
                                 scan$first_row[[b]] + 1 + scan$rows[[b]],
                                 c(if (is.character(d)) d, warnings, "a row is ragged or a value is not of its column's kind")[[1L]]),
                         call. = FALSE)
                each(d, f, scan$first_row[[b]])
            }
            close(con)
            on.exit()
        }
    }
}

# Columns of the formula that must be coded alike in every chunk: those
# that hold text, and those inside factor() or as.factor().
factorColumnsOf <- function(formula, first) {
    inFactor <- character(0)
    walk <- function(e) {
        if (is.call(e)) {
            if (identical(e[[1L]], as.name("factor")) || identical(e[[1L]], as.name("as.factor")))
                inFactor <<- c(inFactor, all.vars(e))
            for (a in as.list(e)[-1L]) walk(a)
        }
    }
    walk(formula)
    vars <- intersect(all.vars(formula), names(first))
    text <- vars[vapply(first[vars], function(x) is.character(x) || is.factor(x) || is.logical(x), NA)]
    unique(c(text, intersect(inFactor, names(first))))
}

# The fit of a source as one part: what bigLm solves, and what bigLmPart
# returns for one file.
sourcePart <- function(formula, data, method, levels, naAction, threads, query, params, chunk, what) {
    if (!is.numeric(chunk) || length(chunk) != 1L || is.na(chunk) || chunk < 1)
        stop(sprintf("%s: 'chunk' must be a positive number of rows", what), call. = FALSE)
    chunk <- as.integer(chunk)
    if (!is.null(levels) && (!is.list(levels) || is.null(names(levels))))
        stop("'levels' must be a named list: the values of each column named", call. = FALSE)
    threads <- kestrovaThreads(threads)
    each <- sourceChunks(data, query, params, chunk, threads, what)
    state <- new.env()
    state$vars <- NULL
    state$values <- list()
    state$part <- NULL
    label <- function(where) if (inherits(data, "DBIConnection")) "the query" else where
    setUp <- function(d, where) {
        # y ~ . : the columns of the source, as terms() gives them for a data.frame.
        if ("." %in% all.vars(formula)) {
            env <- environment(formula)
            formula <<- stats::formula(stats::terms(formula, data = d[0L, , drop = FALSE]))
            environment(formula) <<- env
        }
        unknown <- setdiff(all.vars(formula), names(d))
        unknown <- unknown[!vapply(unknown, exists, NA, envir = environment(formula))]
        if (length(unknown))
            stop(sprintf("%s: the formula names %s, which is not a column of %s (%s)", what, unknown[[1L]],
                         label(where), paste(names(d), collapse = ", ")), call. = FALSE)
        state$vars <- intersect(all.vars(formula), names(d))
        state$factors <- setdiff(factorColumnsOf(formula, d), names(levels))
    }
    # The values of the factor columns over all rows, when levels does not
    # give them: factor() of the whole column would have these levels.
    collect <- function(d, where, at) {
        if (is.null(state$vars)) setUp(d, where)
        for (v in state$factors) state$values[[v]] <- unique(c(state$values[[v]], unique(as.character(d[[v]]))))
    }
    each(collect)
    if (is.null(state$vars)) stop(sprintf("%s: 'data' has no rows", what), call. = FALSE)
    for (v in state$factors) levels[[v]] <- sort(state$values[[v]][!is.na(state$values[[v]])])
    state$dropped <- 0
    fitChunk <- function(d, where, at) {
        d <- d[state$vars]
        for (v in names(d)) if (is.logical(d[[v]])) d[[v]] <- as.character(d[[v]])
        if (!any(stats::complete.cases(d))) {
            state$dropped <- state$dropped + nrow(d)
            return(invisible())
        }
        fit <- withCallingHandlers(
            partialFit(bigLm.formula(formula, data = d, method = method, residuals = FALSE, levels = levels,
                                     na.action = naAction, threads = threads)),
            warning = function(w) {
                if (startsWith(conditionMessage(w), "X'X is singular")) invokeRestart("muffleWarning")
            })
        part <- newPart(fit, c(at + 1, at + nrow(d)))
        state$part <- if (is.null(state$part)) part else mergeParts(state$part, part)
    }
    each(fitChunk)
    part <- state$part
    if (is.null(part)) stop("0 (non-NA) cases", call. = FALSE)
    part$statistics$dropped <- part$statistics$dropped + state$dropped
    part$n.dropped <- part$statistics$dropped
    part$call <- NULL
    part
}

# bigLm(formula, data = <source>): the merged part, solved.
sourceLm <- function(formula, data, method, levels, naAction, threads, query, params, chunk, call) {
    part <- sourcePart(formula, data, method, levels, naAction, threads, query, params, chunk, "bigLm")
    part$call <- call
    fit <- bigLm.bigLmPart(part)
    fit$call <- call
    fit
}

# The one dispatch bigLm.formula and bigLmPart.formula make: their call as
# it was written (sys.call(), since match.call() would have matched chunk=
# to their chunks=), evaluated again with the arguments of a source's fit.
sourceFitCall <- function(call, env, entry) {
    call[[1L]] <- entry
    eval(call, env)
}

# Arguments that a fit of a big.matrix takes and a fit from a source does
# not yet: an error, never ignored.
refuseSourceArguments <- function(given, what) {
    if (length(given))
        stop(sprintf("%s: '%s' is not taken by a fit straight from files or a query; import them with importBigMatrix() first",
                     what, given[[1L]]), call. = FALSE)
}

sourceLmEntry <- function(x, data, method = c("llt", "ldlt", "qr"), threads = NULL, levels = NULL, na.action,
                          query = NULL, params = NULL, chunk = 65536L, formula = x, subset, weights, offset,
                          residuals, parallel, chunks, hosts, tol, ...) {
    checkDots("bigLm", ...)
    call <- match.call()
    call[[1L]] <- as.name("bigLm")
    names(call)[names(call) == "x"] <- "formula"
    refuseSourceArguments(c("subset", "weights", "offset", "residuals", "parallel", "chunks", "hosts", "tol")[
        c(!missing(subset), !missing(weights), !missing(offset), !missing(residuals), !missing(parallel),
          !missing(chunks), !missing(hosts), !missing(tol))], "bigLm")
    sourceLm(formula, data, match.arg(method), levels, naActionName(if (missing(na.action)) NULL else na.action),
             threads, query, params, chunk, call)
}

sourcePartEntry <- function(formula, data, rows = NULL, weights, method = c("llt", "ldlt", "qr"), subset, offset,
                            na.action, levels = NULL, threads = NULL, query = NULL, params = NULL,
                            chunk = 65536L, ...) {
    checkDots("bigLmPart", ...)
    call <- match.call()
    call[[1L]] <- as.name("bigLmPart")
    refuseSourceArguments(c("rows", "weights", "subset", "offset")[
        c(!is.null(rows), !missing(weights), !missing(subset), !missing(offset))], "bigLmPart")
    part <- sourcePart(formula, data, match.arg(method), levels,
                       naActionName(if (missing(na.action)) NULL else na.action), threads, query, params,
                       chunk, "bigLmPart")
    part$call <- call
    part
}

# bigGlm reads its data once per iteration: from files or a query that
# would be a parse of every row each time, so it takes a big.matrix that
# the source was imported into, once.
refuseGlmSource <- function() {
    stop(paste("bigGlm: 'data' names files or a query, which bigGlm does not read again at every iteration:",
               "import them once with importBigMatrix() and give bigGlm that matrix",
               "(its text columns hold codes: write factor(g) for a column g)"), call. = FALSE)
}

#' @section Fitting straight from files or a query:
#' \code{data} may also name where the rows are: the path of a CSV or
#' parquet file, several such paths (a character vector or a list) read as
#' one data set in their order, or a DBI connection with \code{query} (the
#' SQL, as one string) and \code{params} (a list of the values of its
#' placeholders, bound by \code{DBI::dbBind}, never pasted into the SQL).
#' The rows are read \code{chunk} at a time (65536 by default; a CSV
#' file goes by blocks of whole lines of about 4 MB) and each chunk adds
#' to the fit's statistics, as \code{\link{bigLmPart}}s merged in order:
#' memory is one chunk whatever the size of the source, and no big.matrix
#' is made. Text columns are factors, with \code{factor()}'s levels over
#' all rows; a first pass over the source collects them (and those of
#' the columns inside \code{factor()}) unless \code{levels} gives them.
#' The fit has no residuals; \code{subset}, \code{weights},
#' \code{offset}, \code{residuals} and \code{parallel} are errors here:
#' import the source with \code{\link{importBigMatrix}} for them.
#' \code{bigLmPart(formula, data = <one file>, levels = ...)} gives the part
#' of one file, so that parallel workers can take one file each and the
#' parts merge with \code{c()}.
#'
#' \code{\link{bigGlm}} does not read a source: it needs a pass over the
#' rows at every iteration, so it takes the big.matrix that
#' \code{importBigMatrix} made of the source once; given files or a
#' query, it says so.
#' @rdname bigLm
#' @name bigLm
NULL

#' @section Files and queries:
#' \code{bigGlm} imports first: it needs a pass over the rows at every
#' iteration, and reading CSV, parquet or a query again each time would
#' parse every row each time. Give it the big.matrix that
#' \code{\link{importBigMatrix}} made of the source once (text columns hold
#' codes there: write \code{factor(g)}). Given paths of files or a DBI
#' connection as \code{data}, it stops and says so. \code{\link{bigLm}}
#' fits straight from them, in one pass.
#' @rdname bigGlm
#' @name bigGlm
NULL
