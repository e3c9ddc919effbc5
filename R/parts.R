# Partial fits: the statistics of some rows of the data, small and plain
# enough to be computed by any R process that can read those rows, saved,
# moved between machines and merged anywhere. The parallel fit is built on
# them: one part per range of rows, computed on future's workers, merged in
# range order, so that the plan changes where the work runs and never the bits.

#' Partial fits over some rows of a big.matrix, and their merge
#'
#' \code{bigLmPart} accumulates the statistics of a model (its Gram matrix,
#' or with \code{method = "qr"} its triangular factor, with the column sums
#' and counts) over some rows of a big.matrix only, and returns them with
#' what a fit needs besides: the terms, the column names, the factor levels,
#' the method. Such a part is a few kilobytes whatever the number of rows;
#' it can be saved with \code{saveRDS} on one machine and read on another.
#' \code{c()} or \code{+} of parts merges them, as one part over all their
#' rows; \code{bigLm(part)} solves the model from it: coefficients,
#' \code{summary}, \code{vcov}, \code{confint}, \code{anova}, \code{update}
#' to a sub-model and \code{predict} with new data work as on any fit. The
#' data are not read again: the fit has no residuals or fitted values
#' (\code{residuals(fit)} is \code{NULL}, as for \code{residuals = FALSE}).
#'
#' Parts merge when they are of the same model: the same formula, model
#' columns, method and factor levels. The levels of a factor are those of
#' the rows a part read: give \code{levels} (the values of each column used
#' in a factor) when parts are computed apart, so that they all code the
#' factor alike.
#'
#' @param formula the model formula, as for \code{\link{bigLm}}; or, for the
#'   matrix interface, the model matrix as a big.matrix (with \code{y}).
#' @param data a big.matrix with column names, a
#'   \code{\link[bigmemory:big.matrix.descriptor-class]{big.matrix.descriptor}} of a file-backed one, or
#'   the path of its descriptor file.
#' @param rows the rows to read: \code{NULL} for all, a range
#'   \code{c(first, last)} (1-based, both included), a vector of more than
#'   two row numbers, or a logical vector with one value per row. Rows are
#'   read through a view of the range they span, which needs a shared or
#'   file-backed big.matrix unless that range is the whole matrix.
#' @param weights,offset,subset as for \code{bigLm}: expressions of the
#'   columns of \code{data}, a column name, or vectors with one value per row
#'   of \code{data} (all of its rows: the part takes those of its own).
#' @param method \code{"llt"}, \code{"ldlt"} or \code{"qr"}.
#' @param na.action,levels,threads as for \code{\link{bigLm}}.
#' @param y the response of the matrix interface, one value per row of the
#'   big.matrix.
#' @param ... unused.
#' @return An object of class \code{"bigLmPart"}: a list with
#'   \code{statistics}, \code{nobs} (rows used), \code{n.dropped},
#'   \code{terms}, \code{names} (the model columns), \code{xlevels},
#'   \code{method}, \code{rows} (the ranges read, one per row of a matrix)
#'   and \code{call}.
#' @seealso \code{\link{bigLm}} with \code{parallel = TRUE}, which computes
#'   parts on the workers of a future plan.
#' @examples
#' X <- cbind(y = rnorm(300), a = rnorm(300), b = rnorm(300))
#' bm <- bigmemory::as.big.matrix(X)
#' p1 <- bigLmPart(y ~ a + b, bm, rows = c(1, 120))
#' p2 <- bigLmPart(y ~ a + b, bm, rows = c(121, 300))
#' fit <- bigLm(p1 + p2)
#' all.equal(coef(fit), coef(bigLm(y ~ a + b, data = bm)))
#' f <- tempfile(fileext = ".rds")
#' saveRDS(p2, f)
#' summary(bigLm(c(p1, readRDS(f))))
#' @export
bigLmPart <- function(formula, ...) UseMethod("bigLmPart")

