#' Fit a linear model on a big.matrix
#'
#' Fits a linear model by least squares, reading the data in place: a
#' \code{big.matrix} (in RAM, shared, file-backed, or a
#' \code{sub.big.matrix} view) is never copied, so its size is bounded by
#' the disk, not by R's memory. Two interfaces:
#' \itemize{
#'   \item \code{bigLm(formula, data, ...)}: as \code{\link[stats]{lm}}, with
#'     \code{data} a big.matrix with column names (a list of them is fitted
#'     as one model over all their rows; a data.frame works too). The
#'     intercept is implicit, as in \code{lm}; \code{- 1} or \code{+ 0}
#'     removes it.
#'   \item \code{bigLm(x, y, ...)}: \code{x} is the model matrix (include a
#'     column of ones for an intercept) and \code{y} an R vector.
#' }
#'
#' One pass over the data accumulates the Gram matrix \eqn{[X y]'W[X y]}
#' (or, with \code{method = "qr"}, its triangular factor), the column sums,
#' the row count and the weight sum; with \code{residuals = TRUE}, a second
#' pass forms the fitted values and residuals straight into their R vectors.
#' The fit keeps those statistics (kilobytes): \code{summary}, \code{vcov},
#' \code{confint}, \code{predict} with new data, \code{anova}, \code{drop1},
#' \code{add1}, \code{extractAIC} and \code{update} to any sub-model of the
#' fitted columns never read the data again, and work on a fit saved with
#' \code{saveRDS} and read in another session.
#'
#' @section Terms and their cost:
#' A formula fit takes one of three roads, recorded in \code{fit$road}:
#' \itemize{
#'   \item \code{"engine"}: every term names a column of big.matrices, and
#'     weights, offset and subset are vectors (or absent): the compiled
#'     engine reads those columns in place, on \code{threads} threads.
#'   \item \code{"terms"}: the terms engine evaluates every term in the
#'     tile, on \code{threads} threads, and accumulates factors from their
#'     codes (level counts and per-level sums, never dense indicator
#'     columns). Its grammar: numeric columns; \code{factor(g)} or
#'     \code{as.factor(g)} of a column holding whole-number codes from 1
#'     (the levels are the codes that occur, or \code{levels}), with lm's
#'     contrasts (treatment, sum, helmert, poly, a user matrix, by
#'     \code{contrasts} or \code{options("contrasts")}); interactions of
#'     numeric terms and factors (\code{x:z}, \code{f:x}, \code{f:g},
#'     \code{x * f}, and deeper); \code{I()} with \code{+ - * / ^},
#'     \code{log} (with a constant base), \code{log1p}, \code{exp},
#'     \code{sqrt}, \code{abs}; \code{poly(x, d, raw = TRUE)} as a term of
#'     its own; \code{offset()}; and \code{weights}, \code{offset} and
#'     \code{subset} written as expressions of columns in the same grammar
#'     (\code{subset} also with \code{< <= > >= == !=} and
#'     \code{& | !}). Numbers of the caller's frame may appear in them;
#'     \code{weights} and \code{subset} may also be vectors of the
#'     caller's. Not with \code{method = "qr"}.
#'   \item \code{"chunks"}: anything else (another function of a column, a
#'     logical term, a factor of codes that are not whole numbers from 1,
#'     an offset given as a vector of the caller's alongside such terms, a
#'     data.frame as \code{data}) is built by
#'     \code{\link[stats]{model.matrix}} on chunks of 4096 rows read into
#'     R, whose cross products are added in chunk order: the same numbers,
#'     on one thread and many times more slowly.
#' }
#' The levels of a factor are those of the rows of the fit, as lm's
#' model frame drops unused levels: a level that \code{subset}, or the rows
#' left out for NA, leave without a row is no level of the fit, so that the
#' reference level and the contrasts are those of the levels that remain (a
#' level given by \code{levels} or declared by a factor that no row has is
#' dropped too; rows of zero weight keep theirs). The fit is made on the
#' levels of all rows first; when rows left it, the levels are counted again
#' over the rows it kept, and only when one is then empty is the fit made
#' again on those that remain. On the terms road without weights (or with
#' weights of the caller's, none 0 among the rows of the subset) the fit's
#' own pass counts its rows' levels, and nothing is read again to find an
#' empty one. A fit straight from files or a query and a fit on
#' \code{hosts} drop such levels too: each chunk or part counts the levels
#' of the rows it keeps, the merge adds the counts, and when a level is
#' empty the fit is made again on those that remain, which reads the files,
#' the query or the hosts' files a second time (a first pass that collects
#' the factors' values reads a source a third time). Terms whose basis is computed from all of
#' the data (orthogonal \code{poly()}, \code{ns()}, \code{bs()},
#' \code{scale()}) are refused with an error: compute them as columns first.
#'
#' On the terms road, the block of X'X of a factor coded by treatment
#' contrasts or indicators (the widest such term) is diagonal, and the solve
#' eliminates it: the normal equations are solved through the Schur
#' complement of the other columns, so that a factor of G levels costs
#' about G times the square of the other columns, never a dense
#' factorisation of G + p columns. The fit keeps no G x G matrix: its
#' standard errors come from the diagonal alone. Those that hand back the
#' whole covariance build the G x G block of the levels when called:
#' \code{vcov()}, \code{summary()} (its \code{cov.unscaled}),
#' \code{predict(se.fit = TRUE)}, \code{confint()}, and \code{vcovHC()}
#' and \code{vcovCL()}. A design in which a column is aliased, or nearly,
#' with another is solved densely, column by column in lm's order, so that
#' its NA pattern is lm's; a level that no row of the fit takes (or only
#' rows of weight 0) is aliased as lm finds it, and eliminated all the same.
#'
#' @section Rank deficiency:
#' A column is aliased, as \code{lm} judges it, when what is left of it
#' after the columns before it falls below \code{1e-7} of its norm; it moves
#' to the end of the pivot and its coefficient is \code{NA}, and
#' \code{df.residual} is \eqn{n} minus the rank. Methods \code{"llt"} (the
#' default) and \code{"ldlt"} give the same numbers from the Cholesky
#' factor of the Gram with that limited pivoting; \code{"llt"} warns when
#' the design is singular to that tolerance, \code{"ldlt"} does not.
#' \code{"qr"} keeps the triangular factor of \eqn{\sqrt{W}[X y]} instead of
#' its Gram, and judges the rank on it as \code{lm} does on \eqn{X}: twice
#' the correct digits on ill-conditioned designs.
#'
#' @section Missing values:
#' Rows with NA in any column the model uses, in the response, the weights
#' or the offset leave the fit, as \code{na.action} says: \code{na.omit} (the
#' default, as \code{getOption("na.action")}), \code{na.exclude} (residuals
#' and fitted values padded with NA, as \code{lm}) or \code{na.fail}. With
#' \code{residuals = FALSE} and the engine's reading, which rows those were
#' is not known: the fit records only their number in \code{n.dropped}.
#'
#' @section Fitting on future's workers:
#' With \code{parallel = TRUE} (formula interface), the rows of \code{data}
#' are split into ranges, and each range's \code{\link{bigLmPart}} is
#' computed on the workers of the current \code{future::plan()}, one
#' future per worker: local processes, SSH hosts, a cluster
#' scheduler through future.batchtools. Each worker attaches the file-backed
#' matrix from its descriptor, reads its rows once and sends back the
#' statistics, \eqn{(p+1)^2} doubles; the parts are merged in range order.
#' The split depends on the number of rows alone (ranges of about
#' \eqn{2^{16}} rows, at most 64 per element of \code{data}), or on
#' \code{chunks}: for a given split, every plan gives the same bits.
#' \code{data} may be a big.matrix, a
#' \code{\link[bigmemory:big.matrix.descriptor-class]{big.matrix.descriptor}}, the path of a descriptor
#' file, or a list of them (files with the same columns, one model over all
#' their rows); under a multi-process plan every one must be file-backed,
#' and on several machines on a file system all of them see at the same
#' path. Each worker runs \code{threads} threads: keep workers times
#' threads at most the cores of a machine (for example
#' \code{plan(multisession, workers = 4)} with \code{threads = 2} on 8
#' cores). The fit has no residuals or fitted values in R; with
#' \code{residuals = "file"}, a second round over the same ranges has each
#' worker write those of its own rows into one file-backed big.matrix (see
#' Residuals in a file). Factor levels are collected by this process in a
#' first pass unless \code{levels} gives them.
#'
#' With \code{parallel = "mirai"}, each round goes to the daemons of mirai's
#' default compute profile (\code{mirai::daemons()}) directly, without
#' future: a round then costs little more than mirai's own round trips. The
#' tasks, the split and the merge are those of \code{parallel = TRUE}, so the
#' fit has the same bits.
#'
#' \strong{Data that stay where they are.} With \code{hosts}, \code{data}
#' is a vector of descriptor file paths, each read only by the daemons of
#' the mirai compute profile \code{hosts} names for it (one profile per
#' machine, each started with \code{mirai::daemons(..., .compute = name)}).
#' The paths are those the host sees, relative to its working directory or
#' absolute; this process never opens the files: a first round asks each
#' host for its rows, columns and the values of the columns used in
#' factors (unless \code{levels} gives them). The parts are merged in the
#' order of \code{data}, so the fit has the bits of the same files fitted
#' under any plan. Such a fit cannot write a residual file (the hosts share
#' no file system).
#'
#' @section Residuals in a file:
#' When two R vectors of length \eqn{n} do not fit in memory,
#' \code{residuals = "file"} writes the residuals and fitted values into a
#' new file-backed big.matrix of type double with one row per row of the data
#' and the columns \code{"residuals"} and \code{"fitted"}, beside the data's
#' backing file: \file{<name>-residuals.bin} and its descriptor
#' \file{<name>-residuals.desc}, for data in \file{<name>.bin}. An existing
#' file of that name is never overwritten: remove it, or give
#' \code{residuals} a file-backed big.matrix of that shape (for example the
#' one attached from that descriptor) to write into. The rows are those of
#' the data, whatever \code{na.action}: rows left out of the fit (by
#' \code{subset} or for missing values) hold NA, as \code{na.exclude} pads
#' them. The file is written in blocks of rows, so that the fit's memory does
#' not grow with \eqn{n}. \code{residuals(fit)} and \code{fitted(fit)} then
#' return one-column big.matrix views of the file, which Kestrova's
#' \code{colMeans}, \code{colMins} and the like read in place; the fit
#' keeps the file's descriptor, so they work in another session on the same
#' file system. With \code{parallel = TRUE}, workers write disjoint rows of
#' the same file: on one machine, or on a file system that keeps concurrent
#' writes of several hosts to one file coherent.
#'
#' @param x a formula (the model), a \code{\link[bigmemory]{big.matrix}}
#'   of any element type (the model matrix), or a \code{"bigLmPart"} (the
#'   fit is solved from its statistics; see \code{\link{bigLmPart}});
#'   \code{formula} is the same argument by its lm name.
#' @param formula the model formula, as for \code{lm}.
#' @param data a big.matrix with column names, a list of big.matrices with
#'   the same columns, or a data.frame.
#' @param subset,weights,offset as for \code{lm}: expressions of the columns
#'   of \code{data}, a column name, or R vectors with one value per row.
#' @param na.action \code{na.omit}, \code{na.exclude} or \code{na.fail}, as a
#'   function or its name.
#' @param method \code{"llt"}, \code{"ldlt"} or \code{"qr"}; see Rank
#'   deficiency.
#' @param threads threads of the passes over a big.matrix; see
#'   \code{\link{kestrovaThreads}}.
#' @param residuals whether to form the residuals and fitted values (a
#'   second pass over the data): \code{TRUE} for R vectors, \code{FALSE}
#'   for none, \code{"file"} or a file-backed big.matrix with one row per row
#'   of the data and two double columns to write them there (see Residuals in
#'   a file). Without R vectors, \code{summary} prints no residual quantiles.
#' @param levels a named list giving, for columns of \code{data} used in a
#'   factor, their values: it spares the first pass over them.
#' @param contrasts as for \code{lm}: a named list, for factors of the
#'   model (named as in the formula, e.g. \code{`factor(g)`}), of a
#'   contrasts function, its name, or a matrix.
#' @param parallel \code{FALSE} for a fit in this process; \code{TRUE} to
#'   compute it on the workers of the current future plan (needs the package
#'   future), or \code{"mirai"} on mirai's daemons directly (needs the
#'   package mirai); see Fitting on future's workers.
#' @param hosts with \code{parallel}, for data that stay on the machines
#'   that hold them: a character vector naming, for each path of
#'   \code{data}, the mirai compute profile whose daemons alone read it;
#'   in the order of \code{data}, or named by its paths. \code{NULL} (the
#'   default) lets any worker read any file.
#' @param chunks with \code{parallel = TRUE}, the number of row ranges of each
#'   element of \code{data}; \code{NULL} for a number set by its rows alone.
#' @param y the response of the matrix interface: a numeric vector with one
#'   value per row of \code{x}.
#' @param blocks accepted for compatibility with callers that pass it, and
#'   checked (a whole number of at least 1), but it changes nothing: the
#'   engine splits the rows into tiles by the shape of \code{x} alone, so the
#'   fit is the same for any value.
#' @param tol lm's tolerance of the rank (see Rank deficiency): \code{1e-7}
#'   by default; NIST's Filip, for one, needs \code{tol = 1e-10}. Sub-models
#'   from \code{update}, \code{drop1} and \code{add1} keep it. Not taken by
#'   \code{parallel = TRUE}.
#' @param ... none: an argument of another name is an error.
#' @return An object of class \code{"kestrovaLm"} (a class of Kestrova's own
#'   name, so that the methods of another package's \code{bigLm} or
#'   \code{bigGlm} never take a Kestrova fit; it does not inherit from
#'   \code{"lm"}, whose other methods would need the model's rows), a list
#'   with, as \code{lm}:
#'   \code{coefficients} (NA when aliased), \code{residuals},
#'   \code{fitted.values} (both NULL with \code{residuals = FALSE} or in a
#'   file, when \code{residual.file} holds the file's descriptor),
#'   \code{rank}, \code{df.residual}, \code{weights}, \code{na.action},
#'   \code{call}, \code{terms}, \code{xlevels}, \code{contrasts},
#'   \code{assign}; and \code{sigma} (also as \code{s}), \code{se},
#'   \code{pivot}, \code{method}, \code{statistics} (the accumulated
#'   statistics), \code{nobs}. Residuals and fitted values are named by the
#'   row names of the data when it has them.
#' @seealso \code{\link{summary.kestrovaLm}}, \code{\link{predict.kestrovaLm}},
#'   \code{\link{anova.kestrovaLm}}, \code{\link{update.kestrovaLm}}
#' @examples
#' X <- cbind(a = rnorm(100), b = rnorm(100), g = sample(1:3, 100, TRUE))
#' y <- drop(X[, 1:2] %*% c(2, 3)) + X[, "g"] + rnorm(100)
#' bm <- bigmemory::as.big.matrix(cbind(y = y, X))
#' fit <- bigLm(y ~ a + b, data = bm)
#' summary(fit)
#' anova(fit)
#' update(fit, . ~ . - b)             # from the stored statistics
#' bigLm(y ~ a + factor(g), data = bm)
#'
#' # the matrix interface
#' x <- bigmemory::as.big.matrix(cbind(`(Intercept)` = 1, X[, 1:2]))
#' bigLm(x, y)
#' @export
bigLm <- function(x, ...) UseMethod("bigLm")

