#' Import a CSV file, a parquet file or a database query into a file-backed big.matrix
#'
#' Writes the rows of \code{source} into a new file-backed
#' \code{big.matrix} and its descriptor, block by block: the data are never
#' all in R at once, so the size of the import is bounded by the disk.
#'
#' @section Sources:
#' \describe{
#'   \item{CSV}{A path, or several paths with the same header read as one
#'     matrix in their order. \code{data.table::fread} reads the first
#'     \code{chunk} rows, for the names, the separator and the columns'
#'     kinds; then the package's own reader, on \code{threads} threads,
#'     counts the lines (so that the matrix is made at its final size) and
#'     parses blocks of a few megabytes straight into the matrix's file,
#'     with one block per thread in memory. Numbers are rounded correctly,
#'     as \code{strtod} does: \code{fread} and \code{read.csv} are at
#'     times one unit in the last place away from that. An empty field,
#'     like \code{NA}, is a missing value; fields may be quoted with
#'     double quotes. A quoted field with a line break in it is not supported.}
#'   \item{parquet}{Paths ending in \code{.parquet}, read with
#'     \code{nanoparquet} (a suggested package) one row group at a time,
#'     each written straight into the matrix's file: R holds one row group,
#'     and those read are collected every 256 MB. (A nanoparquet without
#'     its row-group reader is read a column of a file at a time.)}
#'   \item{database}{A DBI connection with \code{query}, your SQL, and
#'     \code{params} for its placeholders, bound by \code{DBI::dbBind}:
#'     values are never pasted into the SQL. Rows are fetched \code{chunk} at
#'     a time and kept in temporary files beside the output until the number
#'     of rows is known.}
#' }
#'
#' @section Column types:
#' A big.matrix has one type. Each column's kind is taken from the first
#' chunk (CSV, database) or from the file's schema (parquet), or from
#' \code{types}: \code{"double"}, \code{"integer"} or \code{"factor"}.
#' Character, factor and logical-text columns become factors: the matrix
#' holds their integer codes, and their levels are those \code{factor()}
#' gives on the whole column (its sorted distinct values), whatever the
#' chunk a value first appeared in. Logical columns become 0 and 1, and
#' the attribute \code{"logicals"} of the result names them. The
#' matrix is \code{"double"} when any column is, and \code{"integer"}
#' otherwise, unless \code{type} asks for \code{"double"}, \code{"integer"},
#' \code{"short"} or \code{"char"}; a value that does not fit the type asked
#' for is an error. \code{NA} is kept (bigmemory's NA for the integer types).
#'
#' @section The files written:
#' The backing file, the descriptor and, when there are factor columns, a
#' file of levels named after the descriptor with \code{.levels.rds}
#' (written by \code{saveRDS}, a named list of character vectors). None of
#' them may exist already. They are written under temporary names in
#' \code{backingpath} and given their names only once complete, descriptor
#' last: after an error or an interrupt nothing is left under those names.
#' Bad input (a ragged row, text in a numeric column, a value that does not
#' fit) is an error that names the file, the line and the column.
#'
#' @param source the path of a CSV file, paths of CSV files with the same
#'   columns, paths of parquet files, or a DBI connection (with
#'   \code{query}).
#' @param backingfile the backing file to create; a directory in it is
#'   used as \code{backingpath}.
#' @param descriptorfile the descriptor file to create, in \code{backingpath};
#'   by default \code{backingfile} with the extension \code{.desc}.
#' @param backingpath the directory of both files.
#' @param types \code{NULL}, or a named character vector giving the kind of
#'   some columns: \code{"double"}, \code{"integer"} or \code{"factor"}.
#' @param type \code{NULL} (chosen from the columns) or the type of the
#'   matrix: \code{"double"}, \code{"integer"}, \code{"short"} or
#'   \code{"char"}.
#' @param chunk rows read at a time (CSV and database).
#' @param query,params for a DBI connection: the SQL, and a list of the
#'   values of its parameters (or \code{NULL}).
#' @param threads threads that read a CSV file.
#' @param progress whether to show a progress bar on imports that last
#'   more than a couple of seconds.
#' @return The new file-backed big.matrix, attached from its descriptor,
#'   with an attribute \code{"levels"}: the levels of its factor columns, a
#'   named list (empty when there are none), and an attribute
#'   \code{"logicals"}: the names of the columns that were logical.
#' @examples
#' csv <- tempfile(fileext = ".csv")
#' write.csv(data.frame(y = rnorm(20), x = runif(20), g = sample(c("a", "b"), 20, TRUE)),
#'           csv, row.names = FALSE)
#' bm <- importBigMatrix(csv, file.path(tempdir(), "imported.bin"), threads = 1)
#' attr(bm, "levels")
#' bigLm(y ~ x + factor(g), data = bm)   # g holds codes: factor() makes it a factor
#' @export
importBigMatrix <- function(source, backingfile, descriptorfile = NULL,
                            backingpath = dirname(backingfile), types = NULL, type = NULL,
                            chunk = 65536L, query = NULL, params = NULL, threads = 2L,
                            progress = TRUE) {
    if (!is.character(backingfile) || length(backingfile) != 1L || is.na(backingfile) || !nzchar(backingfile))
        stop("importBigMatrix: backingfile must be one file name", call. = FALSE)
    if (!is.character(backingpath) || length(backingpath) != 1L || !dir.exists(backingpath))
        stop(sprintf("importBigMatrix: backingpath must be an existing directory, not %s",
                     encodeString(as.character(backingpath)[1L], quote = "\"")), call. = FALSE)
    if (is.null(descriptorfile))
        descriptorfile <- paste0(sub("\\.[^./]*$", "", basename(backingfile)), ".desc")
    if (!is.character(descriptorfile) || length(descriptorfile) != 1L || is.na(descriptorfile))
        stop("importBigMatrix: descriptorfile must be one file name", call. = FALSE)
    if (dirname(descriptorfile) != "." &&
        normalizePath(dirname(descriptorfile)) != normalizePath(backingpath))
        stop("importBigMatrix: descriptorfile must be in backingpath, beside the backing file", call. = FALSE)
    if (!is.numeric(chunk) || length(chunk) != 1L || is.na(chunk) || chunk < 1)
        stop("importBigMatrix: chunk must be a positive number of rows", call. = FALSE)
    chunk <- as.integer(chunk)
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1)
        stop("importBigMatrix: threads must be a positive number", call. = FALSE)
    if (!is.null(type) && !(is.character(type) && length(type) == 1L &&
                            type %in% c("double", "integer", "short", "char")))
        stop("importBigMatrix: type must be NULL, \"double\", \"integer\", \"short\" or \"char\"", call. = FALSE)
    if (!is.null(types) && (!is.character(types) || is.null(names(types)) ||
                            !all(types %in% c("double", "integer", "factor"))))
        stop("importBigMatrix: types must be a named character vector of \"double\", \"integer\" or \"factor\"",
             call. = FALSE)
    dir <- normalizePath(backingpath)
    final <- c(backing = file.path(dir, basename(backingfile)),
               descriptor = file.path(dir, basename(descriptorfile)))
    final["levels"] <- sub("(\\.desc)?$", ".levels.rds", final[["descriptor"]])
    taken <- final[file.exists(final)]
    if (length(taken))
        stop(sprintf("importBigMatrix: %s already exists: an import makes new files only",
                     taken[[1L]]), call. = FALSE)

    reader <- if (inherits(source, "DBIConnection")) {
        if (!is.character(query) || length(query) != 1L || is.na(query))
            stop("importBigMatrix: a DBI connection needs query, the SQL as one string", call. = FALSE)
        if (!is.null(params) && !is.list(params))
            stop("importBigMatrix: params must be a list of the query's parameter values", call. = FALSE)
        dbiReader(source, query, params, chunk)
    } else {
        if (!is.character(source) || !length(source) || anyNA(source))
            stop("importBigMatrix: source must be paths of CSV or parquet files, or a DBI connection",
                 call. = FALSE)
        if (!is.null(query))
            stop("importBigMatrix: query is for a DBI connection; source is a file", call. = FALSE)
        missingFiles <- source[!file.exists(source)]
        if (length(missingFiles))
            stop(sprintf("importBigMatrix: source %s does not exist", missingFiles[[1L]]), call. = FALSE)
        parquet <- grepl("\\.parquet$", source, ignore.case = TRUE)
        if (any(parquet) && !all(parquet))
            stop("importBigMatrix: source mixes parquet and CSV files", call. = FALSE)
        if (all(parquet)) {
            if (!requireNamespace("nanoparquet", quietly = TRUE))
                stop("importBigMatrix: reading parquet needs the nanoparquet package", call. = FALSE)
            parquetReader(source)
        } else {
            if (!requireNamespace("data.table", quietly = TRUE))
                stop("importBigMatrix: reading CSV needs the data.table package", call. = FALSE)
            csvReader(source, chunk, as.integer(threads))
        }
    }
    # Quiet on the way out: an error in an exit handler would replace the
    # one that is leaving; the success path calls close() itself.
    on.exit(try(reader$close(), silent = TRUE), add = TRUE)

    kinds <- reader$kinds
    if (!is.null(types)) {
        unknown <- setdiff(names(types), reader$names)
        if (length(unknown))
            stop(sprintf("importBigMatrix: types names %s, which is not a column of the source (%s)",
                         unknown[[1L]], paste(reader$names, collapse = ", ")), call. = FALSE)
        kinds[names(types)] <- types
        reader$use(kinds)
    }
    if (is.null(type))
        type <- if (any(kinds == "double")) "double" else "integer"
    p <- length(kinds)

    # Temporary names in the output's directory, so that the final rename is
    # within one file system; removed on the way out unless the import
    # completed.
    stamp <- sprintf(".%s.%d.%s.part", basename(final[["backing"]]), Sys.getpid(),
                     paste(sample(c(letters, 0:9), 8L, TRUE), collapse = ""))
    temp <- c(backing = stamp, descriptor = paste0(stamp, ".desc"), levels = paste0(stamp, ".levels"))
    tempPaths <- file.path(dir, temp)
    names(tempPaths) <- names(temp)
    spills <- character(0)
    done <- FALSE
    placed <- character(0)
    bm <- NULL
    on.exit({
        if (!done) {
            bm <- NULL
            unlink(c(tempPaths, spills, placed))
        }
    }, add = TRUE)

    levelsSeen <- stats::setNames(rep(list(character(0)), sum(kinds == "factor")), reader$names[kinds == "factor"])
    state <- new.env()
    state$levels <- levelsSeen
    convert <- function(x, j, where) {
        name <- reader$names[[j]]
        v <- importColumn(x, kinds[[j]], name, where, type)
        if (kinds[[j]] == "factor") {
            seen <- state$levels[[name]]
            fresh <- unique(v[!is.na(v) & !(v %in% seen)])
            if (length(fresh)) state$levels[[name]] <- seen <- c(seen, fresh)
            v <- match(v, seen)
        }
        fitType(v, type, name, where)
    }

    makeMatrix <- function(n) {
        if (n < 1) stop("importBigMatrix: the source has no rows", call. = FALSE)
        bigmemory::filebacked.big.matrix(n, p, type = type, backingfile = temp[["backing"]],
                                         backingpath = dir, descriptorfile = temp[["descriptor"]],
                                         dimnames = list(NULL, reader$names))
    }

    # Values were checked against the type's range before they are stored.
    oldOptions <- options(bigmemory.typecast.warning = FALSE)
    on.exit(options(oldOptions), add = TRUE)
    bar <- NULL
    if (isTRUE(progress))
        bar <- cli::cli_progress_bar("Importing", total = if (is.na(reader$n)) NA else reader$total,
                                     clear = TRUE, .envir = environment())
    tick <- function(k) if (!is.null(bar)) cli::cli_progress_update(inc = k, id = bar)

    if (reader$by == "native") {
        bm <- makeMatrix(reader$n)
        state$levels <- reader$fill(file.path(dir, temp[["backing"]]), reader$n, type)
        tick(reader$n)
    } else if (reader$by == "piece") {
        # Parquet: each piece (a row group, or a column where nanoparquet
        # cannot read row groups) goes straight into the backing file.
        bm <- makeMatrix(reader$n)
        backing <- file.path(dir, temp[["backing"]])
        size <- c(double = 8L, integer = 4L, short = 2L, char = 1L)[[type]]
        collect <- parquetCollector()
        for (piece in reader$pieces) {
            columns <- piece$read()
            if (any(lengths(columns) != piece$rows))
                stop(sprintf("importBigMatrix: %s changed while it was read", piece$file), call. = FALSE)
            for (j in piece$columns) {
                v <- convert(columns[[as.character(j)]], j,
                             function(i) sprintf("%s, row %.0f", piece$file, piece$first + i))
                writeColumn(backing, v, reader$n, size, j, piece$at)
            }
            bytes <- parquetBytes(piece$rows, length(piece$columns))
            columns <- v <- NULL
            collect(bytes)
            tick(piece$ticks)
        }
    } else if (!is.na(reader$n)) {
        bm <- makeMatrix(reader$n)
        at <- 0
        while (!is.null(piece <- reader$next_chunk())) {
            k <- nrow(piece$data)
            if (at + k > reader$n)
                stop(sprintf("importBigMatrix: %s has more rows than it had when the import began",
                             piece$file), call. = FALSE)
            rows <- at + seq_len(k)
            for (j in seq_len(p)) bm[rows, j] <- convert(piece$data[[j]], j, piece$where)
            at <- at + k
            tick(k)
        }
        if (at != reader$n)
            stop(sprintf(paste("importBigMatrix: %.0f rows were read where the files have %.0f lines of data;",
                               "a quoted field with a line break, or a blank line, is not supported"),
                         at, reader$n), call. = FALSE)
    } else {
        # Rows of unknown number: each column goes to its own temporary file
        # until the last chunk, then into the matrix.
        spills <- file.path(dir, sprintf("%s.col%d", stamp, seq_len(p)))
        cons <- lapply(spills, file, open = "wb")
        closeAll <- function() for (con in cons) try(close(con), silent = TRUE)
        at <- 0
        tryCatch({
            while (!is.null(piece <- reader$next_chunk())) {
                k <- nrow(piece$data)
                for (j in seq_len(p)) {
                    v <- convert(piece$data[[j]], j, piece$where)
                    writeBin(if (type == "double") as.double(v) else as.integer(v), cons[[j]])
                }
                at <- at + k
                tick(k)
            }
        }, finally = closeAll())
        bm <- makeMatrix(at)
        for (j in seq_len(p)) {
            con <- file(spills[[j]], "rb")
            for (start in seq(0, at - 1, by = chunk)) {
                k <- min(chunk, at - start)
                bm[start + seq_len(k), j] <- if (type == "double") readBin(con, "double", k)
                                             else readBin(con, "integer", k)
            }
            close(con)
            unlink(spills[[j]])
        }
    }
    reader$close()

    # Codes were given in order of first appearance; factor() orders the
    # levels by sort(), so the codes are renumbered to that order.
    lv <- list()
    n <- nrow(bm)
    for (name in names(state$levels)) {
        seen <- state$levels[[name]]
        sorted <- sort(seen)
        lv[[name]] <- sorted
        recode <- match(seen, sorted)
        if (identical(recode, seq_along(seen))) next
        j <- match(name, reader$names)
        for (start in seq(0, n - 1, by = chunk)) {
            rows <- start + seq_len(min(chunk, n - start))
            bm[rows, j] <- recode[bm[rows, j]]
        }
    }
    # No flush: the pages are in the system's cache, where every mapping of
    # the file sees them; waiting for the disk would only slow the import.
    if (!is.null(bar)) cli::cli_progress_done(id = bar)

    # The descriptor names its backing file: write it again for the final
    # name before anything is renamed.
    desc <- bigmemory::describe(bm)
    desc@description$filename <- basename(final[["backing"]])
    bm <- NULL
    unlink(tempPaths[["descriptor"]])
    dput(desc, tempPaths[["descriptor"]])
    steps <- c("backing", if (length(lv)) "levels", "descriptor")
    if (length(lv)) saveRDS(lv, tempPaths[["levels"]])
    # The files take their names with interrupts held off: Ctrl-C between a
    # rename and its note in `placed` would leave a final name that the
    # exit handler does not know, a backing file with no descriptor. Held
    # off, an interrupt waits until the import is whole under its names.
    suspendInterrupts({
        for (what in steps) {
            placeFile(tempPaths[[what]], final[[what]])
            placed <- c(placed, final[[what]])
        }
        done <- TRUE
    })
    out <- attachDescriptor(final[["descriptor"]], "descriptorfile")
    attr(out, "levels") <- lv
    attr(out, "logicals") <- intersect(reader$logicals, reader$names[kinds == "integer"])
    out
}