#' @rdname bigLmPart
#' @export
bigLmPart.default <- function(formula, ...) {
    if (missing(formula)) stop("give the model: a formula and 'data'", call. = FALSE)
    stop(sprintf("'formula' must be a model formula or a big.matrix, not %s", describe(formula)),
         call. = FALSE)
}

#' @rdname bigLmPart
#' @export
bigLmPart.formula <- function(formula, data, rows = NULL, weights, method = c("llt", "ldlt", "qr"),
                              subset, offset, na.action, levels = NULL, threads = NULL, ...) {
    call <- match.call()
    call[[1L]] <- as.name("bigLmPart")
    method <- match.arg(method)
    if (missing(data)) stop("'data' is missing: give the big.matrix the formula's columns are in",
                            call. = FALSE)
    x <- attachData(data, "data")
    if (!is.big.matrix(x))
        stop(sprintf("'data' must be a big.matrix, its descriptor or the path of its descriptor file, not %s",
                     describe(data)), call. = FALSE)
    checkBigMatrix(x, "data")
    n <- nrow(x)
    span <- rowSpan(rows, n)
    env <- parent.frame()
    names <- colnames(x)
    sel <- c(span$first, span$last)
    args <- list(
        weights = if (!missing(weights)) partArgument(substitute(weights), env, names, n, sel, "weights"),
        offset = if (!missing(offset)) partArgument(substitute(offset), env, names, n, sel, "offset"),
        subset = if (!missing(subset)) partArgument(substitute(subset), env, names, n, sel, "subset"))
    control <- list(method = method, threads = kestrovaThreads(threads), levels = levels,
                    naAction = naActionName(if (missing(na.action)) NULL else na.action))
    part <- partOfRows(formula, x, span$first, span$last, span$mask, args, control, env)
    part$call <- call
    part
}

#' @rdname bigLmPart
#' @export
bigLmPart.big.matrix <- function(formula, y, rows = NULL, weights = NULL,
                                 method = c("llt", "ldlt", "qr"), offset = NULL, threads = NULL, ...) {
    call <- match.call()
    call[[1L]] <- as.name("bigLmPart")
    x <- formula
    checkBigMatrix(x, "formula")
    method <- match.arg(method)
    n <- nrow(x)
    span <- rowSpan(rows, n)
    sel <- seq.int(span$first, span$last)
    if (missing(y)) stop("'y' is missing: give the response, one value per row of the big.matrix",
                         call. = FALSE)
    y <- rowVector(y, n, "y")
    weights <- rowVector(weights, n, "weights")
    offset <- rowVector(offset, n, "offset")
    w <- if (!is.null(weights)) weights[sel]
    # Rows of the span outside the part weigh nothing: the engine leaves
    # rows of weight zero out of every statistic and of the count.
    if (!is.null(span$mask)) {
        if (is.null(w)) w <- rep(1, length(sel))
        w[!span$mask] <- 0
    }
    fit <- bigLm.big.matrix(rowView(x, span$first, span$last), y[sel], method = method,
                            residuals = FALSE, weights = w, offset = if (!is.null(offset)) offset[sel],
                            threads = threads)
    part <- newPart(fit, c(span$first, span$last))
    part$call <- call
    part
}

# A file-backed big.matrix from its descriptor or the path of its
# descriptor file; anything else is returned as it is.
attachData <- function(d, arg) {
    if (inherits(d, "big.matrix.descriptor")) return(attachDescriptor(d, arg))
    if (is.character(d) && length(d) == 1L && !is.na(d)) return(attachDescriptor(d, arg))
    d
}

