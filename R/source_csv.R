# bigLm(formula, data = <CSV files>) through the package's own CSV reader:
# when the formula's columns are all numbers, each chunk of the file (some
# of the blocks of whole lines that the reader's scan finds) is parsed on
# every thread into a small file-backed big.matrix of our own, and each
# chunk's part is the fit of those rows, as on any big.matrix. No fread per
# block, no data.frame: the cost is the import's plus the fit's, with one
# chunk in memory. Text columns the formula uses, and columns inside
# factor(), need levels over all rows and data.frames: the road of
# sourceChunks() serves them.

# Bytes of text in a chunk of the direct read (at least `chunk` rows):
# large, so that the fixed cost of a part is small beside its parse, and
# one block per thread at least. The option is there for tests, which need
# several chunks of a small file.
csvChunkBytes <- function() getOption("kestrova.csv.chunk.bytes", 67108864)

# The classes fread gave the columns of a file's first rows, as the fit
# asks fread to read them: a column of NA only is double.
csvColumnClasses <- function(first) {
    vapply(first, function(x) if (is.character(x) || is.logical(x) && !all(is.na(x)))
        class(x)[[1L]] else if (is.integer(x)) "integer" else "double", "")
}

# What the direct read needs of CSV files: names, the classes of each
# file's first rows, separators and scans (of blocks a sixteenth of a
# chunk, work for several threads). NULL when `data` is not CSV files.
csvDirectSource <- function(data, query, chunk, threads, what) {
    if (inherits(data, "DBIConnection") || !is.null(query)) return(NULL)
    files <- unlist(data)
    parquet <- grepl("\\.parquet$", files, ignore.case = TRUE)
    # Parquet files of numbers are read straight into the fit too (R/source_parquet.R).
    if (all(parquet) && all(file.exists(files)) && requireNamespace("nanoparquet", quietly = TRUE))
        return(parquetDirectSource(files, what))
    if (any(parquet)) return(NULL)
    # Blocks and chunks depend on the file alone, never on the threads, so
    # that the parts, and the bits of their merge, are the same for any count.
    blockBytes <- max(1024, min(csvBlockBytes, floor(csvChunkBytes() / 16)))
    out <- list(files = files, names = NULL, classes = list(), seps = character(0), scans = list())
    for (i in seq_along(files)) {
        f <- files[[i]]
        first <- suppressWarnings(data.table::fread(f, nrows = chunk, data.table = FALSE, showProgress = FALSE,
                                                    nThread = threads, na.strings = c("NA", ""),
                                                    integer64 = "double"))
        if (is.null(out$names)) {
            out$names <- names(first)
            out$first <- first
        }
        if (!identical(names(first), out$names))
            stop(sprintf("%s: %s has columns %s where %s has %s: the files must have the same columns",
                         what, f, paste(names(first), collapse = ", "), files[[1L]],
                         paste(out$names, collapse = ", ")), call. = FALSE)
        out$classes[[i]] <- csvColumnClasses(first)
        out$seps[[i]] <- csvSeparator(readLines(f, n = 1L, warn = FALSE), length(out$names))
        scan <- .Call("kestrova_csv_scan", f, as.integer(threads), blockBytes, PACKAGE = "Kestrova")
        csvProblem(scan$problem, f, out$names, NULL, NULL, what)
        out$scans[[i]] <- scan
    }
    out$n <- sum(vapply(out$scans, function(s) s$n, 0))
    out
}

# Whether the direct read can fit the model: rows there are, every variable
# of the formula and of the row arguments is a column of numbers in every
# file's first rows, and none is inside factor(), whose levels would be
# those of each chunk.
csvDirectUsable <- function(direct, formula, vars) {
    if (identical(direct$kind, "parquet")) return(parquetDirectUsable(direct, formula, vars))
    direct$n > 0 && !length(factorColumnsOf(formula, direct$first)) &&
        all(all.vars(formula) %in% direct$names) &&
        all(vapply(direct$classes, function(cl) all(cl[vars] %in% c("integer", "double")), NA))
}

# Consecutive blocks of a scan as chunks: each at least `chunk` rows and
# csvChunkBytes() of text, but for the last.
csvChunkGroups <- function(scan, chunk) {
    groups <- list()
    current <- integer(0)
    rows <- 0
    bytes <- 0
    for (b in seq_along(scan$begin)) {
        current <- c(current, b)
        rows <- rows + scan$rows[[b]]
        bytes <- bytes + scan$end[[b]] - scan$begin[[b]]
        if (rows >= chunk && bytes >= csvChunkBytes()) {
            groups[[length(groups) + 1L]] <- current
            current <- integer(0)
            rows <- 0
            bytes <- 0
        }
    }
    if (length(current)) groups[[length(groups) + 1L]] <- current
    groups
}

# The merged part of all rows of the files, a chunk at a time. `rowArgs`
# are streamRowArguments()'s: expressions of the columns, evaluated on each
# chunk's matrix, or the caller's vectors, of which a chunk takes its rows.
csvDirectPart <- function(direct, formula, rowArgs, method, levels, naAction, chunk, threads, env, what) {
    if (identical(direct$kind, "parquet"))
        return(parquetDirectPart(direct, formula, rowArgs, method, levels, naAction, chunk, threads, env, what))
    groups <- lapply(direct$scans, csvChunkGroups, chunk = chunk)
    size <- max(unlist(Map(function(scan, gs) vapply(gs, function(g) sum(scan$rows[g]), 0), direct$scans, groups)))
    names <- direct$names
    chunkFile <- chunkMatrix(size, names)
    on.exit(unlink(chunkFile$dir, recursive = TRUE), add = TRUE)
    bm <- chunkFile$bm
    backing <- chunkFile$backing
    parts <- chunkParts(formula, bm, size, rowArgs, method, levels, naAction, threads, env)
    for (f in seq_along(direct$files)) {
        file <- direct$files[[f]]
        scan <- direct$scans[[f]]
        classes <- direct$classes[[f]]
        # Text columns are not in the model: split, not parsed.
        codes <- ifelse(classes %in% c("integer", "double"), csvKindCodes(classes), 4L)
        for (g in groups[[f]]) {
            sub <- scan
            for (field in c("begin", "end", "rows", "first_row")) sub[[field]] <- scan[[field]][g]
            sub$n <- sum(sub$rows)
            k <- sub$n
            got <- .Call("kestrova_csv_read", file, sub, direct$seps[[f]], as.integer(codes), backing,
                         as.double(size), 8L, -as.double(sub$first_row[[1L]]), list(), as.integer(threads),
                         PACKAGE = "Kestrova")
            csvProblem(got$problem, file, names, csvKindsOfClasses(classes, names), NULL, what)
            parts$add(k)
        }
    }
    parts$merged()
}
