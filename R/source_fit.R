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
        # A row group at a time where nanoparquet can (see parquetReader).
        readGroup <- parquetGroupReader()
        return(function(each) {
            collect <- parquetCollector()
            for (f in files) {
                if (is.null(readGroup)) {
                    each(as.data.frame(nanoparquet::read_parquet(f)), f, 0)
                    next
                }
                groups <- nanoparquet::read_parquet_metadata(f)$row_groups$num_rows
                at <- 0
                for (g in seq_along(groups)) {
                    d <- as.data.frame(readGroup(f, g - 1L))
                    p <- length(d)
                    each(d, f, at)
                    d <- NULL
                    collect(parquetBytes(groups[[g]], p))
                    at <- at + groups[[g]]
                }
            }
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
            classes <- csvColumnClasses(first)
            sep <- csvSeparator(readLines(f, n = 1L, warn = FALSE), length(names))
            scan <- .Call("kestrova_csv_scan", f, as.integer(threads), csvBlockBytes, PACKAGE = "Kestrova")
            csvProblem(scan$problem, f, names, NULL, NULL, what)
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
                # fread gives a column the class its values need, at times
                # without a warning: text in a numeric column is an error.
                if (is.character(d) || length(warnings) || nrow(d) != scan$rows[[b]] ||
                    !identical(unname(vapply(d, storageClass, "")), unname(classes))) {
                    # fread says what, not where: the native parse of the
                    # block finds the first bad field's line and column.
                    problem <- .Call("kestrova_csv_check", f, scan, as.double(b), sep, csvKindCodes(classes),
                                     PACKAGE = "Kestrova")
                    csvProblem(problem, f, names, csvKindsOfClasses(classes, names), NULL, what)
                    stop(sprintf("%s: %s, lines %.0f to %.0f: %s", what, f, scan$first_row[[b]] + 2,
                                 scan$first_row[[b]] + 1 + scan$rows[[b]],
                                 c(if (is.character(d)) d, warnings, "a row is ragged or a value is not of its column's kind")[[1L]]),
                         call. = FALSE)
                }
                each(d, f, scan$first_row[[b]])
            }
            close(con)
            on.exit()
        }
    }
}

# The class fread is asked to give a column, as a read column has it.
storageClass <- function(x) {
    if (is.character(x)) "character" else if (is.logical(x)) "logical"
    else if (is.integer(x)) "integer" else if (is.double(x)) "double" else class(x)[[1L]]
}

# The kinds of the native reader for fread's column classes: text of any
# kind is accepted as a factor's, logical is parsed as TRUE/FALSE or a
# number, as an integer column is.
csvKindsOfClasses <- function(classes, names) {
    stats::setNames(ifelse(classes == "character", "factor", ifelse(classes == "double", "double", "integer")),
                    names)
}
csvKindCodes <- function(classes) {
    unname(c(double = 1L, integer = 2L, factor = 3L)[csvKindsOfClasses(classes, seq_along(classes))])
}