# The logical columns of a source's first rows, which the matrix holds as
# 0 and 1 (a column of NA alone is no evidence of a kind).
logicalColumns <- function(first) {
    names(first)[vapply(first, function(x) is.logical(x) && !all(is.na(x)), NA)]
}

# Gives a finished file its name, refusing to replace a file that appeared
# meanwhile: the rename itself refuses a name that is taken, so no check
# and rename race with another writer.
placeFile <- function(from, to) {
    tryCatch(.Call("kestrova_place_file", from, to, PACKAGE = "Kestrova"), error = function(e)
        stop(sprintf("importBigMatrix: could not name %s: %s", to, conditionMessage(e)), call. = FALSE))
    invisible()
}

# The kind of a column as read: what its values say it is.
columnKind <- function(x, name) {
    if (is.factor(x) || is.character(x)) return("factor")
    if (is.logical(x)) return(if (all(is.na(x))) "double" else "integer")
    if (is.integer(x)) return("integer")
    if (is.double(x)) return("double")
    stop(sprintf("importBigMatrix: column %s is of class %s, which a big.matrix cannot hold",
                 name, class(x)[[1L]]), call. = FALSE)
}

# One column of a chunk as the values to store: numbers for "double" and
# "integer", character for "factor". A value that is not of the column's
# kind is an error that says where it is.
importColumn <- function(x, kind, name, where, type) {
    if (is.factor(x)) x <- as.character(x)
    if (kind == "factor") return(if (is.character(x)) x else as.character(x))
    if (is.logical(x)) return(as.integer(x))
    if (is.character(x)) {
        num <- suppressWarnings(as.numeric(x))
        bad <- which(is.na(num) & !is.na(x) & nzchar(trimws(x)) & x != "NA")
        if (length(bad))
            stop(sprintf(paste("importBigMatrix: %s, column %s: %s is not a number, and the column",
                               "is %s (from its first rows, or types); give types = c(%s = \"factor\")",
                               "to read it as a factor"),
                         where(bad[[1L]]), name, encodeString(x[[bad[[1L]]]], quote = "\""),
                         kind, name), call. = FALSE)
        x <- num
    }
    if (!is.numeric(x))
        stop(sprintf("importBigMatrix: %s, column %s: values of class %s where numbers were expected",
                     where(1L), name, class(x)[[1L]]), call. = FALSE)
    if (kind == "integer" && !is.integer(x)) {
        bad <- which(!is.na(x) & (x != round(x) | abs(x) > .Machine$integer.max))
        if (length(bad))
            stop(sprintf(paste("importBigMatrix: %s, column %s: %s is not an integer, and the column",
                               "is integer (from its first rows, or types); give types = c(%s = \"double\")"),
                         where(bad[[1L]]), name, format(x[[bad[[1L]]]], digits = 15L), name), call. = FALSE)
        x <- as.integer(x)
    }
    if (kind == "double") x <- as.double(x)
    x
}

