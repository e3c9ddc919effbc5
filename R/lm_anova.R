# Analysis of variance and model selection from the stored statistics: every
# sub-model of the accumulated columns is a solve of a sub-matrix of the Gram
# (or of a QR of the stored factor's columns), so none of these reads data.

# The term each fitted column belongs to (0 for the intercept) and the
# labels of the terms; the matrix interface makes each column a term.
termStructure <- function(object) {
    if (!is.null(object$terms))
        return(list(assign = object$assign, labels = attr(object$terms, "term.labels"),
                    intercept = attr(object$terms, "intercept") == 1L))
    list(assign = seq_along(object$coefficients), labels = names(object$coefficients),
         intercept = FALSE)
}

#' Analysis of variance and model selection for bigLm fits
#'
#' \code{anova}, \code{drop1}, \code{add1} and \code{extractAIC} as for
#' \code{lm} fits, from the statistics the fit stored: sequential sums of
#' squares come from the pivoted factor of the fit, and every other model
#' is a sub-model of the accumulated columns, solved without reading the
#' data. \code{add1} can add the terms of the model the statistics were
#' accumulated for (a fit from \code{update(fit, . ~ . - b)} can have
#' \code{b} back); others need a new fit.
#'
#' @param object,fit a \code{"kestrovaLm"} fit.
#' @param ... further fits, nested, of the same response on the same rows
#'   (\code{anova}); otherwise none but \code{trace}, which \code{step}
#'   passes on: an argument of another name is an error.
#' @param scope,scale,test,k,all.cols as for \code{\link[stats]{drop1}},
#'   \code{\link[stats]{add1}} and \code{\link[stats]{extractAIC}}.
#' @return Objects of class \code{"anova"}, as those of \code{lm}.
#' @examples
#' X <- cbind(y = rnorm(100), a = rnorm(100), b = rnorm(100))
#' fit <- bigLm(y ~ a + b, data = bigmemory::as.big.matrix(X))
#' anova(fit)
#' anova(update(fit, . ~ . - b), fit)
#' drop1(fit, test = "F")
#' @name anova.kestrovaLm
NULL

#' @rdname anova.kestrovaLm
#' @export
anova.kestrovaLm <- function(object, ...) {
    checkFitFields(object)
    others <- list(...)
    if (length(others)) return(anovaList(c(list(object), others)))
    ts <- termStructure(object)
    ssr <- object$rss
    dfr <- object$df.residual
    p <- object$rank
    if (p > 0L && is.null(object$effects)) {
        # A solve that eliminated a factor's block keeps no effects.
        seq <- sequentialSquares(object, ts$assign)
        nmeffects <- c("(Intercept)", ts$labels)
        tlabels <- nmeffects[1 + seq$term]
        ss <- c(seq$ss, ssr)
        df <- c(seq$df, dfr)
    } else if (p > 0L) {
        comp <- object$effects[seq_len(p)]
        asgn <- ts$assign[object$pivot][seq_len(p)]
        nmeffects <- c("(Intercept)", ts$labels)
        tlabels <- nmeffects[1 + unique(asgn)]
        ss <- c(vapply(split(comp^2, asgn), sum, 1), ssr)
        df <- c(lengths(split(asgn, asgn)), dfr)
    } else {
        ss <- ssr
        df <- dfr
        tlabels <- character()
    }
    ms <- ss / df
    f <- ms / (ssr / dfr)
    P <- stats::pf(f, df, dfr, lower.tail = FALSE)
    table <- data.frame(df, ss, ms, f, P)
    table[length(P), 4:5] <- NA
    dimnames(table) <- list(c(tlabels, "Residuals"), c("Df", "Sum Sq", "Mean Sq", "F value", "Pr(>F)"))
    if (ts$intercept) table <- table[-1, ]
    structure(table, heading = c("Analysis of Variance Table\n",
                                 paste("Response:", responseLabel(object))),
              class = c("anova", "data.frame"))
}

anovaList <- function(objects) {
    if (!all(vapply(objects, inherits, NA, "kestrovaLm")))
        stop("anova() compares bigLm fits with bigLm fits only", call. = FALSE)
    responses <- vapply(objects, responseLabel, "")
    if (any(responses != responses[1L]))
        stop("the fits have different responses: ", paste(unique(responses), collapse = ", "),
             call. = FALSE)
    ns <- vapply(objects, function(x) x$statistics$count, 0)
    if (any(ns != ns[1L])) stop("models were not all fitted to the same size of dataset", call. = FALSE)
    resdf <- vapply(objects, function(x) as.double(x$df.residual), 0)
    resdev <- vapply(objects, function(x) x$rss, 0)
    table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
    variables <- vapply(objects, function(x) paste(deparse(formula(x)), collapse = "\n"), "")
    dimnames(table) <- list(seq_along(objects), c("Res.Df", "RSS", "Df", "Sum of Sq"))
    big <- order(resdf)[1L]
    scale <- resdev[big] / resdf[big]
    table <- stats::stat.anova(table = table, test = "F", scale = scale, df.scale = resdf[big],
                               n = ns[big])
    structure(table, heading = c("Analysis of Variance Table\n",
                                 paste0("Model ", format(seq_along(objects)), ": ", variables,
                                        collapse = "\n")),
              class = c("anova", "data.frame"))
}

# Rows in the fit, counted as lm counts those of its model matrix.
# Rows of weight 0 count, as they count in lm's residuals; a sub-model from
# update() keeps the count of the fit it came from.
fitRows <- function(object) {
    if (!is.null(object$residuals)) return(length(object$residuals))
    if (!is.null(object$rows.fitted)) return(object$rows.fitted)
    object$statistics$count
}