# The rows of a part: the range they span, and which rows of it are in.
rowSpan <- function(rows, n) {
    if (is.null(rows)) return(list(first = 1, last = n, mask = NULL))
    if (is.logical(rows)) {
        if (length(rows) != n || anyNA(rows))
            stop(sprintf("'rows' as a logical vector must have one TRUE or FALSE per row of data (%.0f)", n),
                 call. = FALSE)
        rows <- which(rows)
    }
    if (!is.numeric(rows) || !length(rows) || anyNA(rows) || any(rows != trunc(rows)) ||
        any(rows < 1) || any(rows > n))
        stop(sprintf(paste("'rows' must be NULL, a range c(first, last), row numbers or a logical",
                           "vector, with rows between 1 and %.0f"), n), call. = FALSE)
    if (length(rows) == 2L) {
        if (rows[1L] > rows[2L])
            stop(sprintf("'rows' as a range c(first, last) must have first <= last, not c(%.0f, %.0f)",
                         rows[1L], rows[2L]), call. = FALSE)
        return(list(first = rows[1L], last = rows[2L], mask = NULL))
    }
    first <- min(rows)
    last <- max(rows)
    mask <- seq.int(first, last) %in% rows
    list(first = first, last = last, mask = if (!all(mask)) mask)
}

# A view of rows first..last of x, read in place.
rowView <- function(x, first, last) {
    if (first == 1 && last == nrow(x)) return(x)
    if (!bigmemory::is.shared(x))
        stop("'rows' short of the whole matrix need a shared or file-backed big.matrix: ",
             "bigmemory makes no view of a non-shared one", call. = FALSE)
    checkBigMatrix(bigmemory::sub.big.matrix(x, firstRow = first, lastRow = last), "data")
}

# An argument given per row, for the rows sel[1]..sel[2] of data: an
# expression of its columns or a column name stays as it is, to be evaluated
# where the rows are read; a vector of the caller's is cut to those rows.
partArgument <- function(expr, env, names, n, sel, what) {
    if (is.null(expr)) return(NULL)
    if (length(intersect(all.vars(expr), names))) return(expr)
    value <- eval(expr, env)
    if (is.null(value) || is.character(value) && length(value) == 1L) return(value)
    if (what == "subset" && is.numeric(value)) value <- seq_len(n) %in% value
    if (length(value) != n)
        stop(sprintf("'%s' must have one value per row of data (%.0f), not %.0f", what, n, length(value)),
             call. = FALSE)
    value[seq.int(sel[1L], sel[2L])]
}

# The part of rows first..last of x (a checked big.matrix), the rows of
# `mask` among them; `args` hold weights, offset and subset for those rows.
# It is bigLm's own formula fit of the view, without residuals, less the
# data.
partOfRows <- function(formula, x, first, last, mask, args, control, env) {
    view <- rowView(x, first, last)
    if (!is.null(mask)) {
        s <- args$subset
        if (is.language(s) || is.character(s))
            s <- rowValues(if (is.character(s)) as.name(s) else s, env, asSources(view), "subset")
        args$subset <- if (is.null(s)) mask else mask & !is.na(s) & as.logical(s)
    }
    args <- args[!vapply(args, is.null, NA)]
    cl <- as.call(c(list(bigLm.formula, x = formula, data = view), args,
                    list(method = control$method, threads = control$threads, residuals = FALSE,
                         levels = control$levels, na.action = control$naAction)))
    # A part's rows may lack a level or leave a column constant: whether the
    # model is singular is for the merged fit to say.
    fit <- withCallingHandlers(eval(cl, env), warning = function(w) {
        if (startsWith(conditionMessage(w), "X'X is singular")) invokeRestart("muffleWarning")
    })
    part <- newPart(fit, c(first, last))
    part$call <- NULL  # it holds the view and the rows' vectors: the caller names its own
    part
}

