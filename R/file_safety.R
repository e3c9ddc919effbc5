# The residual file's life, made so that nothing under its final name is
# ever a file that could be mistaken for a finished one, and so that no fit
# writes into the data. The file is made under a temporary name beside its
# final one, with its blocks reserved before it is mapped (a full disk or a
# file-size limit is then an error, not a SIGBUS or SIGXFSZ in the middle of
# the writes); it takes its final name, and gets its descriptor, only once
# every row is written. A fit that stops, by an error or an interrupt,
# removes it: every fit that writes one does so through
# fitWithResidualFile(), which owns that rule. A process killed outright
# leaves only the temporary name.

# Residual files made by this process and not yet in place, by the path of
# their temporary backing file.
pendingResidualFiles <- new.env(parent = emptyenv())

backingFileOf <- function(m) file.path(sub("(.)/+$", "\\1", bigmemory::dir.name(m)), bigmemory::file.name(m))

# Writes the residuals of `fit` into the target that `residuals` names for
# `data` (n rows), by write(target), and returns the fit that reads them
# from there. An interrupt is held off while a new file is made and until
# its removal on exit is armed, and while the finished file takes its
# names: otherwise Ctrl-C at the wrong moment (R looks for it between any
# two calls of R code, not only in the passes) leaves a temporary file that
# nothing removes, or a final name on half of a residual file.
fitWithResidualFile <- function(fit, residuals, data, n, write) {
    target <- NULL
    on.exit(suspendInterrupts(discardResidualFile(target)), add = TRUE)
    suspendInterrupts(target <- residualTarget(residuals, data, n))
    write(target)
    suspendInterrupts(fit <- withResidualFile(fit, target))
    fit
}

# Creates `path`, which no directory entry may name, with `bytes` bytes
# reserved and `text` as its contents.
createNewFile <- function(path, bytes, text = NULL)
    .Call("kestrova_create_file", path, bytes, text, PACKAGE = "Kestrova")

# Gives the file `from` the name `to`, which no directory entry may have.
renameNoReplace <- function(from, to) .Call("kestrova_place_file", from, to, PACKAGE = "Kestrova")

# A new residual file of n rows, under a temporary name in `dir`, to become
# `files` (its backing file and descriptor names) there: a big.matrix
# attached to it. Until it is returned, this function alone can remove it.
createResidualFile <- function(dir, files, n) {
    tmp <- file.path(dir, sprintf("%s.%d-%s.partial", files[1L], Sys.getpid(),
                                  basename(tempfile(""))))
    tryCatch(createNewFile(tmp, n * 2 * 8),
             error = function(e) stop(sprintf("residuals = \"file\" could not create \"%s\": %s",
                                              file.path(dir, files[1L]), conditionMessage(e)), call. = FALSE))
    pendingResidualFiles[[tmp]] <- list(tmp = tmp, final = file.path(dir, files), placed = character(0))
    attached <- NULL
    on.exit(if (is.null(attached)) discardPendingFile(tmp))
    rows <- if (n <= .Machine$integer.max) as.integer(n) else n
    desc <- methods::new("big.matrix.descriptor", description = list(
        sharedType = "FileBacked", filename = basename(tmp), dirname = paste0(dir, "/"),
        totalRows = rows, totalCols = 2L, rowOffset = c(0, n), colOffset = c(0, 2), nrow = n, ncol = 2,
        rowNames = NULL, colNames = c("residuals", "fitted"), type = "double", separated = FALSE))
    attached <- bigmemory::attach.big.matrix(desc)
    attached
}

# The descriptor of a residual target once its rows are all written: a
# file made by createResidualFile() takes its final name and gets its
# descriptor file now; any other target is described as it is.
residualFileDescriptor <- function(target) {
    entry <- pendingResidualFiles[[backingFileOf(target)]]
    if (is.null(entry)) return(bigmemory::describe(target))
    final <- entry$final
    desc <- bigmemory::describe(target)
    info <- desc@description
    info$filename <- basename(final[1L])
    desc <- methods::new("big.matrix.descriptor", description = info)
    tmpDesc <- sub("\\.partial$", ".desc.partial", entry$tmp)
    # Each name is noted as soon as it is taken, so that an error in the
    # next step still finds every file there is to remove.
    createNewFile(tmpDesc, 0, paste0(paste(deparse(desc), collapse = "\n"), "\n"))
    entry$placed <- tmpDesc
    pendingResidualFiles[[entry$tmp]] <- entry
    renameNoReplace(entry$tmp, final[1L])
    entry$placed <- c(tmpDesc, final[1L])
    pendingResidualFiles[[entry$tmp]] <- entry
    renameNoReplace(tmpDesc, final[2L])
    rm(list = entry$tmp, envir = pendingResidualFiles)
    desc
}

# Removes what is left of a residual file not yet in place: its temporary
# file, and whichever names it had taken. Nothing for any other target.
discardResidualFile <- function(target) {
    if (!is.big.matrix(target)) return(invisible())
    key <- tryCatch(backingFileOf(target), error = function(e) NULL)
    if (!is.null(key)) discardPendingFile(key)
    invisible()
}

discardPendingFile <- function(key) {
    entry <- pendingResidualFiles[[key]]
    if (is.null(entry)) return(invisible())
    unlink(c(entry$tmp, entry$placed))
    rm(list = key, envir = pendingResidualFiles)
    invisible()
}

# Stops when the residual target is one of the files of the data: the same
# path, or the same file by another name (a hard link, another path).
refuseDataFiles <- function(target, data) {
    items <- if (is.list(data) && !is.data.frame(data) && !inherits(data, "big.matrix.descriptor"))
                 data else list(data)
    files <- unlist(lapply(items, function(d) {
        m <- if (is.big.matrix(d)) d
             else if (inherits(d, "big.matrix.descriptor") || is.character(d))
                 tryCatch(attachData(d, "data"), error = function(e) NULL)
        if (is.big.matrix(m) && bigmemory::is.filebacked(m)) backingFileOf(m)
    }), use.names = FALSE)
    if (!length(files)) return(invisible())
    mine <- backingFileOf(target)
    ids <- .Call("kestrova_file_identity", c(mine, files), PACKAGE = "Kestrova")
    same <- normalizePath(files, mustWork = FALSE) == normalizePath(mine, mustWork = FALSE) |
        (!is.na(ids[-1L, 1L]) & ids[-1L, 1L] == ids[1L, 1L] & ids[-1L, 2L] == ids[1L, 2L])
    if (any(same))
        stop(sprintf(paste("'residuals' must be a file apart from the data, but its backing file \"%s\"",
                           "is the data's file \"%s\": writing residuals there would overwrite the data"),
                     mine, files[same][1L]), call. = FALSE)
    invisible()
}

# A new directory under tempdir() for files of this session's own, made
# here or not at all: a directory of that name already there is not ours
# to fill or to remove when done.
newTempDirectory <- function(pattern, what) {
    dir <- tempfile(pattern)
    if (!dir.create(dir, showWarnings = FALSE, mode = "0700"))
        stop(sprintf("%s: could not create the temporary directory %s", what, dir), call. = FALSE)
    dir
}