# Values checked against the range of the matrix's type.
fitType <- function(v, type, name, where) {
    if (type == "double") return(v)
    limit <- switch(type, integer = .Machine$integer.max, short = 32767, char = 127)
    bad <- which(!is.na(v) & (v != round(v) | abs(v) > limit))
    if (length(bad))
        stop(sprintf("importBigMatrix: %s, column %s: %s does not fit a big.matrix of type \"%s\"",
                     where(bad[[1L]]), name, format(v[[bad[[1L]]]], digits = 15L), type), call. = FALSE)
    v
}

# Lines of a text file that hold data: the line breaks counted in blocks,
# a last line without one counted too, trailing empty lines not.
countDataLines <- function(path) {
    size <- file.size(path)
    if (is.na(size) || size == 0) return(0)
    con <- file(path, "rb")
    on.exit(close(con))
    lines <- 0
    block <- 4194304L
    last <- raw(0)
    repeat {
        b <- readBin(con, "raw", block)
        if (!length(b)) break
        # grepRaw's positions cost 4 bytes a line, where b == 10 costs 4 a byte.
        lines <- lines + length(grepRaw(as.raw(10L), b, fixed = TRUE, all = TRUE))
        last <- b[max(1L, length(b) - 4095L):length(b)]
    }
    # Line breaks and carriage returns at the very end end no line of data.
    blank <- rev(cumprod(rev(last == as.raw(10L) | last == as.raw(13L))))
    trailing <- sum(last[blank == 1L] == as.raw(10L))
    lines - trailing + (if (length(last)) 1 else 0)
}