# What a part keeps of a fit of its rows: the statistics and the model,
# without the data, the rows' vectors or anything else of length n.
newPart <- function(fit, rows) {
    model <- fit$model
    model[c("data", "mask", "x")] <- NULL
    if (!is.null(model$exprs))
        model$exprs <- lapply(model$exprs, function(e) if (is.language(e)) e)
    for (what in c("terms", "allTerms")) if (!is.null(model[[what]]))
        model[[what]] <- portableTerms(model[[what]], model$dataNames)
    stats <- fit$statistics
    part <- list(statistics = stats, nobs = stats$count, n.dropped = stats$dropped, terms = model$terms,
                 names = stats$names, xlevels = fit$xlevels, method = fit$method,
                 interface = fit$interface, rows = matrix(rows, 1L, dimnames = list(NULL, c("first", "last"))),
                 model = model, call = fit$call)
    class(part) <- "bigLmPart"
    part
}

# Terms whose environment holds only what the formula names and the search
# path does not give: the frame a formula was written in may hold the data
# themselves, which a part must not carry to disk or across the network.
portableTerms <- function(tt, columns) {
    env <- environment(tt)
    if (is.null(env) || identical(env, globalenv()) || isNamespace(env)) return(tt)
    small <- new.env(parent = globalenv())
    for (nm in setdiff(all.names(tt), columns))
        if (exists(nm, envir = env) && !exists(nm, envir = globalenv()))
            assign(nm, get(nm, envir = env), envir = small)
    attr(tt, ".Environment") <- small
    tt
}

modelLabel <- function(part) {
    if (is.null(part$terms)) return(paste("the matrix columns", paste(part$names, collapse = ", ")))
    paste(deparse(stats::formula(part$terms), width.cutoff = 500L), collapse = " ")
}

# Parts a and b as one part over the rows of both, a's statistics first.
mergeParts <- function(a, b) {
    if (!inherits(b, "bigLmPart"))
        stop(sprintf("only bigLmPart objects merge with a bigLmPart, not %s", describe(b)), call. = FALSE)
    checkStatisticsFields(a$statistics, "bigLmPart")
    checkStatisticsFields(b$statistics, "bigLmPart")
    if (a$interface == "matrix" || b$interface == "matrix") {
        if (a$interface != b$interface)
            stop("a part of the formula interface does not merge with one of the matrix interface",
                 call. = FALSE)
    } else if (!identical(modelLabel(a), modelLabel(b)))
        stop(sprintf("parts of different models do not merge: %s and %s", modelLabel(a), modelLabel(b)),
             call. = FALSE)
    if (!identical(a$xlevels, b$xlevels))
        stop("parts whose factors have different levels do not merge: compute them with the same ",
             "'levels' (the values of each column used in a factor)", call. = FALSE)
    if (!identical(a$names, b$names))
        stop(sprintf("parts with different model columns do not merge: %s and %s",
                     paste(a$names, collapse = ", "), paste(b$names, collapse = ", ")), call. = FALSE)
    if (a$method != b$method)
        stop(sprintf("parts of method \"%s\" and \"%s\" do not merge: compute them with one method",
                     a$method, b$method), call. = FALSE)
    out <- a
    out$statistics <- mergeStats(a$statistics, b$statistics)
    out$nobs <- out$statistics$count
    out$n.dropped <- out$statistics$dropped
    out$rows <- rbind(a$rows, b$rows)
    out
}

#' @rdname bigLmPart
#' @param recursive unused.
#' @export
c.bigLmPart <- function(..., recursive = FALSE) {
    parts <- list(...)
    parts <- parts[!vapply(parts, is.null, NA)]
    Reduce(mergeParts, parts)
}

#' @rdname bigLmPart
#' @param e1,e2 parts.
#' @export
`+.bigLmPart` <- function(e1, e2) {
    if (missing(e2)) return(e1)
    if (!inherits(e1, "bigLmPart"))
        stop(sprintf("only bigLmPart objects merge with a bigLmPart, not %s", describe(e1)), call. = FALSE)
    mergeParts(e1, e2)
}

#' @export
print.bigLmPart <- function(x, ...) {
    cat(sprintf("Partial fit of %s (method \"%s\"): %d model columns over %.0f rows in %d range%s\n",
                modelLabel(x), x$method, length(x$names), x$nobs, nrow(x$rows),
                if (nrow(x$rows) == 1L) "" else "s"))
    invisible(x)
}

