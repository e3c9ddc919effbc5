# Descriptors of file-backed big.matrices, read and checked before anything
# is attached. A descriptor file is input from anyone: bigmemory's own
# reader, failing readRDS(), evaluates the file's text, and its attach
# maps whatever sizes the descriptor claims, so a descriptor that
# claims more than its backing file holds is a SIGBUS on the first read.
# Here a file is read by readRDS(), or parsed (never evaluated) in the one
# form bigmemory writes, new("big.matrix.descriptor", description =
# list(...)) of constants; every field is checked, and the matrix is
# attached from a descriptor object built afresh from the checked fields.

# bigmemory's element types and their sizes in bytes in the backing file.
descriptorTypes <- c(char = 1, short = 2, integer = 4, float = 4, double = 8, raw = 1)

descriptorFields <- c("sharedType", "sharedName", "filename", "dirname", "totalRows", "totalCols",
                      "rowOffset", "colOffset", "nrow", "ncol", "rowNames", "colNames", "type",
                      "separated")

# Descriptor files larger than this are refused unread: a descriptor holds
# its dimensions and names, and a name list this long is not one.
descriptorMaxBytes <- 256 * 1024^2

# The big.matrix of a descriptor object or of the path of a descriptor
# file, checked as above. `arg` names the argument in errors.
attachDescriptor <- function(d, arg) {
    if (is.character(d)) d <- readDescriptor(d, arg)
    else d <- checkDescriptor(d, arg, "its descriptor")
    bigmemory::attach.big.matrix(d)
}

# The checked descriptor of the file `path`, its backing file looked for in
# the descriptor's own directory (as bigmemory does).
readDescriptor <- function(path, arg) {
    where <- sprintf("the descriptor file \"%s\"", path)
    kind <- fileEntryKind(path)
    if (kind == "link") kind <- if (dir.exists(path)) "directory" else if (file.exists(path)) "file" else "none"
    if (kind == "none") stop(sprintf("'%s' names no descriptor file: \"%s\" does not exist", arg, path), call. = FALSE)
    if (kind != "file") stop(sprintf("'%s' must name a descriptor file, and \"%s\" is a %s", arg, path, kind),
                             call. = FALSE)
    size <- file.size(path)
    if (is.na(size) || size > descriptorMaxBytes)
        refuseDescriptor(arg, where, sprintf("it is %.0f bytes, far more than a descriptor", size))
    obj <- tryCatch(readRDS(path), error = function(e) NULL)
    if (is.null(obj)) obj <- parseDescriptor(path, arg, where)
    d <- checkDescriptor(obj, arg, where, dirname = paste0(normalizePath(dirname(path)), "/"))
    d
}

refuseDescriptor <- function(arg, where, why)
    stop(sprintf("'%s': %s is not a descriptor of a big.matrix: %s", arg, where, why), call. = FALSE)

# The descriptor written in the file, as a list of its fields, from the text
# of the one expression bigmemory's dput() writes. Nothing is evaluated:
# the expression is walked, and only constants, c() and a minus sign of
# them, and a:b of whole numbers are taken as values.
parseDescriptor <- function(path, arg, where) {
    text <- tryCatch(readLines(path, warn = FALSE, encoding = "UTF-8"), error = function(e)
        refuseDescriptor(arg, where, conditionMessage(e)))
    exprs <- tryCatch(parse(text = text, keep.source = FALSE), error = function(e)
        refuseDescriptor(arg, where, "it is neither a file of saveRDS() nor R text that parses"))
    form <- "new(\"big.matrix.descriptor\", description = list(...)) of constants, as bigmemory writes"
    if (length(exprs) != 1L) refuseDescriptor(arg, where, paste("it must hold one expression,", form))
    e <- exprs[[1L]]
    if (!is.call(e) || !identical(e[[1L]], as.name("new")) || length(e) != 3L ||
        !identical(e[[2L]], "big.matrix.descriptor") || !identical(names(e)[3L], "description"))
        refuseDescriptor(arg, where, paste("it must be", form))
    desc <- e[[3L]]
    if (!is.call(desc) || !identical(desc[[1L]], as.name("list")))
        refuseDescriptor(arg, where, paste("its description must be list(...):", form))
    fields <- as.list(desc)[-1L]
    if (length(fields) && (is.null(names(fields)) || any(names(fields) == "")))
        refuseDescriptor(arg, where, "every field of its description must be named")
    lapply(fields, literalValue, arg = arg, where = where)
}

# The value of a constant expression; anything that would need evaluation
# (a name, a call of any other function) is refused.
literalValue <- function(e, arg, where) {
    if (is.null(e) || (is.atomic(e) && length(e) == 1L)) return(e)
    if (is.call(e) && is.name(e[[1L]])) {
        f <- as.character(e[[1L]])
        args <- as.list(e)[-1L]
        if (f == "c" && is.null(names(args))) {
            values <- lapply(args, literalValue, arg = arg, where = where)
            if (all(vapply(values, function(v) is.null(v) || length(v) == 1L, NA))) return(do.call(c, values))
        }
        if (f == "-" && length(args) == 1L && is.numeric(args[[1L]]) && length(args[[1L]]) == 1L)
            return(-args[[1L]])
        if (f == ":" && length(args) == 2L && all(vapply(args, function(v) is.numeric(v) && length(v) == 1L &&
                                                               is.finite(v) && v == trunc(v), NA)) &&
            abs(args[[2L]] - args[[1L]]) < 2^31)
            return(args[[1L]]:args[[2L]])
    }
    if (is.name(e) && as.character(e) %in% c("Inf", "NaN"))
        return(if (as.character(e) == "Inf") Inf else NaN)
    code <- gsub("[[:space:]]+", " ", paste(deparse(e, width.cutoff = 60L), collapse = " "))
    if (nchar(code) > 80L) code <- paste0(substr(code, 1L, 77L), "...")
    refuseDescriptor(arg, where, sprintf("it holds %s, which is not a constant", code))
}