# CSV files are read by the package's own parser, on `threads` threads,
# straight into the matrix's backing file: fread reads only the first rows,
# for the names, the separator and the columns' kinds.
csvReader <- function(files, chunk, threads) {
    first <- tryCatch(suppressWarnings(data.table::fread(files[[1L]], nrows = chunk, header = TRUE, nThread = threads,
                                        showProgress = FALSE, data.table = FALSE, fill = FALSE,
                                        blank.lines.skip = FALSE, integer64 = "double",
                                        na.strings = c("NA", ""))),
                      error = function(e) e)
    if (inherits(first, "error"))
        stop(sprintf("importBigMatrix: %s: %s", files[[1L]], conditionMessage(first)), call. = FALSE)
    header <- readLines(files[[1L]], n = 1L, warn = FALSE)
    names <- names(first)
    sep <- csvSeparator(header, length(names))
    kinds <- stats::setNames(vapply(seq_along(first), function(j) columnKind(first[[j]], names[[j]]), ""), names)
    logicals <- logicalColumns(first)
    state <- new.env()
    state$kinds <- kinds
    use <- function(kinds) state$kinds <- kinds
    for (f in files[-1L]) {
        h <- names(data.table::fread(f, nrows = 0L, sep = sep, header = TRUE))
        if (!identical(h, names))
            stop(sprintf("importBigMatrix: %s has columns %s where %s has %s: the files must have the same columns",
                         f, paste(h, collapse = ", "), files[[1L]], paste(names, collapse = ", ")), call. = FALSE)
    }
    stamp <- lapply(files, function(f) file.info(f)[, c("size", "mtime")])
    scans <- lapply(files, function(f) {
        s <- .Call("kestrova_csv_scan", f, as.integer(threads), csvBlockBytes, PACKAGE = "Kestrova")
        csvProblem(s$problem, f, names, kinds, NULL)
        s
    })
    rows <- vapply(scans, function(s) s$n, 0)
    # Fills the matrix file by file; the levels of the factor columns come
    # back in the order their codes were given.
    fill <- function(backing, nrow, type) {
        kinds <- state$kinds
        factors <- names(kinds)[kinds == "factor"]
        levels <- stats::setNames(rep(list(character(0)), length(factors)), factors)
        size <- c(double = 8L, integer = 4L, short = 2L, char = 1L)[[type]]
        offset <- 0
        for (f in seq_along(files)) {
            got <- csvFillFile(files[[f]], scans[[f]], sep, kinds, backing, nrow, size, offset, levels, threads)
            csvProblem(got$problem, files[[f]], names, kinds, type)
            levels[] <- got$levels
            offset <- offset + rows[[f]]
        }
        levels
    }
    close <- function() {
        now <- lapply(files, function(f) file.info(f)[, c("size", "mtime")])
        changed <- !mapply(identical, stamp, now)
        if (any(changed))
            stop(sprintf("importBigMatrix: %s changed while it was read", files[which(changed)[[1L]]]),
                 call. = FALSE)
    }
    list(by = "native", names = names, kinds = kinds, logicals = logicals, n = sum(rows), total = sum(rows),
         fill = fill, close = close, files = files, use = use)
}