# bigLm(data = bm, formula = y ~ a): UseMethod() dispatched on `data`, the
# first argument given; the formula method, evaluated in the caller's frame
# so that the arguments are found where they were given.
asFormulaCall <- function(call) {
    call[[1L]] <- bigLm.formula
    call
}

#' @rdname bigLm
#' @export
bigLm.default <- function(x, ...) {
    if (missing(x) && "formula" %in% names(sys.call()))
        return(eval(asFormulaCall(sys.call()), parent.frame()))
    if (missing(x))
        stop("give the model: a formula and 'data', or a big.matrix 'x' and 'y'", call. = FALSE)
    stop(sprintf("'x' must be a big.matrix, not %s (or give a formula and 'data')",
                 describe(x)), call. = FALSE)
}

#' @rdname bigLm
#' @export
bigLm.big.matrix <- function(x, y, method = c("llt", "ldlt", "qr"), blocks = 1L, threads = NULL,
                             residuals = TRUE, weights = NULL, offset = NULL, na.action, tol = 1e-7,
                             ...) {
    if (missing(x) && "formula" %in% names(sys.call()))
        return(eval(asFormulaCall(sys.call()), parent.frame()))
    call <- match.call()
    call[[1L]] <- as.name("bigLm")
    checkBigMatrix(x, "x")
    method <- match.arg(method)
    if (isTRUE(list(...)$parallel))
        stop("parallel = TRUE fits the formula interface: give a formula and file-backed 'data'",
             call. = FALSE)
    checkDots("bigLm", ..., allowed = "parallel")
    if (missing(y)) stop("'y' is missing: give the response, one value per row of 'x'", call. = FALSE)
    if (!(is.numeric(y) || is.logical(y)) || is.matrix(y) && ncol(y) != 1L)
        stop("'y' must be a numeric vector, not ", describe(y), call. = FALSE)
    n <- nrow(x)
    if (length(y) != n)
        stop(sprintf("'y' must have one value per row of 'x' (%.0f), not %.0f", n, length(y)),
             call. = FALSE)
    if (typeof(x) == "raw")
        stop("'x' must be a big.matrix of type \"double\", \"float\", \"integer\", \"short\" or \"char\", not \"raw\"",
             call. = FALSE)
    checkBlocks(blocks)
    naAction <- naActionName(if (missing(na.action)) NULL else na.action)
    weights <- rowVector(weights, n, "weights")
    offset <- rowVector(offset, n, "offset")
    threads <- kestrovaThreads(threads)
    target <- residualTarget(residuals, x, n, create = FALSE)
    p <- ncol(x)
    names <- colnames(x)
    if (is.null(names)) names <- paste0("X", seq_len(p))
    withOffset <- !is.null(offset) && !isTRUE(residuals)
    both <- if (withOffset)
        passWithOffsetStats(method, x, seq_len(p), FALSE, as.double(y), offset, weights = weights, threads = threads)
    pass <- if (withOffset) both$pass else
        accumulate(method, x, columns = seq_len(p), intercept = FALSE, response = as.double(y),
                   offset = offset, weights = weights, threads = threads)
    refuseInfiniteResponse(y, pass, p, weighted = !is.null(weights))
    if (naAction == "na.fail" && pass$dropped > 0) stop("missing values in object", call. = FALSE)
    stats <- newStats(pass, names, kind = if (method == "qr") "qr" else "gram")
    if (!is.null(offset)) stats$offset <- if (withOffset) both$offset else NA
    model <- list(interface = "matrix", call = call, method = method, intercept = hasOnes(pass, p),
                  x = x, columns = seq_len(p), engineIntercept = FALSE, assign = NULL, terms = NULL,
                  weights = weights, offset = offset, naAction = naAction, dataNames = names,
                  tol = checkTol(tol),
                  full = list(assign = seq_len(p), labels = names))
    fit <- fitFromStats(stats, model)
    if (!is.null(target)) {
        fit <- fitWithResidualFile(fit, residuals, x, n, function(target)
            writeResiduals(fit, list(list(data = x, n = n)), target,
                           list(weights = weights, offset = offset), y = as.double(y), threads = threads))
        fit$n.dropped <- pass$dropped
    } else if (residuals) {
        fit <- withResiduals(fit, list(list(data = x, n = n, rownames = rownames(x))),
                             y = as.double(y), mask = NULL, threads = threads)
    } else fit$n.dropped <- pass$dropped
    fit
}

