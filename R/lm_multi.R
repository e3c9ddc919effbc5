# Several responses, cbind(y1, y2) ~ x, as lm's "mlm": one pass accumulates
# the Gram (or QR factor) of [X, Y], the extra responses riding along as
# extra columns of the design, so that a row with NA in any response leaves
# the fit of every response, as lm drops it. Each response's fit is then
# solved from its rows and columns of those statistics, and the anova's SSP
# matrices come from the same numbers: nothing but the residuals reads the
# data again.

# The response expressions of a formula whose left side is cbind(...) with
# more than one column on the first row of the data, or NULL for one response.
multiResponse <- function(tt, sources) {
    lhs <- tt[[2L]]
    if (!is.call(lhs) || !identical(lhs[[1L]], as.name("cbind"))) return(NULL)
    exprs <- as.list(lhs)[-1L]
    if (length(exprs) < 2L) return(NULL)
    src <- sources[[1L]]
    if (!src$n) return(NULL)
    vars <- intersect(all.vars(lhs), src$names)
    value <- tryCatch(eval(lhs, readRows(src, 1L, vars), environment(tt)), error = function(e) NULL)
    if (NCOL(value) != length(exprs))
        stop(sprintf(paste0("each argument of the response %s must be one column, as bigLm fits ",
                            "each as a response"), deparse(lhs)), call. = FALSE)
    names <- colnames(value)
    if (is.null(names)) names <- rep("", length(exprs))
    list(exprs = unname(exprs), names = names)
}

# Fits that take one response refuse cbind() of several, which their parts
# would otherwise read as the first response beside the others' columns.
refuseSeveralResponses <- function(formula, what) {
    lhs <- if (length(formula) == 3L) formula[[2L]]
    if (is.call(lhs) && identical(lhs[[1L]], as.name("cbind")) && length(lhs) > 2L)
        stop(sprintf("%s fits one response, not the %d of %s: fit it in this process (parallel = FALSE)",
                     what, length(lhs) - 1L, deparse(lhs)), call. = FALSE)
    invisible()
}

