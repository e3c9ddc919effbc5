# Parquet files read a row group at a time, for the import and for the fits
# straight from them. Two things are here: the bound on the garbage of the
# row groups read, and bigLm(formula, data = <parquet files>) when the
# model's columns are numbers, which reads each chunk of row groups into a
# matrix of its own, as the import writes them into its matrix, with no
# data.frame and no first pass.

# nanoparquet's readers of a file's footer (its metadata, schema or info)
# raise R's collection threshold to about the size of the file: after one,
# R would let the row groups read after it pile up as garbage to that size
# (1.7 GB of heap for a 1.4 GB file) before it collects. A collection of
# the youngest objects after every `limit` bytes of columns read bounds the
# garbage. Below 256 MB the collections cost more than they save: on 2e7
# rows of 10 columns, in row groups of 122880 rows, a collection every 64
# or 128 MB added 0.7 s of system time to an import of 1.4 s (the freed
# pages are faulted in again), and every 256 MB took none (bench/ingest.md). The caller drops its own references to the row group
# first (`bytes` is what it held): a row group alive at a collection is
# promoted to an older generation, which the next young one does not sweep.
parquetCollector <- function(limit = getOption("kestrova.parquet.garbage.bytes", 268435456)) {
    state <- new.env()
    state$bytes <- 0
    function(bytes) {
        state$bytes <- state$bytes + bytes
        if (state$bytes >= limit) {
            state$bytes <- 0
            invisible(gc(verbose = FALSE, full = FALSE))
        }
        invisible()
    }
}

# Bytes of a row group of `rows` rows and `p` columns, as numbers.
parquetBytes <- function(rows, p) 8 * as.double(rows) * p

# The leaf columns of a parquet file's schema: names, physical and logical
# types, as read_parquet_metadata gives them.
parquetLeaves <- function(meta) {
    s <- meta$schema
    s[is.na(s$num_children) | s$num_children == 0, , drop = FALSE]
}

# Bytes of the matrix of a chunk of the direct read: large, so that the
# fixed cost of a part is small beside its reads. The option is there for
# tests, which need several chunks of a small file.
parquetChunkBytes <- function() getOption("kestrova.parquet.chunk.bytes", 67108864)

# What the direct read needs of parquet files: the names, each file's
# schema and row groups, and the first row group of the first file as R
# reads it (the classes the data.frame road would see). NULL where
# nanoparquet has no row-group reader.
parquetDirectSource <- function(files, what) {
    readGroup <- parquetGroupReader()
    if (is.null(readGroup) || !requireNamespace("nanoparquet", quietly = TRUE)) return(NULL)
    meta <- lapply(files, nanoparquet::read_parquet_metadata)
    leaves <- lapply(meta, parquetLeaves)
    names <- leaves[[1L]]$name
    for (f in seq_along(files)) if (!identical(leaves[[f]]$name, names))
        stop(sprintf("%s: %s has columns %s where %s has %s: the files must have the same columns",
                     what, files[[f]], paste(leaves[[f]]$name, collapse = ", "), files[[1L]],
                     paste(names, collapse = ", ")), call. = FALSE)
    groups <- lapply(meta, function(m) m$row_groups$num_rows)
    n <- sum(unlist(groups))
    first <- if (length(groups[[1L]])) as.data.frame(readGroup(files[[1L]], 0L)) else NULL
    if (is.null(first)) return(NULL)
    list(kind = "parquet", files = files, names = names, first = first, leaves = leaves, groups = groups,
         n = n, readGroup = readGroup)
}

# Whether the direct read can fit the model: every variable of the formula
# and of the row arguments is a column of plain numbers (no class: not a
# date, a factor or text) in the first row group, of the same physical and
# logical type in every file, and none is inside factor().
parquetDirectUsable <- function(direct, formula, vars) {
    if (direct$n <= 0 || length(factorColumnsOf(formula, direct$first)) ||
        !all(all.vars(formula) %in% direct$names))
        return(FALSE)
    plain <- vapply(direct$first[vars], function(x) (is.double(x) || is.integer(x)) && is.null(attributes(x)), NA)
    if (!all(plain)) return(FALSE)
    typeOf <- function(l) {
        i <- match(vars, l$name)
        list(l$type[i], unclass(l$logical_type)[i], l$converted_type[i])
    }
    same <- typeOf(direct$leaves[[1L]])
    all(vapply(direct$leaves, function(l) identical(typeOf(l), same), NA))
}

# Consecutive row groups of a file as chunks: each of at least `rows` rows
# but for the last (a row group larger than that is a chunk of its own).
parquetChunkGroups <- function(groups, rows) {
    out <- list()
    current <- integer(0)
    k <- 0
    for (g in seq_along(groups)) {
        current <- c(current, g)
        k <- k + groups[[g]]
        if (k >= rows) {
            out[[length(out) + 1L]] <- current
            current <- integer(0)
            k <- 0
        }
    }
    if (length(current)) out[[length(out) + 1L]] <- current
    out
}

# The merged part of all rows of the files, a chunk of row groups at a time:
# the model's columns of each row group are written into the chunk's
# matrix (a double big.matrix in a temporary file, removed after the fit),
# and each chunk's part is the fit of its rows, as on any big.matrix.
# `rowArgs` are sourceRowArguments()'s.
parquetDirectPart <- function(direct, formula, rowArgs, method, levels, naAction, chunk, threads, env, what) {
    exprVars <- unlist(lapply(rowArgs, function(r) if (!is.null(r$expr)) all.vars(r$expr)))
    used <- intersect(direct$names, c(all.vars(formula), exprVars))
    # Chunks depend on the files alone, never on the threads, so that the
    # parts and the bits of their merge are the same for any count.
    target <- max(chunk, floor(parquetChunkBytes() / (8 * max(1L, length(used)))))
    chunks <- lapply(direct$groups, parquetChunkGroups, rows = target)
    size <- max(unlist(Map(function(gs, cs) vapply(cs, function(c) sum(gs[c]), 0), direct$groups, chunks)))
    chunkFile <- chunkMatrix(size, used)
    on.exit(unlink(chunkFile$dir, recursive = TRUE), add = TRUE)
    bm <- chunkFile$bm
    backing <- chunkFile$backing
    collect <- parquetCollector()
    parts <- chunkParts(formula, bm, size, rowArgs, method, levels, naAction, threads, env)
    for (f in seq_along(direct$files)) {
        file <- direct$files[[f]]
        groups <- direct$groups[[f]]
        starts <- c(0, cumsum(groups))
        for (cg in chunks[[f]]) {
            at <- 0
            for (g in cg) {
                d <- direct$readGroup(file, g - 1L)
                if (nrow(d) != groups[[g]] || !identical(names(d), direct$names))
                    stop(sprintf("%s: %s changed while it was read", what, file), call. = FALSE)
                for (j in seq_along(used)) {
                    v <- d[[used[[j]]]]
                    if (!(is.double(v) || is.integer(v)) || !is.null(attributes(v)))
                        stop(sprintf("%s: %s, row group %d: column %s is not numbers, as it was in %s",
                                     what, file, g, used[[j]], direct$files[[1L]]), call. = FALSE)
                    writeColumn(backing, v, size, 8L, j, at)
                }
                d <- v <- NULL
                collect(parquetBytes(groups[[g]], length(direct$names)))
                at <- at + groups[[g]]
            }
            parts$add(at)
        }
    }
    parts$merged()
}
