# Model selection of bigGlm fits, as glm's: extractAIC(), drop1(), add1()
# (and so step()) and the sequential anova of one fit. A GLM has no
# statistics that would give a sub-model's deviance without iterating, so
# each model is fitted again through update(), one fit per term.

#' Model selection for bigGlm fits
#'
#' \code{extractAIC}, \code{drop1} and \code{add1} give the numbers of
#' \code{glm}'s methods, so \code{\link[stats]{step}} works on a
#' \code{bigGlm} fit; \code{anova(fit)} of one fit gives glm's sequential
#' analysis of deviance. Unlike a \code{bigLm} fit, whose sub-models come from
#' its statistics, each model in the table is fitted again with
#' \code{update()}: one fit (a few passes over the data) per term, on data
#' that must still be where the fit read them.
#'
#' @param fit,object a \code{"kestrovaGlm"} fit.
#' @param scope as for \code{\link[stats]{drop1}} and \code{\link[stats]{add1}}.
#' @param scale the dispersion to use; 0 for the fit's own.
#' @param test \code{"none"}, \code{"Chisq"} (or \code{"LRT"}) or \code{"F"}.
#' @param k the penalty per degree of freedom.
#' @param ... \code{trace}, which \code{step()} passes on; no other.
#' @return \code{extractAIC}: the equivalent degrees of freedom and the AIC;
#'   \code{drop1}, \code{add1}: an \code{"anova"} table.
#' @name bigGlm-selection
#' @examples
#' X <- cbind(y = rbinom(200, 1, 0.5), a = rnorm(200), b = rnorm(200))
#' bm <- bigmemory::as.big.matrix(X)
#' fit <- bigGlm(y ~ a + b, binomial, data = bm)
#' drop1(fit, test = "Chisq")
#' anova(fit, test = "Chisq")
NULL

#' @rdname bigGlm-selection
#' @export
extractAIC.kestrovaGlm <- function(fit, scale = 0, k = 2, ...) {
    checkDots("extractAIC", ...)
    # glm's equivalent degrees of freedom count the rows of prior weight 0
    # too: n - df.residual over every row of the fit.
    rows <- if (!is.null(fit$rows)) fit$rows else fit$nobs
    edf <- rows - fit$df.residual
    c(edf, fit$aic + (k - 2) * edf)
}

# The fit of another formula, through update() in the environment of the
# fit's formula, as step() evaluates its models. The fit's own big.matrix,
# family, weights and offset go into the call in place of the names they were given
# by, which need not be visible from there (a fit made inside a function).
refitGlm <- function(object, change, rows = NULL) {
    call <- stats::update(object, change, evaluate = FALSE)
    if (!is.null(rows)) call$subset <- rows
    des <- object$design
    if (!is.null(des$x) && !is.null(call$data)) call$data <- des$x
    if (!is.null(call$family)) call$family <- object$family
    for (a in c("weights", "offset"))
        if (!is.null(call[[a]]) && !is.character(call[[a]]) && !is.null(des[[a]])) call[[a]] <- des[[a]]
    env <- environment(formula(object))
    if (is.null(env)) env <- parent.frame(2L)
    eval(call, env)
}

glmSelectionTable <- function(object, fits, scope, scale, test, k, heading, adding) {
    test <- match.arg(test, c("none", "Chisq", "LRT", "F"))
    all <- c(list(object), fits)
    nobs <- vapply(all, function(f) f$nobs, 0)
    if (any(nobs != nobs[1L]))
        stop("number of rows in use has changed: remove missing values?", call. = FALSE)
    edf <- vapply(all, function(f) extractAIC.kestrovaGlm(f, k = k)[1L], 0)
    dev <- vapply(all, function(f) f$deviance, 0)
    # Every row of the fit, those of weight 0 too, as glm counts them here.
    n <- if (!is.null(object$rows)) object$rows else object$nobs
    family <- object$family$family
    dispersion <- if (scale > 0) scale else fitDispersion(object)
    # Minus twice the log-likelihood up to a constant, with the dispersion
    # held at the fit's: for gaussian with an estimated one, the profile
    # n log(RSS / n). The AIC column is that plus k edf, shifted to agree
    # with extractAIC() of the fit itself.
    loglik <- if (family == "gaussian") {
        if (scale > 0) dev / scale - n else n * log(dev / n)
    } else dev / dispersion
    aic <- loglik + k * edf
    aic <- aic + (extractAIC.kestrovaGlm(object, k = k)[2L] - aic[1L])
    df <- abs(edf - edf[1L])
    df[1L] <- NA
    table <- data.frame(df, dev, aic)
    dimnames(table) <- list(c("<none>", scope), c("Df", "Deviance", "AIC"))
    if (test %in% c("Chisq", "LRT")) {
        lrt <- pmax(0, if (adding) loglik[1L] - loglik else loglik - loglik[1L])
        lrt[1L] <- NA
        table[[if (dispersion == 1) "LRT" else "scaled dev."]] <- lrt
        # A term that adds no column (aliased) has no test.
        table[["Pr(>Chi)"]] <- ifelse(df > 0, stats::pchisq(lrt, df, lower.tail = FALSE), NA)
    } else if (test == "F") {
        if (family %in% c("poisson", "binomial"))
            warning(gettextf("F test assumes 'quasi%s' family", family), call. = FALSE)
        rdf <- object$df.residual
        # Each change over the residual mean deviance of the larger model.
        Fs <- if (adding) (pmax(0, dev[1L] - dev) / df) / (dev / (rdf - df))
              else (pmax(0, dev - dev[1L]) / df) / (dev[1L] / rdf)
        denominator <- if (adding) rdf - df else rdf
        Fs[1L] <- NA
        table[["F value"]] <- Fs
        table[["Pr(>F)"]] <- ifelse(df > 0, stats::pf(Fs, df, denominator, lower.tail = FALSE), NA)
    }
    structure(table, heading = c(heading, "\nModel:", deparse(formula(object))),
              class = c("anova", "data.frame"))
}