#' @rdname bigLm
#' @export
bigLm.formula <- function(x, data, subset, weights, na.action, offset,
                          method = c("llt", "ldlt", "qr"), threads = NULL, residuals = TRUE,
                          levels = NULL, formula = x, parallel = FALSE, chunks = NULL, hosts = NULL,
                          tol = 1e-7, contrasts = NULL, ...) {
    if (!missing(data) && isDataSource(data)) {
        # The levels of the rows the fit keeps, as its chunks count them
        # (kept_levels.R); the call matched as the source's entry matches it.
        kept <- fitOnKeptLevels(match.call(sourceLmEntry, sys.call(), envir = parent.frame()), parent.frame(),
                                levels, "bigLm")
        if (!is.null(kept)) return(kept)
        return(sourceFitCall(sys.call(), parent.frame(), sourceLmEntry))
    }
    # `y ~ x | g`: the factors after the bar are absorbed (fixed_effects.R).
    if (hasAbsorbed(formula)) return(eval(absorbedCall(match.call()), parent.frame()))
    # The levels of the rows the fit keeps, as lm's (kept_levels.R).
    if (!is.null(fit <- fitOnKeptLevels(match.call(), parent.frame(), levels, "bigLm"))) return(fit)
    checkDots("bigLm", ...)
    call <- match.call()
    call[[1L]] <- as.name("bigLm")
    names(call)[names(call) == "x"] <- "formula"
    # The formula first, as lm's call has it: bigLm() dispatches on the first
    # argument given, and eval(getCall(fit)) must reach this method again.
    first <- which(names(call) == "formula")
    call <- call[c(1L, first, setdiff(seq_along(call)[-1L], first))]
    env <- parent.frame()
    exprs <- list(weights = if (!missing(weights)) substitute(weights),
                  offset = if (!missing(offset)) substitute(offset),
                  subset = if (!missing(subset)) substitute(subset))
    method <- match.arg(method)
    if (missing(data)) stop("'data' is missing: give the big.matrix the formula's columns are in",
                            call. = FALSE)
    engine <- parallelEngine(parallel)
    if (!is.null(hosts) && is.null(engine))
        stop("'hosts' places the files of a parallel fit: give parallel = TRUE or \"mirai\" with it",
             call. = FALSE)
    if (!is.null(engine) && !missing(tol))
        stop("'tol' is not taken by a fit with parallel = TRUE, whose parts are solved with lm's 1e-7",
             call. = FALSE)
    if (!is.null(engine))
        return(parallelFit(formula, data, exprs, env, method,
                           naActionName(if (missing(na.action)) NULL else na.action),
                           kestrovaThreads(threads), levels, chunks,
                           if (!missing(residuals)) residuals, call, engine, hosts))
    if (!is.null(chunks)) stop("'chunks' splits the rows of a fit with parallel = TRUE", call. = FALSE)
    threads <- kestrovaThreads(threads)
    des <- modelDesign(formula, data, exprs$subset, exprs$weights, exprs$offset,
                       if (!missing(na.action)) na.action, levels, contrasts, env)
    sources <- des$sources
    naAction <- des$naAction
    tt <- des$terms
    multi <- multiResponse(tt, sources)
    if (!is.null(multi)) return(bigLmMulti(call, tt, multi, env))
    checkOneResponse(tt, sources)
    n <- des$n
    target <- residualTarget(residuals, data, n, create = FALSE)
    road <- designRoad(des, method)
    if (road$road == "terms")
        return(termsLinearFit(des, road$layout, method, threads, residuals, call, target, checkTol(tol)))
    perRow <- designRows(des)
    mask <- perRow$mask
    weights <- perRow$weights
    offset <- perRow$offset
    model <- modelOfFormula(tt, sources, levels, env, method, naAction)
    model$call <- call
    model$tol <- checkTol(tol)
    model$weights <- weights
    model$offset <- offset
    model$data <- data
    model$mask <- mask
    model$contrastsArg <- contrasts
    # Fitted values kept in memory give summary its model sum of squares
    # with an offset; otherwise the offset's statistics do.
    model$formOffsetStats <- !isTRUE(residuals)
    built <- accumulateSources(model, sources, mask, weights, offset, threads)
    if (naAction == "na.fail" && built$stats$dropped > 0) stop("missing values in object", call. = FALSE)
    model$assign <- built$assign
    model$contrasts <- built$contrasts
    model$exprs <- exprs
    # The rows' weights and offset as given, for a sub-model fitted again
    # on other rows (update() after rows were left out for NA).
    model$rowWeights <- weights
    model$rowOffset <- offset
    model$dataNames <- sources[[1L]]$names
    model$full <- list(assign = built$assign, labels = attr(model$terms, "term.labels"))
    model$allTerms <- model$terms
    model$allColumns <- model$columns
    model$allIntercept <- model$intercept
    fit <- fitFromStats(built$stats, model)
    fit$road <- if (model$interface == "engine") "engine" else "chunks"
    if (!is.null(target)) {
        fit <- fitWithResidualFile(fit, residuals, data, n, function(target)
            writeResiduals(fit, sources, target, perRow, threads = threads))
    } else if (residuals) {
        y <- if (model$interface == "engine")
            unlist(lapply(sources, function(s) as.double(s$data[, model$response])), use.names = FALSE)
        fit <- withResiduals(fit, sources, y = y, mask = mask, threads = threads)
    }
    fit
}