# The fit of a multi-response formula: the call of bigLm.formula `call`
# (evaluated in `env`), its terms `tt` and the responses `resp`.
bigLmMulti <- function(call, tt, resp, env) {
    args <- as.list(call)
    for (a in c("parallel", "hosts", "chunks"))
        if (!is.null(args[[a]]) && !identical(args[[a]], FALSE))
            stop(sprintf("'%s' is not taken by a fit of several responses (%s)", a,
                         deparse(tt[[2L]])), call. = FALSE)
    # An offset, as lm takes it, is subtracted from every response: the
    # first response joins the design too, and every response's column of
    # the statistics becomes that of y - o (offsetResponses).
    offsetTerms <- if (!is.null(attr(tt, "offset")))
        vapply(as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")],
               function(e) paste(deparse(e, backtick = TRUE), collapse = ""), "")
    offset <- !is.null(args$offset) || length(offsetTerms) > 0L
    residuals <- if (is.null(args$residuals)) TRUE else eval(args$residuals, env)
    if (!isTRUE(residuals) && !isFALSE(residuals))
        stop("'residuals' of a fit of several responses must be TRUE or FALSE: it gives no residual file",
             call. = FALSE)
    labels <- attr(tt, "term.labels")
    respLabels <- vapply(resp$exprs, function(e) paste(deparse(e, backtick = TRUE), collapse = ""), "")
    if (anyDuplicated(respLabels) || any(respLabels %in% labels))
        stop("the responses of ", deparse(tt[[2L]]), " must differ from each other and from the ",
             "model's terms", call. = FALSE)
    K <- length(resp$exprs)
    intercept <- attr(tt, "intercept") == 1L
    fenv <- environment(tt)
    # The first response stays the response; the others join the design.
    # The first response as a column of the design is I(y1): model.matrix
    # drops the response's own variable from the right side.
    extra <- if (offset) c(sprintf("I(%s)", respLabels[1L]), respLabels[-1L]) else respLabels[-1L]
    augmented <- stats::reformulate(c(labels, extra, offsetTerms), response = resp$exprs[[1L]],
                                    intercept = intercept, env = fenv)
    augCall <- call
    augCall[[1L]] <- bigLm.formula
    augCall$formula <- augmented
    augCall$residuals <- FALSE
    # The augmented solve regresses one response on the others: its
    # singularity is no singularity of the model, whose own solves say theirs.
    aug <- withCallingHandlers(eval(augCall, env), warning = function(w) {
        if (grepl("singular", conditionMessage(w))) invokeRestart("muffleWarning")
    })
    S <- aug$statistics
    N <- S$names
    q <- length(N) + 1L
    yAt <- if (offset) match(extra, N) else c(q, match(respLabels[-1L], N))
    if (anyNA(yAt)) stop("internal: the responses are not among the accumulated columns", call. = FALSE)
    xAt <- setdiff(seq_along(N), yAt)
    if (offset) S <- offsetResponses(S, yAt)
    model <- aug$model
    model$call <- call
    # The assign of the model's own columns: the augmented terms hold the
    # extra responses among the main effects, which moves the later terms.
    augLabels <- attr(aug$terms, "term.labels")
    termOf <- c(0L, match(augLabels, labels))
    model$assign <- termOf[aug$model$assign[xAt] + 1L]
    model$full <- list(assign = model$assign, labels = labels)
    if (model$interface == "engine") {
        model$columns <- aug$model$columns[seq_along(labels)]
        model$allColumns <- model$columns
    }
    fits <- vector("list", K)
    for (k in seq_len(K)) {
        sk <- subStats(S, c(xAt, yAt[k]))
        mk <- model
        form <- stats::reformulate(if (length(c(labels, offsetTerms))) c(labels, offsetTerms) else "1",
                                   response = resp$exprs[[k]],
                                   intercept = intercept, env = fenv)
        tk <- stats::terms(form)
        mk$terms <- mk$allTerms <- tk
        if (model$interface == "engine")
            mk$response <- if (k == 1L && !offset) aug$model$response else
                aug$model$columns[length(labels) + k - !offset]
        callK <- call
        callK$formula <- form
        mk$call <- callK
        fit <- if (k == 1L) fitFromStats(sk, mk) else suppressWarnings(fitFromStats(sk, mk))
        fit$call <- callK
        fits[[k]] <- fit
    }
    ynames <- resp$names
    B <- vapply(fits, function(f) f$coefficients, numeric(length(xAt)))
    B <- matrix(B, length(xAt), K, dimnames = list(N[xAt], ynames))
    out <- list(coefficients = B, fits = fits, rank = fits[[1L]]$rank,
                df.residual = fits[[1L]]$df.residual, assign = model$assign, terms = tt,
                xlevels = aug$xlevels, contrasts = aug$contrasts, call = call,
                statistics = S, responseColumns = yAt, designColumns = xAt,
                nobs = fits[[1L]]$nobs, weights = aug$weights, method = aug$method,
                residuals = NULL, fitted.values = NULL, na.action = NULL, offsetResponses = offset)
    class(out) <- "kestrovaMlm"
    if (residuals) out <- multiResiduals(out, aug, args, env)
    out
}

# The statistics of the columns `at` of S, the last of them as the response.
subStats <- function(S, at) {
    nm <- c(S$names, "(response)")
    keep <- nm[at]
    out <- S
    out$diagonal <- NULL  # the responses' fits read the factor of a dense solve
    out$names <- keep[-length(keep)]
    newNames <- c(out$names, "(response)")
    if (S$kind == "gram") {
        out$gram <- S$gram[at, at, drop = FALSE]
        dimnames(out$gram) <- list(newNames, newNames)
        if (!is.null(S$scale)) out$scale <- stats::setNames(S$scale[at], newNames)
    } else {
        R <- triangularOf(S$R[, at, drop = FALSE])
        # The factor's rows take the signs that make its diagonal non-negative.
        R <- R * sign(diag(R) + (diag(R) == 0))
        dimnames(R) <- list(newNames, newNames)
        out$R <- R
    }
    out$sums <- stats::setNames(S$sums[at], newNames)
    if (is.list(S$offset)) out$offset$cross <- S$offset$cross[at[-length(at)]]
    out
}