# A descriptor object built from the checked fields of `obj` (a
# big.matrix.descriptor, or the list of its fields read from a file).
# `dirname`, when given, replaces the descriptor's directory.
checkDescriptor <- function(obj, arg, where, dirname = NULL) {
    info <- if (is.list(obj) && !isS4(obj)) obj
            else if (isS4(obj) && methods::is(obj, "big.matrix.descriptor")) attr(obj, "description")
            else refuseDescriptor(arg, where, sprintf("it holds %s", describe(obj)))
    bad <- function(why) refuseDescriptor(arg, where, why)
    if (!is.list(info) || is.null(names(info)) || anyDuplicated(names(info)))
        bad("its description must be a list of named fields")
    unknown <- setdiff(names(info), descriptorFields)
    if (length(unknown)) bad(sprintf("it has the field \"%s\", which bigmemory does not write", unknown[1L]))
    string <- function(v) is.character(v) && length(v) == 1L && !is.na(v)
    count <- function(field) {
        v <- info[[field]]
        if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || v != trunc(v) || v > 2^53)
            bad(sprintf("its %s must be a non-negative whole number, not %s", field, describe(v)))
        as.double(v)
    }
    if (!string(info$type) || !(info$type %in% names(descriptorTypes)))
        bad(sprintf("its type must be one of %s, not %s",
                    paste0("\"", names(descriptorTypes), "\"", collapse = ", "), describe(info$type)))
    if (!string(info$sharedType) || !(info$sharedType %in% c("FileBacked", "SharedMemory")))
        bad(sprintf("its sharedType must be \"FileBacked\" or \"SharedMemory\", not %s", describe(info$sharedType)))
    rows <- count("totalRows")
    cols <- count("totalCols")
    for (dim in c("row", "col")) {
        total <- if (dim == "row") rows else cols
        n <- count(paste0("n", dim))
        off <- info[[paste0(dim, "Offset")]]
        if (!is.numeric(off) || length(off) != 2L || anyNA(off) || any(off < 0) || any(off != trunc(off)) ||
            off[2L] != n || off[1L] + n > total)
            bad(sprintf("its %sOffset must be c(first - 1, n%s) within its %.0f %ss, not %s", dim, dim, total,
                        if (dim == "row") "row" else "column", describe(off)))
        nm <- info[[paste0(dim, "Names")]]
        if (!is.null(nm) && (!is.character(nm) || !(length(nm) %in% c(n, total))))
            bad(sprintf("its %sNames must be NULL or %.0f names, not %s", dim, n, describe(nm)))
    }
    if (!is.logical(info$separated) || length(info$separated) != 1L || is.na(info$separated))
        bad(sprintf("its separated must be TRUE or FALSE, not %s", describe(info$separated)))
    if (info$sharedType == "SharedMemory") {
        if (!string(info$sharedName)) bad("a descriptor of shared memory must have a sharedName")
    } else {
        if (!is.null(dirname)) info$dirname <- dirname
        if (!string(info$filename) || !nzchar(info$filename) || grepl("[/\\\\]", info$filename) ||
            info$filename %in% c(".", ".."))
            bad(sprintf("its filename must be the name of a file in its directory, without a path, not %s",
                        describe(info$filename)))
        if (!string(info$dirname)) bad(sprintf("its dirname must be one path, not %s", describe(info$dirname)))
        file <- file.path(sub("/+$", "", info$dirname), info$filename)
        width <- descriptorTypes[[info$type]]
        files <- if (info$separated) paste0(file, "_column_", seq_len(cols) - 1) else file
        need <- if (info$separated) rows * width else rows * cols * width
        for (f in files) {
            size <- file.info(f, extra_cols = FALSE)$size
            if (is.na(size)) bad(sprintf("its backing file \"%s\" does not exist", f))
            if (dir.exists(f)) bad(sprintf("its backing file \"%s\" is a directory", f))
            if (size < need)
                bad(sprintf("its backing file \"%s\" holds %.0f bytes, fewer than the %.0f of %.0f x %.0f elements of type \"%s\"",
                            f, size, need, rows, if (info$separated) 1 else cols, info$type))
        }
    }
    clean <- info[intersect(descriptorFields, names(info))]
    clean[c("totalRows", "totalCols")] <- list(as.integer(rows), as.integer(cols))
    if (rows > .Machine$integer.max || cols > .Machine$integer.max)
        clean[c("totalRows", "totalCols")] <- list(rows, cols)
    methods::new("big.matrix.descriptor", description = clean)
}

# What the directory entry `path` is, a final link not followed: "none",
# "file", "directory", "link" or "other".
fileEntryKind <- function(path) .Call("kestrova_entry_kind", path, PACKAGE = "Kestrova")