# One response: lm fits a matrix response (cbind(y1, y2) ~ x) as a
# multi-response "mlm", which bigLm does not, and model.response() of such
# a frame would give its first column alone. Read on the first row.
checkOneResponse <- function(tt, sources) {
    lhs <- tt[[2L]]
    if (is.name(lhs)) return(invisible())
    src <- sources[[1L]]
    if (!src$n) return(invisible())
    vars <- intersect(all.vars(lhs), src$names)
    value <- tryCatch(eval(lhs, readRows(src, 1L, vars), environment(tt)), error = function(e) NULL)
    if (NCOL(value) > 1L)
        stop(sprintf(paste0("the response %s has %d columns: bigLm fits one response; fit each ",
                            "column as its own model"), deparse(lhs), NCOL(value)), call. = FALSE)
    invisible()
}

# The accumulating pass of a method: the Gram, or the QR factor.
# A design whose squares leave the range of a double is read again with its
# columns scaled (see scaledPass).
accumulate <- function(method, x, ...) {
    if (method != "qr") {
        pass <- accumulateGram(x, ..., dropIncomplete = TRUE)
        return(if (rangeLost(pass)) scaledPass("gram", x, ...) %||% pass else pass)
    }
    pass <- accumulateQR(x, ..., dropIncomplete = TRUE)
    if (rangeLost(pass)) scaledPass("qr", x, ...) %||% pass else pass
}