# The statistics with the offset subtracted from the design's columns `Y`
# (the responses): for the columns' Gram G, the offset's cross products c
# with them, o'Wo = s2 and d the indicator of Y, (Z - o d')'W(Z - o d') is
# G - c d' - d c' + s2 d d'. The offset's own statistics, which every fit
# of a fit that keeps none takes its offset from, come from the augmented
# fit (which keeps no residuals, so formed them).
offsetResponses <- function(S, Y) {
    os <- S$offset
    if (!is.list(os)) stop("internal: the offset's statistics of the responses were not formed", call. = FALSE)
    p <- length(S$names)
    G <- gramOf(S)
    d <- numeric(p + 1L)
    d[Y] <- 1
    cc <- c(os$cross, 0)
    G <- G - outer(cc, d) - outer(d, cc) + os$square * outer(d, d)
    # The response column (the first response less the offset) is no
    # response of these statistics: its cross products are left NA.
    G[p + 1L, ] <- G[, p + 1L] <- NA_real_
    out <- S
    out$kind <- "gram"
    out$gram <- G
    out$R <- out$scale <- NULL
    out$sums[Y] <- S$sums[Y] - os$sum
    out
}

# The residuals and fitted values of every response, from product passes
# over the augmented design: X b_k for the fitted values, and the column of
# each extra response for its values, on the rows of the fit.
multiResiduals <- function(out, aug, args, env) {
    sources <- asSources(eval(args$data, env))
    # The rows the subset keeps, whichever road the fit took (a terms fit
    # keeps its subset in the design, not as a mask).
    rules <- fitRowRules(aug)
    mask <- rules$mask
    # The offset of every row, for the fitted values (a terms fit that kept
    # no residuals holds it in its design only).
    if (is.null(aug$offset)) aug$offset <- rules$offset
    model <- aug$model
    y1 <- if (model$interface == "engine")
        unlist(lapply(sources, function(s) as.double(s$data[, model$response])), use.names = FALSE)
    q <- length(out$statistics$names)
    pass <- function(b) {
        f <- aug
        f$coefficients <- stats::setNames(b, out$statistics$names)
        withResiduals(f, sources, y = y1, mask = mask, threads = kestrovaThreads(eval(args$threads, env)))
    }
    K <- length(out$fits)
    fitted <- residuals <- NULL
    first <- NULL
    # The offset of the rows in the fit: the fitted values of no coefficients.
    offsetRows <- if (isTRUE(out$offsetResponses)) pass(numeric(q))$fitted.values else 0
    for (k in seq_len(K)) {
        b <- numeric(q)
        bk <- out$fits[[k]]$coefficients
        bk[is.na(bk)] <- 0
        b[out$designColumns] <- bk
        r <- pass(b)
        if (is.null(first)) first <- r
        fk <- r$fitted.values
        yk <- if (k == 1L) r$residuals + fk else {
            e <- numeric(q)
            e[out$responseColumns[k]] <- 1
            # The response's column, less the offset the pass adds to it.
            pass(e)$fitted.values - offsetRows
        }
        fitted <- cbind(fitted, fk)
        residuals <- cbind(residuals, yk - fk)
        f <- out$fits[[k]]
        f$residuals <- yk - fk
        f$fitted.values <- fk
        f$na.action <- r$na.action
        f$weights <- r$weights
        f$n <- length(fk)
        out$fits[[k]] <- f
    }
    ynames <- colnames(out$coefficients)
    rn <- names(first$residuals)
    dimnames(fitted) <- dimnames(residuals) <- list(rn, ynames)
    out$fitted.values <- fitted
    out$residuals <- residuals
    out$na.action <- first$na.action
    out$weights <- first$weights
    out
}

