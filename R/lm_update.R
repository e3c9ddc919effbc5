# update() of a fit, two ways: a new formula whose columns are among those
# the statistics hold is solved from them alone; new rows are accumulated
# and added to the statistics, as one fit over all the rows would have them.

#' Update a bigLm fit: another model of the same columns, or more rows
#'
#' \code{update(fit, . ~ . - b)} fits any model whose columns are among
#' those the fit accumulated, from the stored statistics alone: no data is
#' read, so model selection costs a factorisation per model whatever the
#' number of rows. A term outside that set, or a change of coding (dropping
#' the intercept of a model with factors), needs a new fit and is refused.
#'
#' \code{update(fit, moredata)} accumulates the rows of \code{moredata} (a
#' big.matrix, a data.frame with the columns of the data, or a list of
#' them; for the matrix interface a big.matrix with \code{y}) and adds them
#' to the stored statistics: the result is the fit over all rows, as
#' \code{biglm}'s \code{update}. Factor levels stay those of the first fit;
#' a new level is an error. Weights, offset and subset given as expressions
#' of columns are evaluated on the new rows; vectors must be given again.
#'
#' When the fit left rows out for missing values, a sub-model is fitted
#' again from the data instead, as \code{lm} fits it: on the rows complete
#' in the columns it keeps (lm's rows and numbers; with residuals when the
#' fit had them). That reads the data once more (twice with residuals), and
#' needs the data the fit read still to be there.
#'
#' Other fits from either form keep no residuals or fitted values (those would
#' need another pass over all the rows): \code{summary} prints none.
#'
#' @param object a \code{"kestrovaLm"} fit.
#' @param formula. a formula, as for \code{\link[stats]{update.formula}}, or
#'   the new rows.
#' @param y the response of new rows for the matrix interface.
#' @param weights,offset,subset of the new rows, when the fit's were R vectors.
#' @param threads threads of the pass over new rows.
#' @param evaluate \code{FALSE} gives the call that would make the fit,
#'   as \code{update()} of an \code{lm} does (\code{step()} asks for it).
#' @param ... none: an argument of another name is an error.
#' @return A \code{"kestrovaLm"} fit.
#' @examples
#' X <- cbind(y = rnorm(200), a = rnorm(200), b = rnorm(200))
#' bm <- bigmemory::as.big.matrix(X)
#' fit <- bigLm(y ~ a + b, data = bm)
#' update(fit, . ~ . - b)
#' half <- bigLm(y ~ a + b, data = bigmemory::as.big.matrix(X[1:100, ]))
#' all.equal(coef(update(half, as.data.frame(X[101:200, ]))), coef(fit))
#' @export
update.kestrovaLm <- function(object, formula., y = NULL, weights = NULL, offset = NULL, subset = NULL,
                         threads = NULL, evaluate = TRUE, ...) {
    checkDots("update", ...)
    if (missing(formula.)) stop("give a new formula or new rows to update()", call. = FALSE)
    # A character string is a formula, as update.formula() reads it: step()
    # and drop1() pass their models as strings such as "~ . - b".
    if (is.character(formula.)) formula. <- stats::as.formula(formula.)
    if (!isTRUE(evaluate) && !isFALSE(evaluate))
        stop("'evaluate' must be TRUE or FALSE", call. = FALSE)
    if (!evaluate) {
        # The call that makes the fit, with the fit itself in it: the new
        # model comes from its statistics, not from a fresh call of bigLm().
        args <- list(object, formula., y = y, weights = weights, offset = offset, subset = subset,
                     threads = threads)
        return(as.call(c(list(quote(stats::update)), args[!vapply(args, is.null, NA)])))
    }
    if (inherits(formula., "formula")) {
        fit <- if (object$statistics$dropped > 0) refitRows(object, formula., threads)
               else subModelFit(object, formula.)
        return(fit)
    }
    moreRows(object, formula., y, weights, offset, subset, threads, substitute(weights),
             substitute(offset), substitute(subset), parent.frame())
}