# A column of ones among the columns of the model matrix, read from the
# statistics: a column whose weighted sum and sum of squares both equal the
# weight sum has no spread about 1, so it is 1 on every row of the fit.
hasOnes <- function(pass, p) {
    if (!p || !pass$count) return(FALSE)
    g <- if (!is.null(pass$gram)) diag(pass$gram)[seq_len(p)] else colSums(pass$R^2)[seq_len(p)]
    if (!is.null(pass$scale)) g <- g / pass$scale[seq_len(p)]^2
    s <- pass$sums[seq_len(p)]
    any(s == pass$weight.sum & abs(g - pass$weight.sum) <= 1e-12 * pass$weight.sum)
}

# lm's tol: a column is aliased when what is left of it after the columns
# before it is below tol of its norm.
checkTol <- function(tol) {
    if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || tol >= 1)
        stop("'tol' must be a number in [0, 1), as for lm, not ", describe(tol), call. = FALSE)
    as.double(tol)
}

checkBlocks <- function(blocks) {
    if (!is.numeric(blocks) || length(blocks) != 1L || is.na(blocks) || blocks < 1 ||
        blocks != trunc(blocks) || blocks > .Machine$integer.max)
        stop("'blocks' must be a single whole number between 1 and ", .Machine$integer.max,
             ", not ", describe(blocks), call. = FALSE)
}