#' @export
nobs.bigLmPart <- function(object, ...) object$nobs

#' @rdname bigLm
#' @export
bigLm.bigLmPart <- function(x, ...) {
    checkStatisticsFields(x$statistics, "bigLmPart")
    model <- x$model
    model$call <- x$call
    fit <- fitFromStats(x$statistics, model)
    fit$n.dropped <- x$statistics$dropped
    fit$rows <- x$rows
    fit
}

# The number of row ranges of a parallel fit over n rows: a function of n
# alone (ranges of about 2^16 rows, at most 64), so that any plan splits the
# rows alike.
defaultChunks <- function(n) as.integer(max(1, min(64, ceiling(n / 65536))))

# Ranges of near-equal length, in order, covering rows 1..n.
partRanges <- function(n, chunks) {
    if (is.null(chunks)) chunks <- defaultChunks(n)
    if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
        chunks != trunc(chunks))
        stop("'chunks' must be NULL or a single whole number of at least 1, not ", describe(chunks),
             call. = FALSE)
    k <- min(chunks, n)
    ends <- floor(seq_len(k) * n / k)
    cbind(first = c(0, ends[-k]) + 1, last = ends)
}

# The formula fit over future's workers: the rows of every element of data
# split into ranges, one part per range computed wherever the plan sends it,
# the parts merged in range order.
parallelFit <- function(formula, data, exprs, env, method, naAction, threads, levels, chunks,
                        residuals, call) {
    if (!requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    if (isTRUE(residuals))
        stop("a fit with parallel = TRUE forms no residuals in R (its rows are read by the workers ",
             "only): leave 'residuals' unset or FALSE, or write them to a file with residuals = \"file\"",
             call. = FALSE)
    if (is.null(residuals)) residuals <- FALSE
    if (inherits(data, "big.matrix.descriptor") || is.big.matrix(data) || is.character(data))
        data <- as.list(if (is.character(data)) data else list(data))
    if (!is.list(data) || is.data.frame(data) || !length(data))
        stop("with parallel = TRUE, 'data' must be a big.matrix, a descriptor of a file-backed one, ",
             "the path of its descriptor file, or a list of them", call. = FALSE)
    mats <- lapply(data, function(d) {
        m <- attachData(d, "data")
        if (!is.big.matrix(m))
            stop(sprintf("with parallel = TRUE, every element of 'data' must be a big.matrix, a descriptor or a descriptor file, not %s",
                         describe(d)), call. = FALSE)
        checkBigMatrix(m, "data")
        m
    })
    filebacked <- vapply(mats, bigmemory::is.filebacked, NA)
    checkReachable(filebacked)
    sources <- asSources(mats)
    names <- sources[[1L]]$names
    ns <- vapply(sources, function(s) as.double(s$n), 0)
    n <- sum(ns)
    target <- residualTarget(residuals, mats, n, create = FALSE)
    proto <- prototypeFrame(names)
    tt <- stats::terms(formula, data = proto)
    if (attr(tt, "response") != 1L) stop("the formula must have a response", call. = FALSE)
    whole <- c(1, n)
    values <- lapply(stats::setNames(names(exprs), names(exprs)), function(what)
        partArgument(exprs[[what]], env, names, n, whole, what))
    if (!plainModel(tt, sources)) levels <- factorValues(tt, sources, levels, env)
    control <- list(method = method, threads = threads, levels = levels, naAction = naAction)
    # The formula goes to every worker, its environment with it.
    formula <- portableTerms(formula, names)
    tasks <- list()
    start <- 0
    for (i in seq_along(mats)) {
        ref <- if (filebacked[i]) bigmemory::describe(mats[[i]]) else mats[[i]]
        ranges <- partRanges(ns[i], chunks)
        for (r in seq_len(nrow(ranges))) {
            first <- ranges[r, "first"]
            last <- ranges[r, "last"]
            cut <- lapply(values, function(v) if (is.language(v) || is.character(v) || is.null(v)) v
                                              else v[seq.int(start + first, start + last)])
            task <- list(data = ref, first = first, last = last, args = cut, at = start + first)
            # Tasks travel as bytes, unpacked by the worker, except a
            # big.matrix in RAM, which serialising would cut from its memory
            # (a sequential plan only).
            tasks[[length(tasks) + 1L]] <- if (filebacked[i]) list(payload = serialize(task, NULL))
                                            else list(matrix = mats[[i]], payload = serialize(task[-1L], NULL))
        }
        start <- start + ns[i]
    }
    shared <- serialize(list(formula = formula, control = control), NULL)
    parts <- futureRound(tasks, "partTask", shared)
    part <- Reduce(mergeParts, parts)
    part$call <- call
    fit <- bigLm.bigLmPart(part)
    if (is.null(target)) return(fit)
    # A second round over the same ranges: each worker writes the residuals
    # and fitted values of its own rows.
    target <- residualTarget(residuals, mats, n)
    on.exit(discardResidualFile(target), add = TRUE)
    shared <- serialize(list(formula = formula, model = fit$model, coefficients = fit$coefficients,
                             target = bigmemory::describe(target), threads = threads), NULL)
    futureRound(tasks, "residualTask", shared)
    fit$n.dropped <- part$statistics$dropped
    withResidualFile(fit, target)
}

# One range's residuals and fitted values, on a worker: attach the data and
# the target, write the range's rows.
residualTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    checkBigMatrix(x, "data")
    sources <- asSources(rowView(x, payload$first, payload$last))
    perRow <- rowArguments(payload$args, environment(shared$formula), sources)
    target <- attachDescriptor(shared$target, "residuals")
    writeResiduals(shared[c("model", "coefficients")], sources, target, perRow, first = payload$at,
                   threads = shared$threads)
    invisible(NULL)
}

