# Residuals and fitted values written into a file-backed big.matrix rather
# than returned as R vectors: for fits whose n is too large for two vectors
# of length n in R. The file has one row per row of the data, so that it
# lines up with them whatever was left out; rows outside the fit hold NA.
# It is written block by block: a block's products, response and residuals
# are the only vectors in R at any time.

# Rows per block written: the block's vectors stay a few MB, and each block's
# product pass still splits into enough groups for the threads.
residualBlockRows <- 262144

# The target named by a fit's `residuals` argument: NULL for TRUE or FALSE
# (R vectors or none), else a checked big.matrix of n rows and two double
# columns. "file" makes a new one beside the backing file of `data`, or
# with create = FALSE only checks that it can (TRUE), so that a fit that
# fails leaves no file behind.
residualTarget <- function(residuals, data, n, create = TRUE) {
    if (is.logical(residuals) && length(residuals) == 1L && !is.na(residuals)) return(NULL)
    want <- sprintf(paste("'residuals' must be TRUE, FALSE, \"file\" or a file-backed big.matrix",
                          "(or its descriptor, or the path of its descriptor file)",
                          "of type \"double\" with %.0f rows and 2 columns"), n)
    if (identical(residuals, "file")) return(newResidualFile(data, n, create))
    if (is.character(residuals) && length(residuals) == 1L && !is.na(residuals) && !file.exists(residuals))
        stop(sprintf("%s, not \"%s\", which names no file", want, residuals), call. = FALSE)
    target <- attachData(residuals, "residuals")
    if (!is.big.matrix(target)) stop(want, ", not ", describe(residuals), call. = FALSE)
    checkBigMatrix(target, "residuals")
    if (!bigmemory::is.filebacked(target))
        stop(want, ": this big.matrix is in memory, where the residuals would be no smaller than R vectors",
             call. = FALSE)
    refuseDataFiles(target, data)
    if (typeof(target) != "double" || nrow(target) != n || ncol(target) != 2L)
        stop(sprintf("%s, not a big.matrix of type \"%s\" with %.0f rows and %d columns", want,
                     typeof(target), nrow(target), ncol(target)), call. = FALSE)
    if (isTRUE(bigmemory::is.readonly(target)))
        stop("'residuals' is a read-only big.matrix: attach it writable (readonly = FALSE)", call. = FALSE)
    target
}

# A new file-backed big.matrix beside the first file of `data`, named after
# it: "<stem>-residuals.bin" and its descriptor. An existing file is never
# overwritten, since a name made up by Kestrova could be someone's data.
newResidualFile <- function(data, n, create = TRUE) {
    first <- if (is.list(data) && !is.data.frame(data) && !inherits(data, "big.matrix.descriptor") &&
                 !is.big.matrix(data)) data[[1L]] else data
    x <- attachData(first, "data")
    if (!is.big.matrix(x) || !bigmemory::is.filebacked(x))
        stop(sprintf(paste("residuals = \"file\" writes beside the backing file of 'data', and 'data'",
                           "has none: give a file-backed big.matrix of type \"double\" with %.0f rows",
                           "and 2 columns as 'residuals'"), n), call. = FALSE)
    dir <- sub("(.)/+$", "\\1", bigmemory::dir.name(x))
    stem <- sub("\\.[^.]*$", "", bigmemory::file.name(x))
    files <- paste0(stem, "-residuals", c(".bin", ".desc"))
    there <- vapply(file.path(dir, files), fileEntryKind, "") != "none"
    if (any(there))
        stop(sprintf(paste("residuals = \"file\" would write \"%s\", which exists: remove it, or give",
                           "'residuals' the big.matrix attached from \"%s\" to write into it again"),
                     file.path(dir, files[there][1L]), file.path(dir, files[2L])), call. = FALSE)
    if (!create) return(TRUE)
    createResidualFile(dir, files, n)
}

# The rows' mask, weights and offset of a formula fit from its per-row
# arguments (expressions of the columns, column names or the caller's
# vectors), as the fit reads them.
rowArguments <- function(exprs, env, sources) {
    n <- totalRows(sources)
    mask <- if (!is.null(exprs$subset)) rowValues(exprs$subset, env, sources, "subset")
    list(mask = subsetMask(mask, n),
         weights = rowVector(rowValues(exprs$weights, env, sources, "weights"), n, "weights"),
         offset = rowVector(rowValues(exprs$offset, env, sources, "offset"), n, "offset"))
}

# Writes the residuals and fitted values of `fit` over the rows of `sources`
# (in order) into rows `first`, first + 1, ... of target. `rows` holds the
# mask, weights and offset of those rows, `y` the response of the matrix
# interface.
writeResiduals <- function(fit, sources, target, rows, y = NULL, first = 1, threads = NULL) {
    model <- fit$model
    b <- fit$coefficients
    b[is.na(b)] <- 0
    start <- 0
    for (src in sources) {
        blocks <- if (model$interface == "chunks") chunksOf(src$n)
                  else lapply(seq(1, max(src$n, 1), by = residualBlockRows),
                              function(a) c(a, min(src$n, a + residualBlockRows - 1)))
        for (block in blocks) {
            if (!src$n) break
            local <- if (model$interface == "chunks") block else seq.int(block[1L], block[2L])
            all <- start + local
            mask <- if (!is.null(rows$mask)) rows$mask[all]
            weights <- if (!is.null(rows$weights)) rows$weights[all]
            offset <- if (!is.null(rows$offset)) rows$offset[all]
            fitted <- rep(NA_real_, length(local))
            residual <- fitted
            if (model$interface == "chunks") {
                m <- chunkModel(src, local, model$terms, model$vars, model$levels, model$contrasts,
                                mask, weights, offset)
                f <- drop(m$X %*% b)
                if (!is.null(m$offset)) f <- f + m$offset
                fitted[m$used] <- f
                residual[m$used] <- m$y - f
            } else {
                f <- rowProducts(src$data, model$columns, model$engineIntercept, b, threads, rows = block)
                yy <- if (!is.null(y)) y[all] else as.double(src$data[local, model$response])
                if (!is.null(offset)) f <- f + offset
                f[outOfFit(f, yy, weights, mask)] <- NA
                fitted <- f
                residual <- yy - f
            }
            # Whole columns of a view of the block's rows are bigmemory's
            # fastest write: a few times faster than rows by index.
            at <- first - 1 + start + local[1L]
            block <- bigmemory::sub.big.matrix(target, firstRow = at, lastRow = at + length(local) - 1)
            block[, 1L] <- residual
            block[, 2L] <- fitted
        }
        start <- start + src$n
    }
    invisible(target)
}

# The fit as it is once its residuals are in `target`: no R vectors, and the
# file's descriptor, which residuals() and fitted() read back.
withResidualFile <- function(fit, target) {
    fit$residuals <- NULL
    fit$fitted.values <- NULL
    fit$residual.file <- residualFileDescriptor(target)
    fit
}

# One column of the residual file of a fit, as a one-column big.matrix read
# in place; NULL when the fit has none.
residualColumn <- function(object, column) {
    if (is.null(object$residual.file)) return(NULL)
    target <- attachDescriptor(object$residual.file, "residual.file")
    bigmemory::sub.big.matrix(target, firstCol = column, lastCol = column)
}

residualFileLabel <- function(object) {
    info <- object$residual.file@description
    sprintf("\"%s\"", paste0(sub("/*$", "/", info$dirname), info$filename))
}