# The separator of a header of `p` names: the one it has p - 1 of.
csvSeparator <- function(header, p) {
    seps <- c(",", "\t", ";", "|", " ")
    counts <- vapply(seps, function(s) lengths(regmatches(header, gregexpr(s, header, fixed = TRUE))), 0)
    sep <- if (p == 1L) "," else seps[which(counts == p - 1L)[1L]]
    if (is.na(sep)) seps[which.max(counts)] else sep
}

# Bytes of a block of lines that one thread reads at a time.
csvBlockBytes <- 4194304

# One file of a CSV import, through the native reader: its own function so
# that the steps of an import can be seen one file at a time.
csvFillFile <- function(file, scan, sep, kinds, backing, nrow, size, offset, levels, threads) {
    codes <- c(double = 1L, integer = 2L, factor = 3L)[kinds]
    .Call("kestrova_csv_read", file, scan, sep, unname(codes), backing, as.double(nrow), as.integer(size),
          as.double(offset), unname(levels), as.integer(threads), PACKAGE = "Kestrova")
}

# Words what the native reader found wrong, with the file, line and column;
# `what` is the function that read, whose remedy is given.
csvProblem <- function(problem, file, names, kinds, type, what = "importBigMatrix") {
    if (problem$what == "none") return(invisible())
    name <- if (problem$column >= 1L) names[[problem$column]] else ""
    kind <- if (problem$column >= 1L) kinds[[problem$column]] else ""
    at <- sprintf("%s, line %.0f, column %s", file, problem$line, name)
    value <- problem$value
    imports <- what == "importBigMatrix"
    message <- switch(problem$what,
        fields = if (problem$fields < 0L)
            sprintf("%s, line %.0f: a quoted field is not closed on its line (a quoted line break is not supported)",
                    file, problem$line)
        else sprintf("%s, line %.0f: %d fields where the header has %d (%s)", file, problem$line,
                     problem$fields, length(names), paste(names, collapse = ", ")),
        not_number = if (imports)
            sprintf(paste("%s: %s is not a number, and the column is %s (from its first rows, or types);",
                          "give types = c(%s = \"factor\") to read it as a factor"),
                    at, encodeString(value, quote = "\""), kind, name)
        else sprintf("%s: %s is not a number, and the column is %s (from its first rows)",
                     at, encodeString(value, quote = "\""), kind),
        not_integer = if (imports)
            sprintf(paste("%s: %s is not an integer, and the column is integer (from its first rows,",
                          "or types); give types = c(%s = \"double\")"), at, value, name)
        else sprintf("%s: %s is not an integer, and the column is integer (from its first rows)", at, value),
        does_not_fit = sprintf("%s: %s does not fit a big.matrix of type \"%s\"", at,
                               if (kind == "factor") "its number of levels" else value, type),
        changed = sprintf("%s changed while it was read", file),
        write = sprintf("the matrix's file: %s", value),
        sprintf("%s: %s", file, value))
    stop(paste0(what, ": ", message), call. = FALSE)
}