#' Fits of several responses
#'
#' \code{bigLm(cbind(y1, y2) ~ x, data)} fits every response on the same
#' model, as \code{lm} gives its \code{"mlm"} fit, from one pass over the
#' data that accumulates the Gram of the model's columns and all the
#' responses: a row with NA in any response leaves the fit of all of them.
#' \code{coef} gives a matrix with a column per response; \code{vcov} the
#' covariance of all the coefficients, named \code{response:coefficient};
#' \code{summary} a list of each response's summary, as
#' \code{summary.mlm}; \code{anova} the multivariate tests of the terms, as
#' \code{anova.mlm} (Pillai's trace by default), or, given several nested
#' fits of the same responses, the tests between them, as \code{anova.mlmlist}
#' (from the statistics each fit kept). The residuals and fitted
#' values (matrices) take more passes over the rows: one per response for
#' the fitted values, and one per response after the first for its values,
#' which \code{residuals = FALSE} spares (an offset adds one more). An
#' offset (\code{offset =} or \code{offset()} terms) is subtracted from
#' every response, as \code{lm} does: the coefficients are those of
#' \code{cbind(y1 - o, y2 - o)}, and the fitted values include it. Residual
#' files and \code{parallel} are not taken with several responses.
#' @param object,x a \code{"kestrovaMlm"} fit.
#' @param digits the significant digits \code{print} shows.
#' @param newdata rows to predict, as for \code{\link{predict.kestrovaLm}}.
#' @param test the multivariate test: \code{"Pillai"}, \code{"Wilks"},
#'   \code{"Hotelling-Lawley"} or \code{"Roy"}.
#' @param ... none, except for \code{predict}, passed to each response's
#'   \code{predict}.
#' @examples
#' bm <- bigmemory::as.big.matrix(as.matrix(mtcars))
#' fit <- bigLm(cbind(mpg, qsec) ~ wt + hp, data = bm, threads = 2)
#' coef(fit)
#' summary(fit)[["Response qsec"]]
#' anova(fit)
#' @name bigLm-mlm
NULL

#' @rdname bigLm-mlm
#' @export
print.kestrovaMlm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
    cat("Coefficients:\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
    cat("\n")
    invisible(x)
}

#' @rdname bigLm-mlm
#' @export
coef.kestrovaMlm <- function(object, ...) {
    checkDots("coef", ...)
    object$coefficients
}

#' @rdname bigLm-mlm
#' @export
residuals.kestrovaMlm <- function(object, ...) {
    checkDots("residuals", ...)
    if (is.null(object$residuals))
        stop("the fit has no residuals: fit it with residuals = TRUE", call. = FALSE)
    stats::naresid(object$na.action, object$residuals)
}