#' @rdname anova.kestrovaLm
#' @export
extractAIC.kestrovaLm <- function(fit, scale = 0, k = 2, ...) {
    checkDots("extractAIC", ...)
    n <- fitRows(fit)
    edf <- n - fit$df.residual
    aic <- if (scale > 0) fit$rss / scale - n + k * edf else n * log(fit$rss / n) + k * edf
    c(edf, aic)
}

# Rank and residual sum of squares of the model of the stored columns `cols`.
subModel <- function(object, cols) {
    sol <- solveStats(object$statistics, cols, tol = object$model$tol %||% aliasTolerance)
    c(rank = sol$rank, rss = sol$rss)
}

selectionTable <- function(object, rows, dfs, RSS, scale, k, test, heading, sign) {
    n <- fitRows(object)
    aic <- if (scale > 0) RSS / scale - n + k * dfs else n * log(RSS / n) + k * dfs
    # drop1 counts what leaving a term out loses, add1 what adding it gains.
    dfs <- sign * (dfs[1L] - dfs)
    dfs[1L] <- NA
    aod <- data.frame(Df = dfs, `Sum of Sq` = c(NA, sign * (RSS[-1L] - RSS[1L])), RSS = RSS,
                      AIC = aic, row.names = rows, check.names = FALSE)
    if (scale > 0) names(aod) <- c("Df", "Sum of Sq", "RSS", "Cp")
    if (test == "Chisq") {
        dev <- aod$"Sum of Sq"
        if (scale == 0) {
            dev <- n * log(RSS / n)
            dev <- sign * (dev - dev[1L])
            dev[1L] <- NA
        } else dev <- dev / scale
        nas <- !is.na(aod$Df)
        # A term that takes no degree of freedom (its columns aliased) has
        # no test, as in lm's drop1.
        df <- aod$Df[nas]
        df[df <= 0] <- NA
        dev[nas] <- stats::pchisq(dev[nas], df, lower.tail = FALSE)
        aod[, "Pr(>Chi)"] <- dev
    } else if (test == "F") {
        dev <- aod$"Sum of Sq"
        df <- aod$Df
        if (sign > 0) {
            rdf <- object$df.residual
            rms <- aod$RSS[1L] / rdf
            Fs <- (dev / df) / rms
        } else {
            rdf <- object$df.residual - df
            Fs <- (dev / df) / (aod$RSS / rdf)
        }
        Fs[df < if (sign > 0) 1e-04 else .Machine$double.eps] <- NA
        P <- Fs
        nas <- !is.na(Fs)
        P[nas] <- stats::pf(Fs[nas], df[nas], if (sign > 0) rdf else rdf[nas], lower.tail = FALSE)
        aod[, c("F value", "Pr(>F)")] <- list(Fs, P)
    }
    structure(aod, heading = heading, class = c("anova", "data.frame"))
}

#' @rdname anova.kestrovaLm
#' @export
drop1.kestrovaLm <- function(object, scope, scale = 0, all.cols = TRUE,
                        test = c("none", "Chisq", "F"), k = 2, ...) {
    checkDots("drop1", ..., allowed = "trace")  # step() passes trace on
    test <- match.arg(test)
    ts <- termStructure(object)
    tl <- ts$labels
    if (missing(scope)) {
        scope <- if (!is.null(object$terms)) stats::drop.scope(object$terms) else tl
    } else {
        if (!is.character(scope))
            scope <- attr(stats::terms(stats::update.formula(formula(object), scope)), "term.labels")
        if (!all(match(scope, tl, 0L) > 0L)) stop("scope is not a subset of term labels", call. = FALSE)
    }
    cols <- object$columns
    if (!all.cols) cols <- cols[!is.na(object$coefficients)]
    asgn <- ts$assign
    if (!all.cols) asgn <- asgn[!is.na(object$coefficients)]
    fits <- dropTerms(object, cols, asgn, match(scope, tl))
    selectionTable(object, c("<none>", scope), c(object$rank, fits[1L, ]), c(object$rss, fits[2L, ]),
                   scale, k, test,
                   c("Single term deletions", "\nModel:", deparse(formula(object)),
                     if (scale > 0) paste("\nscale: ", format(scale), "\n")), sign = 1)
}

#' @rdname anova.kestrovaLm
#' @export
add1.kestrovaLm <- function(object, scope, scale = 0, test = c("none", "Chisq", "F"), k = 2, ...) {
    checkDots("add1", ..., allowed = "trace")
    test <- match.arg(test)
    full <- object$model$full
    if (is.null(full)) full <- list(assign = termStructure(object)$assign, labels = termStructure(object)$labels)
    have <- termStructure(object)$labels
    if (missing(scope)) scope <- setdiff(full$labels, have)
    else if (!is.character(scope))
        scope <- setdiff(attr(stats::terms(stats::update.formula(formula(object), scope)), "term.labels"), have)
    absent <- setdiff(scope, full$labels)
    if (length(absent))
        stop("add1() adds terms whose columns the fit accumulated; ", paste(absent, collapse = ", "),
             " need a new fit", call. = FALSE)
    fits <- vapply(scope, function(t) {
        extra <- which(full$assign == match(t, full$labels))
        subModel(object, sort(c(object$columns, extra)))
    }, c(0, 0))
    selectionTable(object, c("<none>", scope), c(object$rank, fits[1L, ]), c(object$rss, fits[2L, ]),
                   scale, k, test,
                   c("Single term additions", "\nModel:", deparse(formula(object)),
                     if (scale > 0) paste("\nscale: ", format(scale), "\n")), sign = -1)
}