# One pass over every source, merged in order.
accumulateSources <- function(model, sources, mask, weights, offset, threads) {
    kind <- if (model$method == "qr") "qr" else "gram"
    stats <- NULL
    start <- 0
    info <- NULL
    # The rows' slices of the per-row vectors; a source of all rows takes
    # them whole, without a vector of n row numbers.
    slice <- function(v, src) {
        if (is.null(v) || length(v) == src$n) return(v)
        v[start + seq_len(src$n)]
    }
    for (src in sources) {
        m <- slice(mask, src)
        w <- slice(weights, src)
        o <- slice(offset, src)
        start <- start + src$n
        if (model$interface == "engine") {
            withOffset <- !is.null(o) && isTRUE(model$formOffsetStats)
            both <- if (withOffset)
                passWithOffsetStats(model$method, src$data, model$columns, model$intercept, model$response,
                                    o, m, w, threads)
            pass <- if (withOffset) both$pass else
                accumulate(model$method, src$data, columns = model$columns,
                           intercept = model$intercept, response = model$response, offset = o,
                           mask = m, weights = w, threads = threads)
            names <- c(if (model$intercept) "(Intercept)", attr(model$terms, "term.labels"))
            info <- list(names = names, assign = c(if (model$intercept) 0L, seq_along(model$columns)),
                         contrasts = NULL)
            if (withOffset) info$offset <- both$offset
        } else {
            chunked <- accumulateChunks(src, model$terms, model$vars, model$levels, model$contrastsArg,
                                        m, w, o, kind)
            pass <- chunked$pass
            info <- chunked[c("names", "assign", "contrasts", "offset")]
        }
        s <- newStats(pass, info$names, kind)
        s$offset <- info$offset %||% (if (!is.null(o)) NA)
        stats <- if (is.null(stats)) s else mergeStats(stats, s)
    }
    c(list(stats = stats), info[c("assign", "contrasts")])
}

# The statistics of one source from its chunks, as the engine forms them
# (rows scaled by sqrt(w), the offset subtracted from y), summed in chunk order.
accumulateChunks <- function(src, tt, vars, xlev, contrasts, mask, weights, offset, kind) {
    acc <- NULL
    R <- NULL
    sums <- 0
    count <- 0
    wsum <- 0
    incomplete <- integer(0)
    info <- NULL
    off <- NULL
    for (rows in chunksOf(src$n)) {
        m <- chunkModel(src, rows, tt, vars, xlev, contrasts,
                        if (!is.null(mask)) mask[rows], if (!is.null(weights)) weights[rows],
                        if (!is.null(offset)) offset[rows])
        if (is.null(info)) info <- list(names = colnames(m$X), assign = attr(m$X, "assign"),
                                        contrasts = attr(m$X, "contrasts"))
        incomplete <- c(incomplete, rows[m$incomplete])
        yy <- if (is.null(m$offset)) m$y else m$y - m$offset
        Z <- cbind(m$X, yy)
        w <- if (is.null(m$weights)) rep(1, nrow(Z)) else m$weights
        nz <- w != 0
        Z <- Z[nz, , drop = FALSE]
        w <- w[nz]
        if (!is.null(m$offset)) {
            o <- m$offset[nz]
            one <- list(cross = drop(crossprod(Z[, -ncol(Z), drop = FALSE], w * o)),
                        square = sum(w * o^2), sum = sum(w * o))
            off <- if (is.null(off)) one else mergeOffsetStats(off, one)
        }
        sums <- sums + colSums(Z * w)
        count <- count + length(w)
        wsum <- wsum + sum(w)
        S <- Z * sqrt(w)
        if (kind == "gram") acc <- if (is.null(acc)) crossprod(S) else acc + crossprod(S)
        else {
            # qr() stops at a value that is not finite; the Gram keeps it in
            # its sums, which fitFromStats() reads.
            bad <- colSums(!is.finite(Z)) > 0
            if (any(bad)) infiniteColumns(colnames(m$X)[bad[-ncol(Z)]], bad[ncol(Z)])
            R <- triangularOf(rbind(R, S))
        }
    }
    if (is.null(info)) stop("'data' has no rows", call. = FALSE)
    pass <- list(gram = unname(acc), R = unname(R), sums = unname(sums), count = count,
                 weight.sum = wsum, dropped = length(incomplete))
    c(info, list(pass = pass, incomplete = incomplete, offset = off))
}

# X b + offset of the rows of one source that are in the fit, by chunks.
chunkFitted <- function(src, tt, vars, xlev, contrasts, mask, weights, offset, b) {
    out <- list()
    for (rows in chunksOf(src$n)) {
        m <- chunkModel(src, rows, tt, vars, xlev, contrasts,
                        if (!is.null(mask)) mask[rows], if (!is.null(weights)) weights[rows],
                        if (!is.null(offset)) offset[rows])
        f <- drop(m$X %*% b)
        if (!is.null(m$offset)) f <- f + m$offset
        out[[length(out) + 1L]] <- list(used = rows[m$used], fitted = f, y = m$y, offset = m$offset)
    }
    list(used = unlist(lapply(out, `[[`, "used"), use.names = FALSE),
         offset = unlist(lapply(out, `[[`, "offset"), use.names = FALSE),
         fitted = unlist(lapply(out, `[[`, "fitted"), use.names = FALSE),
         y = unlist(lapply(out, `[[`, "y"), use.names = FALSE))
}