#' @rdname bigLm-mlm
#' @export
fitted.kestrovaMlm <- function(object, ...) {
    checkDots("fitted", ...)
    if (is.null(object$fitted.values))
        stop("the fit has no fitted values: fit it with residuals = TRUE", call. = FALSE)
    stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname bigLm-mlm
#' @export
nobs.kestrovaMlm <- function(object, ...) object$nobs

#' @rdname bigLm-mlm
#' @export
deviance.kestrovaMlm <- function(object, ...) {
    stats::setNames(vapply(object$fits, function(f) f$rss, 0), colnames(object$coefficients))
}

#' @rdname bigLm-mlm
#' @export
formula.kestrovaMlm <- function(x, ...) stats::formula(x$terms)

#' @rdname bigLm-mlm
#' @export
terms.kestrovaMlm <- function(x, ...) x$terms

# The residual SSP matrix divided by its degrees of freedom (lm's estVar).
residualCovariance <- function(object) {
    E <- multiSSP(object)$residual
    E / object$df.residual
}

#' @rdname bigLm-mlm
#' @export
vcov.kestrovaMlm <- function(object, ...) {
    checkDots("vcov", ...)
    B <- object$coefficients
    f <- object$fits[[1L]]
    p <- nrow(B)
    XtXinv <- matrix(NA_real_, p, p)
    kept <- !is.na(f$coefficients)
    XtXinv[kept, kept] <- keptCovariance(f$solution, rownames(B))[rownames(B)[kept], rownames(B)[kept]]
    V <- kronecker(residualCovariance(object), XtXinv)
    nm <- as.vector(outer(rownames(B), colnames(B), function(b, y) paste(y, b, sep = ":")))
    dimnames(V) <- list(nm, nm)
    V
}

#' @rdname bigLm-mlm
#' @export
summary.kestrovaMlm <- function(object, ...) {
    out <- lapply(object$fits, summary.kestrovaLm, ...)
    ynames <- colnames(object$coefficients)
    # As summary.mlm: a response cbind() gave no name is Y and its number.
    ynames[ynames == ""] <- paste0("Y", seq_along(ynames))[ynames == ""]
    names(out) <- paste("Response", ynames)
    class(out) <- "listof"
    out
}

#' @rdname bigLm-mlm
#' @export
predict.kestrovaMlm <- function(object, newdata, ...) {
    if (missing(newdata) || is.null(newdata)) {
        if (length(list(...))) stop("predict() of a fit of several responses without 'newdata' takes ",
                                    "no other argument", call. = FALSE)
        return(fitted.kestrovaMlm(object))
    }
    P <- lapply(object$fits, function(f) {
        v <- predict.kestrovaLm(f, newdata, ...)
        if (is.list(v)) stop("predict() of a fit of several responses gives the predictions alone: ",
                             "ask each response's fit for standard errors", call. = FALSE)
        v
    })
    out <- do.call(cbind, P)
    colnames(out) <- colnames(object$coefficients)
    out
}

# The sequential SSP matrices of the terms and of the residuals, from the
# Cholesky factor of the kept columns (in pivot order) and the Gram of [X, Y].
multiSSP <- function(object) {
    S <- object$statistics
    f <- object$fits[[1L]]
    sol <- f$solution
    rank <- sol$rank
    kept <- sol$pivot[seq_len(rank)]
    xAt <- object$designColumns
    yAt <- object$responseColumns
    Gyy <- unname(gramOf(S, yAt))
    G <- unname(gramOf(S, c(xAt, yAt)))
    p <- length(xAt)
    Gxy <- G[kept, p + seq_along(yAt), drop = FALSE]
    E <- if (rank) forwardsolve(t(sol$factor), Gxy) else matrix(0, 0, length(yAt))
    ynames <- colnames(object$coefficients)
    resid <- Gyy - crossprod(E)
    dimnames(resid) <- list(ynames, ynames)
    list(effects = E, assign = object$assign[kept], residual = resid)
}

#' @rdname bigLm-mlm
#' @export
anova.kestrovaMlm <- function(object, ..., test = c("Pillai", "Wilks", "Hotelling-Lawley", "Roy")) {
    test <- match.arg(test)
    if (length(list(...))) return(anovaMultiList(list(object, ...), test))
    ssp <- multiSSP(object)
    E <- ssp$residual
    rdf <- object$df.residual
    labels <- attr(object$terms, "term.labels")
    terms <- sort(unique(ssp$assign))
    rows <- ifelse(terms == 0L, "(Intercept)", labels[pmax(terms, 1L)])
    K <- ncol(E)
    Einv <- solve(E)
    tab <- matrix(NA_real_, length(terms) + 1L, 6L)
    for (i in seq_along(terms)) {
        eff <- ssp$effects[ssp$assign == terms[i], , drop = FALSE]
        H <- crossprod(eff)
        eig <- Re(eigen(Einv %*% H, only.values = TRUE)$values)
        tab[i, ] <- c(nrow(eff), multivariateTest(test, eig, K, nrow(eff), rdf))
    }
    tab[length(terms) + 1L, 1L] <- rdf
    out <- as.data.frame(tab)
    names(out) <- c("Df", test, "approx F", "num Df", "den Df", "Pr(>F)")
    row.names(out) <- c(rows, "Residuals")
    structure(out, heading = "Analysis of Variance Table\n", class = c("anova", "data.frame"))
}

# Nested fits of the same responses compared as anova.mlmlist does: each
# step's hypothesis SSP is the change in the residual SSP, tested against
# the residual SSP of the fit with the fewest residual degrees of freedom.
anovaMultiList <- function(objects, test) {
    if (!all(vapply(objects, inherits, NA, "kestrovaMlm")))
        stop("anova() compares a fit of several responses only with other fits of several responses",
             call. = FALSE)
    responses <- vapply(objects, function(x) paste(deparse(x$terms[[2L]]), collapse = ""), "")
    if (any(responses != responses[1L]))
        stop(sprintf("anova() compares fits of the same responses: %s differs from %s",
                     responses[responses != responses[1L]][1L], responses[1L]), call. = FALSE)
    ns <- vapply(objects, function(x) as.numeric(x$nobs), 0)
    if (any(ns != ns[1L]))
        stop("models were not all fitted to the same size of dataset", call. = FALSE)
    k <- length(objects)
    resdf <- vapply(objects, function(x) as.numeric(x$df.residual), 0)
    df <- c(NA, diff(resdf))
    ssd <- lapply(objects, function(x) multiSSP(x)$residual)
    K <- ncol(ssd[[1L]])
    gen <- vapply(seq_len(k), function(i) det(ssd[[i]] / resdf[i])^(1 / K), 0)
    big <- order(resdf)[1L]
    Einv <- solve(ssd[[big]])
    stats <- matrix(NA_real_, k, 5L)
    for (i in seq_len(k)[-1L]) {
        sg <- (df[i] > 0) - (df[i] < 0)
        H <- sg * (ssd[[i]] - ssd[[i - 1L]])
        eig <- Re(eigen(Einv %*% H, only.values = TRUE)$values)
        stats[i, ] <- multivariateTest(test, eig, K, sg * df[i], resdf[big])
    }
    table <- data.frame(resdf, df, gen, stats)
    dimnames(table) <- list(seq_len(k), c("Res.Df", "Df", "Gen.var.", test, "approx F", "num Df",
                                          "den Df", "Pr(>F)"))
    forms <- vapply(objects, function(x) paste(deparse(formula(x$terms)), collapse = "\n"), "")
    topnote <- paste0("Model ", format(seq_len(k)), ": ", forms, collapse = "\n")
    structure(table, heading = c("Analysis of Variance Table\n", topnote), class = c("anova", "data.frame"))
}

# The statistic, its F approximation, the F's degrees of freedom and the
# p-value of a multivariate test from the eigenvalues of E^-1 H, for p
# responses, q hypothesis and v residual degrees of freedom (the textbook
# approximations: Pillai's and Hotelling-Lawley's of Pillai (1954), Rao's
# for Wilks's lambda, and the upper bound of Roy's largest root).
multivariateTest <- function(test, eig, p, q, v) {
    eig <- pmax(eig, 0)
    s <- min(p, q)
    m <- (abs(p - q) - 1) / 2
    nn <- (v - p - 1) / 2
    if (test == "Pillai") {
        stat <- sum(eig / (1 + eig))
        df1 <- s * (2 * m + s + 1)
        df2 <- s * (2 * nn + s + 1)
        F <- (df2 / df1) * stat / (s - stat)
    } else if (test == "Wilks") {
        stat <- prod(1 / (1 + eig))
        r <- v - (p - q + 1) / 2
        u <- (p * q - 2) / 4
        t <- if (p^2 + q^2 - 5 > 0) sqrt((p^2 * q^2 - 4) / (p^2 + q^2 - 5)) else 1
        df1 <- p * q
        df2 <- r * t - 2 * u
        F <- (1 - stat^(1 / t)) / stat^(1 / t) * df2 / df1
    } else if (test == "Hotelling-Lawley") {
        stat <- sum(eig)
        df1 <- s * (2 * m + s + 1)
        df2 <- 2 * (s * nn + 1)
        F <- df2 * stat / (s^2 * (2 * m + s + 1))
    } else {
        stat <- max(eig)
        r <- max(p, q)
        df1 <- r
        df2 <- v - r + q
        F <- stat * df2 / df1
    }
    c(stat, F, df1, df2, stats::pf(F, df1, df2, lower.tail = FALSE))
}