# Workers of a multi-process plan reach a big.matrix only through its
# descriptor: `filebacked` says, for each matrix of a fit, whether it has one.
checkReachable <- function(filebacked) {
    if (!all(filebacked) && !inherits(future::plan(), "uniprocess"))
        stop("parallel = TRUE under a multi-process future plan needs a file-backed big.matrix: ",
             "its workers attach it from its descriptor, and an in-RAM big.matrix lives in this ",
             "process alone; make one with bigmemory::filebacked.big.matrix() or ",
             "as.big.matrix(..., backingfile = ), or use plan(sequential)", call. = FALSE)
}

# One range's part, on a worker: attach the data, read the range.
partTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    checkBigMatrix(x, "data")
    partOfRows(shared$formula, x, payload$first, payload$last, NULL, payload$args, shared$control,
               environment(shared$formula))
}

# The values of each column a factor of the model is made of, over all rows
# (one pass, in this process), for the parts to code factors alike; factors
# of several columns are left to the parts, whose levels must then agree.
factorValues <- function(tt, sources, levels, env) {
    src <- sources[[1L]]
    names <- src$names
    head <- readRows(src, seq_len(min(src$n, chunkRows)), intersect(all.vars(tt), names))
    mf <- stats::model.frame(tt, head, na.action = stats::na.pass)
    isCat <- vapply(mf, function(v) is.factor(v) || is.character(v), NA)
    if (attr(tt, "response") == 1L) isCat[1L] <- FALSE
    variables <- as.list(attr(tt, "variables"))[-1L]
    labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
    for (v in names(mf)[isCat]) {
        inputs <- intersect(all.vars(variables[[match(v, labels)]]), names)
        if (length(inputs) != 1L || !is.null(levels[[inputs]])) next
        if (is.null(levels)) levels <- list()
        levels[[inputs]] <- uniqueRows(sources, inputs, v)[[1L]]
    }
    levels
}