# The fit of the model from its statistics: nothing here reads the data.
fitFromStats <- function(stats, model, cols = seq_along(stats$names)) {
    checkCases(stats, model$weights)
    refuseInfinite(stats, cols)
    # The factors' indicator columns, marked from the model whatever road
    # accumulated the statistics, for the solve's rank rule and for those
    # of anova, drop1 and update, which read the statistics kept here.
    if (stats$kind == "gram") stats$indicators <- modelIndicators(model, stats$names)
    sol <- solveStats(stats, cols, tol = model$tol %||% aliasTolerance)
    names <- stats$names[cols]
    p <- length(cols)
    if (model$method == "llt" && sol$rank < p) {
        alias <- names[sol$pivot[seq_len(p) > sol$rank]]  # all of them at rank 0
        warning(sprintf(paste0(
            "X'X is singular to lm's tolerance (rank %d of %d columns): %s %s aliased, their ",
            "coefficients NA as lm gives them; method = \"ldlt\" or \"qr\" fits this design without a warning"),
            sol$rank, p, paste(alias, collapse = ", "), if (length(alias) == 1L) "is" else "are"),
            call. = FALSE)
    }
    n <- stats$count
    if (n <= .Machine$integer.max) n <- as.integer(n)
    rdf <- n - sol$rank
    sigma <- sqrt(sol$rss / rdf)
    if (rdf <= 0) sigma <- NaN
    se <- rep(NA_real_, p)
    if (sol$rank) {
        v <- keptVariances(sol)
        v[v < 0] <- 0  # not pmax(): its argument checks cost more than the rest of this step
        se[sol$pivot[seq_len(sol$rank)]] <- sqrt(v) * sigma
    }
    fit <- list(coefficients = sol$coefficients, se = se, rank = sol$rank, pivot = sol$pivot,
                df.residual = rdf, sigma = sigma, s = sigma, rss = sol$rss,
                residuals = NULL, fitted.values = NULL, effects = sol$effects,
                weights = model$weights, offset = model$offset, na.action = NULL,
                nobs = n, n = n, n.dropped = stats$dropped,
                assign = if (!is.null(model$assign)) model$assign[cols],
                terms = model$terms, xlevels = model$xlevels, contrasts = model$contrasts,
                call = model$call, method = model$method, intercept = model$intercept,
                interface = model$interface, statistics = stats, columns = cols,
                solution = sol, model = model[setdiff(names(model), c("call", "weights", "offset"))])
    class(fit) <- "kestrovaLm"
    fit
}

# Inf is no missing value: lm refuses it ("NA/NaN/Inf in 'x'"), and in the
# Gram it makes its column look aliased, or every coefficient NaN. A column
# that held one has a sum that is not finite (both kinds of statistics keep
# the column sums), which names it without another pass.
# Inf is no missing value: lm refuses it, and it would spread into every
# coefficient. The pass's sum of y over the rows it took is finite only when
# none of them holds an infinity, so y itself is searched (a loop over n on
# one thread) only when that sum is not finite, or when rows the sum did
# not see (left out for NA, or weighted) could hide one.
refuseInfiniteResponse <- function(y, pass, p, weighted) {
    if (is.finite(pass$sums[p + 1L]) && !pass$dropped && !weighted) return(invisible())
    if (!any(is.infinite(y))) return(invisible())
    bad <- which(is.infinite(y))
    stop(sprintf("'y' must hold finite values or NA, but holds %d infinite values (the first, %s, at row %d)",
                 length(bad), format(y[bad[1L]]), bad[1L]), call. = FALSE)
}

refuseInfinite <- function(stats, cols) {
    q <- length(stats$names) + 1L
    bad <- c(cols, q)[!is.finite(stats$sums[c(cols, q)])]
    if (length(bad)) infiniteColumns(stats$names[setdiff(bad, q)], q %in% bad)
}

infiniteColumns <- function(names, response) {
    if (!length(names))
        stop("the response holds infinite values: lm refuses them; make them NA to leave their rows ",
             "out of the fit", call. = FALSE)
    stop(sprintf(paste0("the model column%s %s hold%s infinite values: lm refuses them (NA/NaN/Inf ",
                        "in 'x'); make them NA to leave their rows out of the fit"),
                 if (length(names) > 1L) "s" else "", paste(names, collapse = ", "),
                 if (length(names) > 1L) "" else "s"), call. = FALSE)
}