subModelFit <- function(object, formula.) {
    model <- object$model
    full <- model$full
    newFormula <- stats::update.formula(formula(object), formula.)
    if (object$interface == "matrix") {
        tt <- stats::terms(newFormula)
        labels <- gsub("`", "", attr(tt, "term.labels"))
        if (attr(tt, "intercept") && !isTRUE(object$intercept))
            stop("the matrix interface has no implicit intercept: write the model with + 0 ",
                 "and name the column of ones", call. = FALSE)
        absent <- setdiff(labels, full$labels)
        if (length(absent)) stop(absentMessage(absent), call. = FALSE)
        cols <- match(labels, full$labels)
        model$call <- object$call
        fit <- fitFromStats(object$statistics, c(model, list(call = object$call)), sort(cols))
        fit$model$full <- full
        fit$formula <- newFormula
        return(fit)
    }
    tt <- stats::terms(newFormula, data = prototypeFrame(model$dataNames))
    old <- model$terms
    if (!identical(deparse(tt[[2L]]), deparse(old[[2L]])))
        stop("update() from the stored statistics keeps the response; fit again for another", call. = FALSE)
    labels <- attr(tt, "term.labels")
    absent <- setdiff(labels, full$labels)
    if (length(absent)) stop(absentMessage(absent), call. = FALSE)
    intercept <- attr(tt, "intercept") == 1L
    hasIntercept <- any(full$assign == 0L)
    if (intercept && !hasIntercept)
        stop("the accumulated columns have no intercept: fit again for a model with one", call. = FALSE)
    # Columns are a subset of the accumulated ones only when every kept
    # term is coded as it was: the same contrasts and margins.
    fo <- attr(model$allTerms, "factors")
    fn <- attr(tt, "factors")
    recoded <- vapply(labels, function(l) {
        a <- fo[, l]
        b <- fn[, l]
        !identical(a[a != 0], b[names(a[a != 0])])
    }, NA)
    if (any(recoded) || (!intercept && hasIntercept && length(labels) &&
                         (length(model$levels$xlev) || length(model$levels$logicals))))
        stop("in this model ", paste(c(labels[recoded], if (!any(recoded)) "the factors"), collapse = ", "),
             " would be coded with other columns than those accumulated: fit again", call. = FALSE)
    termOf <- integer(length(full$assign))
    nz <- full$assign != 0L
    termOf[nz] <- match(full$labels[full$assign[nz]], labels)
    cols <- which(!is.na(termOf) & (full$assign != 0L | intercept))
    model$terms <- tt
    model$assign <- termOf
    model$call <- object$call
    model$call$formula <- newFormula
    model$intercept <- intercept
    model$engineIntercept <- intercept && isTRUE(model$engineIntercept)
    model$weights <- object$weights
    model$offset <- object$offset
    fit <- fitFromStats(object$statistics, model, cols)
    fit$model$full <- full
    fit$rows.fitted <- fitRows(object)
    fit
}

# A sub-model of a fit that left rows out for missing values: some of those
# rows may be complete in the columns the sub-model keeps, and lm fits them,
# so the sub-model is fitted again from the data, on the rows its own
# columns allow. The statistics cannot give it: they hold no trace of the
# rows they left out.
refitRows <- function(object, formula., threads) {
    model <- object$model
    newFormula <- stats::update.formula(formula(object), formula.)
    reason <- sprintf("the fit left %.0f rows out for missing values, some of which a sub-model may keep",
                      object$statistics$dropped)
    if (object$interface == "matrix")
        stop(reason, ": fit the sub-model again with bigLm() on its columns", call. = FALSE)
    if (is.null(model$data))
        stop(reason, ", and this fit does not keep its data: fit the sub-model again with bigLm()",
             call. = FALSE)
    data <- model$data
    if (is.big.matrix(data) || is.list(data) && !is.data.frame(data))
        fitData(object, "update() of a fit that left rows out for missing values")
    environment(newFormula) <- environment(object$terms)
    rules <- fitRowRules(object)
    args <- list(newFormula, data = data, weights = rules$weights, offset = rules$offset,
                 subset = rules$mask, na.action = model$naAction, method = object$method,
                 threads = threads, residuals = !is.null(object$residuals))
    fit <- do.call(bigLm.formula, args[!vapply(args, is.null, NA)])
    fit$call <- object$call
    fit$call$formula <- newFormula
    fit$model$exprs <- model$exprs
    fit
}