glmScope <- function(object, scope, drop) {
    if (missing(scope) || is.null(scope)) {
        if (drop) return(stats::drop.scope(stats::terms(object)))
        stop("no terms in scope for adding to object", call. = FALSE)
    }
    if (is.character(scope)) return(scope)
    if (drop) return(attr(stats::terms(stats::update.formula(formula(object), scope)), "term.labels"))
    stats::add.scope(object, stats::update.formula(formula(object), scope))
}

#' @rdname bigGlm-selection
#' @export
drop1.kestrovaGlm <- function(object, scope, scale = 0, test = c("none", "Chisq", "LRT", "F"), k = 2, ...) {
    checkDots("drop1", ..., allowed = "trace")
    scope <- glmScope(object, if (missing(scope)) NULL else scope, drop = TRUE)
    have <- attr(stats::terms(object), "term.labels")
    if (!all(scope %in% have)) stop("scope is not a subset of term labels", call. = FALSE)
    fits <- lapply(scope, function(t) refitGlm(object, stats::as.formula(paste("~ . -", t))))
    glmSelectionTable(object, fits, scope, scale, match.arg(test), k, "Single term deletions", adding = FALSE)
}

#' @rdname bigGlm-selection
#' @export
add1.kestrovaGlm <- function(object, scope, scale = 0, test = c("none", "Chisq", "LRT", "F"), k = 2, ...) {
    checkDots("add1", ..., allowed = "trace")
    if (missing(scope)) stop("no terms in scope for adding to object", call. = FALSE)
    scope <- glmScope(object, scope, drop = FALSE)
    fits <- lapply(scope, function(t) refitGlm(object, stats::as.formula(paste("~ . +", t))))
    glmSelectionTable(object, fits, scope, scale, match.arg(test), k, "Single term additions", adding = TRUE)
}

# anova() of one fit: the fits of the first 0, 1, ... terms, compared in
# turn, as glm's "terms added sequentially".
sequentialGlmAnova <- function(object, test, dispersion) {
    tt <- stats::terms(object)
    labels <- attr(tt, "term.labels")
    response <- deparse(tt[[2L]])
    intercept <- attr(tt, "intercept") == 1L
    # The smaller models are fitted to the rows of the whole model, as glm's
    # table is: a row it left out for a missing value of a later term is
    # left out of them too, by number.
    rows <- if (!is.null(object$na.action)) glmKeptRows(object)
    fits <- lapply(seq_along(labels) - 1L, function(i) {
        rhs <- c(if (intercept) "1" else "0", labels[seq_len(i)])
        refitGlm(object, stats::as.formula(paste(". ~", paste(rhs, collapse = " + "))), rows)
    })
    fits <- c(fits, list(object))
    resdf <- vapply(fits, function(f) f$df.residual, 0)
    resdev <- vapply(fits, function(f) f$deviance, 0)
    table <- data.frame(c(NA, -diff(resdf)), c(NA, pmax(0, -diff(resdev))), resdf, resdev)
    dimnames(table) <- list(c("NULL", labels), c("Df", "Deviance", "Resid. Df", "Resid. Dev"))
    title <- paste0("Analysis of Deviance Table", "\n\nModel: ", object$family$family, ", link: ",
                    object$family$link, "\n\nResponse: ", response, "\n\nTerms added sequentially (first to last)\n\n")
    if (!is.null(test)) {
        test <- match.arg(test, c("Chisq", "LRT", "F", "Rao"))
        if (test == "Rao") stop("the Rao score test needs the data; use \"Chisq\" or \"F\"", call. = FALSE)
        if (is.null(dispersion)) dispersion <- fitDispersion(object)
        df.dispersion <- if (dispersion == 1) Inf else object$df.residual
        if (test == "F" && df.dispersion == Inf)
            warning(gettextf("using F test with a '%s' family is inappropriate", object$family$family),
                    call. = FALSE)
        table <- stats::stat.anova(table = table, test = test, scale = dispersion,
                                   df.scale = df.dispersion, n = object$nobs)
    }
    structure(table, heading = title, class = c("anova", "data.frame"))
}