parquetReader <- function(files) {
    # The metadata of a file has its schema and its row groups: read once.
    meta <- lapply(files, nanoparquet::read_parquet_metadata)
    leaves <- function(m) {
        s <- m$schema
        s[is.na(s$num_children) | s$num_children == 0, , drop = FALSE]
    }
    s <- leaves(meta[[1L]])
    names <- s$name
    kindOf <- function(t) switch(t, BOOLEAN = "integer", INT32 = "integer", INT64 = "double",
                                 FLOAT = "double", DOUBLE = "double", INT96 = "double", "factor")
    kinds <- stats::setNames(vapply(s$type, kindOf, ""), names)
    rows <- numeric(length(files))
    for (f in seq_along(files)) {
        sf <- leaves(meta[[f]])
        if (!identical(sf$name, names))
            stop(sprintf("importBigMatrix: %s has columns %s where %s has %s: the files must have the same columns",
                         files[[f]], paste(sf$name, collapse = ", "), files[[1L]],
                         paste(names, collapse = ", ")), call. = FALSE)
        rows[[f]] <- meta[[f]]$file_meta_data$num_rows
    }
    readGroup <- parquetGroupReader()
    offsets <- c(0, cumsum(rows))[seq_along(files)]
    pieces <- list()
    for (f in seq_along(files)) {
        file <- files[[f]]
        if (is.function(readGroup)) {
            groups <- meta[[f]]$row_groups$num_rows
            first <- c(0, cumsum(groups))[seq_along(groups)]
            for (g in seq_along(groups)) pieces[[length(pieces) + 1L]] <- list(
                file = file, first = first[[g]], at = offsets[[f]] + first[[g]], rows = groups[[g]],
                columns = seq_along(names), ticks = groups[[g]],
                read = local({
                    g <- g
                    file <- file
                    function() {
                        d <- readGroup(file, g - 1L)
                        stats::setNames(as.list(d), seq_along(d))
                    }
                }))
        } else {
            for (j in seq_along(names)) pieces[[length(pieces) + 1L]] <- list(
                file = file, first = 0, at = offsets[[f]], rows = rows[[f]], columns = j,
                ticks = rows[[f]] / length(names),
                read = local({
                    j <- j
                    file <- file
                    function() stats::setNames(list(nanoparquet::read_parquet(file, col_select = j)[[1L]]), j)
                }))
        }
    }
    list(by = "piece", names = names, kinds = kinds, logicals = names[s$type == "BOOLEAN"],
         n = sum(rows), total = sum(rows),
         files = files, pieces = pieces, close = function() invisible(), use = function(kinds) invisible())
}

