# The matrix a fit straight from files reads each chunk into: file-backed,
# so that the chunk is written where the package's own readers can put it
# without an R copy, under a new temporary folder of its own. Returns
# list(bm, backing, dir); the caller removes `dir` when its fit is done.
chunkMatrix <- function(rows, names) {
    dir <- tempfile("kestrova-chunk-")
    dir.create(dir)
    made <- FALSE
    on.exit(if (!made) unlink(dir, recursive = TRUE))
    bm <- bigmemory::filebacked.big.matrix(rows, length(names), type = "double", backingfile = "chunk.bin",
                                           descriptorfile = "chunk.desc", backingpath = dir,
                                           dimnames = list(NULL, names))
    made <- TRUE
    list(bm = bm, backing = file.path(dir, "chunk.bin"), dir = dir)
}

# The parts of a fit, one a chunk read into `bm` (of `size` rows), merged
# as they come: add(k) once the chunk's k rows are in the matrix, merged()
# at the end.
chunkParts <- function(formula, bm, size, rowArgs, method, levels, naAction, threads, env) {
    # Rows beyond a short chunk's are not read: their values only make the
    # caller's vectors as long as the matrix.
    pad <- list(weights = 1, offset = 0, subset = FALSE)
    seen <- 0
    part <- NULL
    add <- function(k) {
        p <- chunkMatrixPart(formula, bm, k, size, seen, rowArgs, pad, method, levels, naAction, threads, env)
        part <<- if (is.null(part)) p else mergeParts(part, p)
        seen <<- seen + k
        # The rows of a short chunk are read through a view, which maps the
        # file again until the collector finalizes it: a collection of the
        # youngest objects now keeps one mapping, not one a chunk.
        if (k < size) invisible(gc(verbose = FALSE, full = FALSE))
    }
    list(add = add, merged = function() part)
}

# The part of the first k rows of `bm`, the matrix a chunk of a file was
# read into (of `size` rows; a short chunk pads the rest), rows seen+1 to
# seen+k of the source: the caller's per-row vectors cut to those rows, the
# columns' expressions as they are.
chunkMatrixPart <- function(formula, bm, k, size, seen, rowArgs, pad, method, levels, naAction, threads, env) {
    args <- lapply(names(rowArgs), function(a) {
        r <- rowArgs[[a]]
        if (!is.null(r$expr)) return(r$expr)
        v <- r$value[seen + seq_len(k)]
        if (k < size) c(v, rep(pad[[a]], size - k)) else v
    })
    names(args) <- names(rowArgs)
    cl <- as.call(c(list(bigLmPart.formula, formula = formula, data = bm, rows = if (k < size) c(1, k)), args,
                    list(method = method, levels = levels, na.action = naAction, threads = threads)))
    # A chunk may lack a level or leave a column constant: whether the
    # model is singular is for the merged fit to say.
    p <- withCallingHandlers(eval(cl, env), warning = function(w) {
        if (startsWith(conditionMessage(w), "X'X is singular")) invokeRestart("muffleWarning")
    })
    p$call <- NULL
    p$rows <- matrix(c(seen + 1, seen + k), 1L, dimnames = list(NULL, c("first", "last")))
    p
}