absentMessage <- function(absent)
    paste0("update() forms models of the accumulated columns only; ", paste(absent, collapse = ", "),
           if (length(absent) == 1L) " is" else " are", " not among them: fit again with bigLm()")

prototypeFrame <- function(names)
    as.data.frame(stats::setNames(rep(list(numeric(0)), length(names)), names), check.names = FALSE)

moreRows <- function(object, data, y, weights, offset, subset, threads, wExpr, oExpr, sExpr, env) {
    model <- object$model
    threads <- kestrovaThreads(threads)
    method <- object$method
    if (object$interface == "matrix") {
        if (!is.big.matrix(data))
            stop("new rows for the matrix interface must be a big.matrix, with 'y'", call. = FALSE)
        checkBigMatrix(data, "formula.")
        if (ncol(data) != length(model$full$labels))
            stop(sprintf("the new rows must have the %d columns of 'x', not %d",
                         length(model$full$labels), ncol(data)), call. = FALSE)
        n <- nrow(data)
        y <- rowVector(y, n, "y")
        if (is.null(y)) stop("'y' is missing: give the response of the new rows", call. = FALSE)
        o <- rowVector(offset, n, "offset")
        both <- if (!is.null(o))
            passWithOffsetStats(method, data, seq_len(ncol(data)), FALSE, y, o,
                                weights = rowVector(weights, n, "weights"), threads = threads)
        pass <- if (!is.null(o)) both$pass else
            accumulate(method, data, columns = seq_len(ncol(data)), intercept = FALSE,
                       response = y, weights = rowVector(weights, n, "weights"), threads = threads)
        more <- newStats(pass, object$statistics$names, object$statistics$kind)
        if (!is.null(o)) more$offset <- both$offset
    } else {
        # The new rows' rules: those given (as expressions, not evaluated
        # here: they may read the new rows' columns), else the fit's own
        # expressions of the columns, read through a design of the new data.
        names <- asSources(data)[[1L]]$names
        arg <- function(value, expr, stored, what) {
            if (!is.null(expr)) return(expr)
            if (is.null(stored)) return(NULL)
            if (!any(all.vars(stored) %in% names))
                stop(sprintf("the fit's '%s' was a vector: give '%s' for the new rows", what, what),
                     call. = FALSE)
            stored
        }
        des <- modelDesign(model$allTerms, data, arg(subset, sExpr, model$exprs$subset, "subset"),
                           arg(weights, wExpr, model$exprs$weights, "weights"),
                           arg(offset, oExpr, model$exprs$offset, "offset"), env = env)
        sources <- des$sources
        rows <- designRows(des)
        w <- rows$weights
        o <- rows$offset
        m <- rows$mask
        fullModel <- model
        fullModel$terms <- model$allTerms
        fullModel$columns <- model$allColumns
        fullModel$intercept <- model$allIntercept
        fullModel$method <- method
        fullModel$formOffsetStats <- TRUE
        if (model$interface == "engine" && !plainModel(model$allTerms, sources))
            fullModel$interface <- "chunks"
        built <- accumulateSources(fullModel, sources, m, w, o, threads)
        more <- built$stats
    }
    if (model$naAction == "na.fail" && more$dropped > 0) stop("missing values in object", call. = FALSE)
    stats <- mergeStats(object$statistics, more)
    fit <- fitFromStats(stats, c(model[setdiff(names(model), "call")], list(call = object$call)),
                        object$columns)
    fit$weights <- NULL
    fit$offset <- NULL
    fit$model$full <- model$full
    fit$model$rowsAdded <- TRUE
    fit
}