# A chunk's values of a factor column, kept as numbers where they are
# numbers: factor() of a column of numbers orders its levels as numbers (2
# before 10), and so must the levels gathered over the chunks, which each
# chunk's fit is given as the column's values. Text and a data.frame's
# factors are ordered as text, as factor() orders them.
levelValues <- function(x) if (is.numeric(x)) x else as.character(x)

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
# returns for one file. `exprs` holds weights, subset and offset as written
# in the call, evaluated in `env`.
sourcePart <- function(formula, data, method, levels, naAction, threads, query, params, chunk, what,
                       exprs = list(), env = parent.frame()) {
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
    state$n <- 0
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
        state$columns <- names(d)
        state$label <- label(where)
        state$formulaVars <- intersect(all.vars(formula), names(d))
        state$vars <- unique(c(state$formulaVars, unlist(lapply(exprs, function(e)
            if (is.language(e)) columnsRead(e, names(d)) else if (is.character(e)) intersect(e, names(d))))))
        state$factors <- setdiff(factorColumnsOf(formula, d), names(levels))
    }
    # The values of the factor columns over all rows, when levels does not
    # give them: factor() of the whole column would have these levels. The
    # rows are counted too, for the caller's vectors of one value a row.
    collect <- function(d, where, at) {
        if (is.null(state$vars)) setUp(d, where)
        state$n <- state$n + nrow(d)
        for (v in state$factors) state$values[[v]] <- unique(c(state$values[[v]], unique(levelValues(d[[v]]))))
    }
    # CSV files whose columns in the model are all numbers are read by the
    # package's own reader straight into the fit (R/source_csv.R): no pass
    # for levels, no fread per block.
    direct <- csvDirectSource(data, query, chunk, threads, what)
    if (!is.null(direct)) setUp(direct$first, direct$files[[1L]])
    useDirect <- !is.null(direct) && csvDirectUsable(direct, formula, state$vars)
    if (useDirect) state$n <- direct$n else each(collect)
    if (is.null(state$vars)) stop(sprintf("%s: 'data' has no rows", what), call. = FALSE)
    for (v in state$factors) levels[[v]] <- sort(state$values[[v]][!is.na(state$values[[v]])])
    # The per-row arguments through the one design reader, over all rows
    # of the source (R/model_design.R).
    rowArgs <- streamRowArguments(streamDesign(state$columns, state$n, exprs, env))
    # Each chunk is a bigLmPart of a data.frame, which leaves out the rows
    # that subset, NA or a weight of zero leave out, as bigLm does on the
    # whole data, and gives a part of no rows for a chunk they all leave.
    # Rows are numbered through all files in order: `at` of a chunk is its
    # place in its own file.
    state$seen <- 0
    fitChunk <- function(d, where, at) {
        at <- state$seen
        state$seen <- at + nrow(d)
        d <- d[state$vars]
        for (v in state$formulaVars) if (is.logical(d[[v]])) d[[v]] <- as.character(d[[v]])
        args <- lapply(rowArgs, function(a) if (!is.null(a$expr)) a$expr else a$value[at + seq_len(nrow(d))])
        cl <- as.call(c(list(bigLmPart.formula, formula = formula, data = d), args,
                        list(method = method, levels = levels, na.action = naAction, threads = threads)))
        part <- withCallingHandlers(eval(cl, env), warning = function(w) {
            if (startsWith(conditionMessage(w), "X'X is singular")) invokeRestart("muffleWarning")
        })
        part$call <- NULL
        part$rows <- matrix(c(at + 1, at + nrow(d)), 1L, dimnames = list(NULL, c("first", "last")))
        state$part <- if (is.null(state$part)) part else mergeParts(state$part, part)
    }
    if (useDirect) {
        state$part <- csvDirectPart(direct, formula, rowArgs, method, levels, naAction, chunk, threads, env, what)
    } else each(fitChunk)
    part <- state$part
    if (is.null(part) || part$statistics$count == 0)
        stop(sprintf(paste("%s: 0 (non-NA) cases: every row has NA in a variable of the model (or in the",
                           "weights or the offset), or is left out by 'subset'"), what), call. = FALSE)
    part$n.dropped <- part$statistics$dropped
    part$call <- NULL
    part
}

# bigLm(formula, data = <source>): the merged part, solved.
sourceLm <- function(formula, data, method, levels, naAction, threads, query, params, chunk, call,
                     exprs = list(), env = parent.frame()) {
    part <- sourcePart(formula, data, method, levels, naAction, threads, query, params, chunk, "bigLm",
                       exprs, env)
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
    refuseSourceArguments(c("residuals", "parallel", "chunks", "hosts", "tol")[
        c(!missing(residuals), !missing(parallel), !missing(chunks), !missing(hosts), !missing(tol))], "bigLm")
    sourceLm(formula, data, match.arg(method), levels, naActionName(if (missing(na.action)) NULL else na.action),
             threads, query, params, chunk, call, sourceExprs(missing(weights), missing(subset), missing(offset)),
             parent.frame())
}

# weights, subset and offset as the caller wrote them, NULL where not given;
# called from the entries' own frames.
sourceExprs <- function(noWeights, noSubset, noOffset) {
    frame <- parent.frame()
    get <- function(name, none) if (!none) do.call(substitute, list(as.name(name)), envir = frame)
    list(weights = get("weights", noWeights), subset = get("subset", noSubset), offset = get("offset", noOffset))
}