# nanoparquet reads one row group of a file at a time with a function it
# does not export; where it has none (NULL here), a piece is a whole column
# of a file, its smallest exported read.
parquetGroupReader <- function() {
    read <- get0("read_parquet_row_group", envir = asNamespace("nanoparquet"), inherits = FALSE)
    if (is.function(read)) function(file, g) read(file, g) else NULL
}

# Rows at + 1, ... of column j of a matrix of nrow rows whose backing file
# is `backing`, from the values v (checked against the type already).
writeColumn <- function(backing, v, nrow, size, j, at) {
    .Call("kestrova_write_column", backing, v, as.double(nrow), as.integer(size), as.double(j), as.double(at),
          PACKAGE = "Kestrova")
    invisible()
}

dbiReader <- function(con, query, params, chunk) {
    if (!requireNamespace("DBI", quietly = TRUE))
        stop("importBigMatrix: reading a database needs the DBI package", call. = FALSE)
    res <- DBI::dbSendQuery(con, query)
    state <- new.env()
    state$open <- TRUE
    close <- function() {
        if (state$open) {
            state$open <- FALSE
            DBI::dbClearResult(res)
        }
    }
    ok <- FALSE
    on.exit(if (!ok) close())
    if (length(params)) DBI::dbBind(res, params)
    first <- DBI::dbFetch(res, n = chunk)
    names <- names(first)
    kinds <- stats::setNames(vapply(seq_along(first), function(j) columnKind(first[[j]], names[[j]]), ""),
                             names)
    state$pending <- first
    state$done <- 0
    next_chunk <- function() {
        d <- state$pending
        state$pending <- NULL
        if (is.null(d)) {
            if (DBI::dbHasCompleted(res)) return(NULL)
            d <- DBI::dbFetch(res, n = chunk)
        }
        if (!nrow(d)) return(NULL)
        base <- state$done
        state$done <- state$done + nrow(d)
        list(data = d, file = "the query",
             where = function(i) sprintf("row %.0f of the query", base + i))
    }
    ok <- TRUE
    list(by = "row", names = names, kinds = kinds, logicals = logicalColumns(first), n = NA_real_, total = NA,
         next_chunk = next_chunk, close = close, use = function(kinds) invisible())
}