# The residuals and fitted values of a fit, by a second pass over its data
# (the engine's row products, or the chunks' model matrices), and the rows
# that left it for NA. Sources are read in order; `y` is the response of
# all their rows.
withResiduals <- function(fit, sources, y, mask, threads) {
    model <- fit$model
    chunked <- model$interface == "chunks"
    b <- fit$coefficients
    b[is.na(b)] <- 0
    fused <- NULL
    # One source is the common case: no closures over the sources for it.
    one <- length(sources) == 1L
    total <- if (one) as.double(sources[[1L]]$n) else sum(vapply(sources, function(s) as.double(s$n), 0))
    offset <- fit$offset
    weights <- fit$weights
    if (chunked) {
        start <- 0
        parts <- lapply(sources, function(src) {
            rows <- start + seq_len(src$n)
            start <<- start + src$n
            r <- chunkFitted(src, model$terms, model$vars, model$levels, model$contrasts,
                             if (!is.null(mask)) mask[rows], if (!is.null(weights)) weights[rows],
                             if (!is.null(offset)) offset[rows], b)
            r$used <- r$used + rows[1L] - 1
            r
        })
        used <- unlist(lapply(parts, `[[`, "used"), use.names = FALSE)
        # The offset of the rows in the fit, formula terms included, as lm keeps it.
        chunkOffset <- unlist(lapply(parts, `[[`, "offset"), use.names = FALSE)
        fitted <- unlist(lapply(parts, `[[`, "fitted"), use.names = FALSE)
        y <- unlist(lapply(parts, `[[`, "y"), use.names = FALSE)
    } else {
        used <- NULL
        # One source: one pass forms fitted and residuals in C++ and counts
        # the rows out of the fit (NA, or outside the subset), so that a fit
        # without any needs no further loop over n here; with some, only the
        # rows in the fit are picked out.
        fused <- if (length(sources) == 1L)
            fusedResiduals(sources[[1L]]$data, model, b, y, offset, weights, mask, threads)
        if (!is.null(fused) && fused$missing == 0) {
            fitted <- fused$fitted
            residuals <- fused$residuals
        } else if (!is.null(fused)) {
            used <- which(!outOfFit(fused$fitted, y, weights, mask))
            fitted <- fused$fitted[used]
            residuals <- fused$residuals[used]
        } else {
            product <- function(src) rowProducts(src$data, model$columns, model$engineIntercept, b, threads)
            # One source needs no unlist(), which would copy the n values.
            fitted <- if (length(sources) == 1L) product(sources[[1L]]) else
                unlist(lapply(sources, product), use.names = FALSE)
            # Vectors of length n for the rows left out are made only when some are.
            anyLeftOut <- !is.null(mask) || anyNA(fitted) || anyNA(y) ||
                (!is.null(weights) && anyNA(weights)) || (!is.null(offset) && anyNA(offset))
            if (!is.null(offset)) fitted <- fitted + offset
            if (anyLeftOut) {
                used <- which(!outOfFit(fitted, y, weights, mask))
                if (length(used) < total) {
                    fitted <- fitted[used]
                    y <- y[used]
                } else used <- NULL
            }
        }
    }
    if (is.null(fused)) residuals <- y - fitted
    rn <- sourceRowNames(sources)
    hasNames <- !is.null(rn)
    if (hasNames) {
        names(residuals) <- names(fitted) <- if (is.null(used)) rn else rn[used]
    }
    # Rows left for NA, numbered among the rows of the subset as lm numbers them.
    inFit <- if (is.null(used)) NULL else used
    candidates <- if (is.null(mask)) seq_len(total) else which(mask)
    # The rows in the fit are among the candidates: as many means the same
    # rows, with no match of n row numbers.
    omitted <- if (is.null(inFit) || length(inFit) == length(candidates)) integer(0) else
        which(!candidates %in% inFit)
    if (length(omitted)) {
        fit$na.action <- naActionOf(omitted, candidates[omitted], rn, model$naAction)
        if (!is.null(fit$weights)) fit$weights <- fit$weights[inFit]
        if (!is.null(fit$offset)) fit$offset <- fit$offset[inFit]
    } else if (!is.null(mask)) {
        if (!is.null(fit$weights)) fit$weights <- fit$weights[inFit %||% which(mask)]
        if (!is.null(fit$offset)) fit$offset <- fit$offset[inFit %||% which(mask)]
    }
    if (chunked && length(chunkOffset)) fit$offset <- chunkOffset
    fit$residuals <- residuals
    fit$fitted.values <- fitted
    fit$n <- length(residuals)
    fit
}

# The row names of sources read in order, NA for a source without them;
# NULL, and no vector of n names, when none has them.
sourceRowNames <- function(sources) {
    if (all(vapply(sources, function(s) is.null(s$rownames), NA))) return(NULL)
    if (length(sources) == 1L) return(sources[[1L]]$rownames)
    unlist(lapply(sources, function(s) if (is.null(s$rownames)) rep(NA_character_, s$n) else s$rownames),
           use.names = FALSE)
}

# lm's na.action for the rows left out for a missing value: `omitted`
# numbers them among the rows of the subset, `rows` among all rows, which
# name them (by `rn`, the row names, when there are some).
naActionOf <- function(omitted, rows, rn, naAction) {
    if (naAction == "na.fail") stop("missing values in object", call. = FALSE)
    names(omitted) <- if (!is.null(rn)) rn[rows] else as.character(rows)
    class(omitted) <- if (naAction == "na.exclude") "exclude" else "omit"
    omitted
}

# The residual pass over one big.matrix (all its rows): list(fitted,
# residuals, missing), fitted including the offset and `missing` the count
# of rows out of the fit (outOfFit()'s rule: NA in fitted, y or the weight,
# or outside the mask).
fusedResiduals <- function(x, model, b, y, offset, weights, mask, threads) {
    .Call("residuals_big", x@address, as.integer(model$columns), isTRUE(model$engineIntercept), as.double(b),
          as.double(y), if (!is.null(offset)) as.double(offset), kestrovaThreads(threads),
          if (!is.null(weights)) as.double(weights), if (!is.null(mask)) as.logical(mask), PACKAGE = "Kestrova")
}

# The rows of a product pass that are not in the fit: outside the mask, or
# with NA in the fitted value (which holds the offset), the response or the
# weight.
outOfFit <- function(fitted, y, weights, mask) {
    out <- is.na(fitted) | is.na(y)
    if (!is.null(weights)) out <- out | is.na(weights)
    if (!is.null(mask)) out <- out | !mask
    out
}
