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
#' the rows a part read, before \code{subset}: give \code{levels} (the values
#' of each column used in a factor) when parts are computed apart, so that
#' they all code the factor alike. A part cannot see the others, so it keeps
#' every level it is given; a level that no part has a row of is an aliased
#' coefficient (NA) of the merged fit, as lm's with
#' \code{drop.unused.levels = FALSE}, where \code{bigLm} of the whole data
#' drops it.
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
#' @param meat \code{NULL}, or \code{list(coefficients = , cluster = )}:
#'   the part then also carries the meat of the robust covariance at those
#'   coefficients (those of the fit of all parts) over its rows, and the
#'   per-cluster score sums of \code{cluster} (a formula or names of
#'   columns of \code{data}, or \code{NULL}); a fit of merged parts of the
#'   same coefficients gives \code{vcov(fit, type = "HC0"/"HC1")} and
#'   \code{vcov(fit, cluster = )} (those clusters or fewer) without reading
#'   the rows again. See \link{bigLm-robust}.
#' @param ... none: an argument of another name is an error.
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
                              subset, offset, na.action, levels = NULL, threads = NULL, meat = NULL, ...) {
    if (!missing(data) && isDataSource(data)) return(sourceFitCall(sys.call(), parent.frame(), sourcePartEntry))
    call <- match.call()
    call[[1L]] <- as.name("bigLmPart")
    method <- match.arg(method)
    if (missing(data)) stop("'data' is missing: give the big.matrix the formula's columns are in",
                            call. = FALSE)
    sources <- asSources(data)
    x <- lapply(sources, `[[`, "data")
    n <- totalRows(sources)
    span <- rowSpan(rows, n)
    env <- parent.frame()
    names <- sources[[1L]]$names
    sel <- c(span$first, span$last)
    args <- list(
        weights = if (!missing(weights)) partArgument(substitute(weights), env, names, n, sel, "weights"),
        offset = if (!missing(offset)) partArgument(substitute(offset), env, names, n, sel, "offset"),
        subset = if (!missing(subset)) partArgument(substitute(subset), env, names, n, sel, "subset"))
    control <- list(method = method, threads = kestrovaThreads(threads), levels = levels,
                    naAction = naActionName(if (missing(na.action)) NULL else na.action), meat = meat)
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
    fit <- partialFit(bigLm.big.matrix(rowView(x, span$first, span$last), y[sel], method = method,
                            residuals = FALSE, weights = w, offset = if (!is.null(offset)) offset[sel],
                            threads = threads))
    part <- newPart(fit, c(span$first, span$last))
    part$call <- call
    part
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

# A view of rows first..last of x, read in place (a data.frame's rows are
# cut from it).
rowView <- function(x, first, last) {
    if (is.data.frame(x)) return(x[seq.int(first, last), , drop = FALSE])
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
    if (length(columnsRead(expr, names))) return(expr)
    value <- callerValue(expr, env, names, what)
    if (is.null(value) || is.character(value) && length(value) == 1L) return(value)
    # The caller's vector over all rows of data, checked as every design
    # checks it (row numbers, negative ones too, become the rows' mask),
    # then cut to the part's rows.
    value <- callerRows(value, n, what)
    value <- if (what == "subset") subsetMask(value, n) else rowVector(value, n, what)
    value[seq.int(sel[1L], sel[2L])]
}

# The part of rows first..last of x (a checked big.matrix, a data.frame, or
# a list of them whose rows are numbered through all in order), the rows of
# `mask` among them; `args` hold weights, offset and subset for those rows.
# It is bigLm's own formula fit of the view, without residuals, less the
# data.
partOfRows <- function(formula, x, first, last, mask, args, control, env) {
    view <- rangeView(x, first, last)
    if (!is.null(mask)) {
        s <- args$subset
        # An expression of the columns is read over the part's rows by the
        # design of its view, as the fit of the view would read it.
        if (is.language(s) || is.character(s))
            s <- designRows(modelDesign(formula, view, subset = s, env = env))$mask
        args$subset <- if (is.null(s)) mask else mask & !is.na(s) & as.logical(s)
    }
    args <- args[!vapply(args, is.null, NA)]
    cl <- as.call(c(list(bigLm.formula, x = formula, data = view), args,
                    list(method = control$method, threads = control$threads, residuals = FALSE,
                         levels = partLevels(control$levels), na.action = control$naAction)))
    # A part's rows may lack a level or leave a column constant: whether the
    # model is singular is for the merged fit to say.
    fit <- withCallingHandlers(partialFit(eval(cl, env)), warning = function(w) {
        if (startsWith(conditionMessage(w), "X'X is singular")) invokeRestart("muffleWarning")
    })
    part <- newPart(fit, c(first, last))
    part$call <- NULL  # it holds the view and the rows' vectors: the caller names its own
    # The levels of the part's rows, for a merged fit to drop those no part has.
    part$level.counts <- partLevelCounts(fit, formula, view, args, env)
    if (!is.null(control$meat)) part$meat <- partMeat(fit, control$meat, control$threads)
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
    out$meat <- mergeMeat(a$meat, b$meat)
    out$level.counts <- mergeLevelCounts(a$level.counts, b$level.counts)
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
    checkDots("bigLm", ...)
    model <- x$model
    model$call <- x$call
    fit <- fitFromStats(x$statistics, model)
    fit$n.dropped <- x$statistics$dropped
    fit$rows <- x$rows
    fit$robust.meat <- x$meat
    fit$level.counts <- x$level.counts
    fit
}

# Rows first..last of data in any form: one view, or a list of the views of
# the elements those rows fall in.
rangeView <- function(x, first, last) {
    if (is.big.matrix(x) || is.data.frame(x)) return(rowView(x, first, last))
    if (length(x) == 1L) return(rowView(x[[1L]], first, last))
    views <- list()
    start <- 0
    for (d in x) {
        k <- nrow(d)
        a <- max(first, start + 1)
        b <- min(last, start + k)
        if (a <= b) views[[length(views) + 1L]] <- rowView(d, a - start, b - start)
        start <- start + k
    }
    if (length(views) == 1L) views[[1L]] else views
}