sourcePartEntry <- function(formula, data, rows = NULL, weights, method = c("llt", "ldlt", "qr"), subset, offset,
                            na.action, levels = NULL, threads = NULL, query = NULL, params = NULL,
                            chunk = 65536L, ...) {
    checkDots("bigLmPart", ...)
    call <- match.call()
    call[[1L]] <- as.name("bigLmPart")
    refuseSourceArguments(c("rows")[c(!is.null(rows))], "bigLmPart")
    part <- sourcePart(formula, data, match.arg(method), levels,
                       naActionName(if (missing(na.action)) NULL else na.action), threads, query, params,
                       chunk, "bigLmPart", sourceExprs(missing(weights), missing(subset), missing(offset)),
                       parent.frame())
    part$call <- call
    part
}

#' @section Fitting straight from files or a query:
#' \code{data} may also name where the rows are: the path of a CSV or
#' parquet file, several such paths (a character vector or a list) read as
#' one data set in their order, or a DBI connection with \code{query} (the
#' SQL, as one string) and \code{params} (a list of the values of its
#' placeholders, bound by \code{DBI::dbBind}, never pasted into the SQL).
#' The rows are read \code{chunk} at a time (65536 by default; a CSV
#' file goes by blocks of whole lines of about 4 MB, a parquet file by
#' row groups) and each chunk adds
#' to the fit's statistics, as \code{\link{bigLmPart}}s merged in order:
#' memory is one chunk whatever the size of the source, and no big.matrix
#' is made. Text columns are factors, with \code{factor()}'s levels over
#' all rows; a first pass over the source collects them (and those of
#' the columns inside \code{factor()}) unless \code{levels} gives them.
#' Each chunk counts the levels of the rows it keeps; a level that
#' \code{subset} or the rows left out for NA leave without a row is dropped
#' as \code{lm} drops it, by a second fit over the source on the levels that
#' remain (so the source is read again).
#' When every column of the model is a column of numbers (in the first
#' \code{chunk} rows of each file) and none is inside \code{factor()}, CSV
#' files are read by the package's own reader, as \code{importBigMatrix}
#' reads them, on \code{threads} threads: a chunk is then about 64 MB of
#' text (at least \code{chunk} rows), parsed into a matrix in a temporary
#' file that is removed after the fit, with no first pass; the fit costs
#' about what importing the file and fitting the imported matrix cost.
#' Parquet files whose columns in the model are numbers (not text, dates or
#' factors, of the same type in every file) are read likewise: each chunk
#' is whole row groups of a file (at least \code{chunk} rows and about 64
#' MB of the model's columns), whose columns are written into a matrix in
#' a temporary file and fitted, with no data.frame and no first pass.
#' \code{weights}, \code{subset} and \code{offset} are taken as on a
#' big.matrix: expressions of the source's columns (\code{weights = w},
#' \code{subset = year > 2000}), evaluated in each chunk, or vectors of
#' yours with one value per row of the source (all files in order, or the
#' rows the query gives), of which each chunk takes its rows; a subset may
#' be row numbers. A row with \code{NA} in the weights or the offset is left
#' out, as by \code{lm}'s \code{na.omit}.
#' The fit has no residuals; \code{residuals}, \code{parallel},
#' \code{chunks}, \code{hosts} and \code{tol} are errors here: import the
#' source with \code{\link{importBigMatrix}} for them.
#' A CSV file's bad line (ragged, or a value not of its column's kind as
#' the first rows showed it) is an error naming the file, the line and the
#' column.
#' \code{bigLmPart(formula, data = <one file>, levels = ...)} gives the part
#' of one file, so that parallel workers can take one file each and the
#' parts merge with \code{c()}.
#'
#' \code{\link{bigGlm}} needs a pass over the rows at every iteration, so
#' it does not stream: it imports the source once into a temporary
#' big.matrix, fits it and removes it (see its section on files and
#' queries).
#' @rdname bigLm
#' @name bigLm
NULL
