# broom's tidiers for bigLm and bigGlm fits, registered on the generics of
# the light 'generics' package, with the columns broom gives lm and glm fits.

asTibble <- function(df) {
    if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' Tidy, glance and augment a bigLm fit
#'
#' The tidiers of broom for \code{lm}, for \code{\link{bigLm}} fits, with
#' the same columns. \code{tidy} and \code{glance} use the stored statistics
#' alone. \code{augment} adds \code{.fitted} and \code{.resid} (and, with
#' \code{data} or \code{newdata} as a data.frame of the model's columns,
#' \code{.hat}, \code{.sigma}, \code{.cooksd} and \code{.std.resid}, or
#' \code{.se.fit}); its rows are those of the data it is given, which must
#' be in memory.
#'
#' @param x a \code{"bigLm"} fit.
#' @param conf.int,conf.level whether to add confidence intervals, and their level.
#' @param vcov \code{NULL}, or robust standard errors and intervals, as
#'   \code{\link{summary.bigLm}} takes them; \code{...} goes to a function.
#' @param data a data.frame of the rows of the fit.
#' @param newdata a data.frame of new rows.
#' @param se_fit whether to add standard errors of the fitted values.
#' @param interval \code{"none"}, \code{"confidence"} or \code{"prediction"}.
#' @param ... unused.
#' @return A tibble (a data.frame when tibble is not installed).
#' @name bigLm-tidiers
#' @examples
#' X <- cbind(y = rnorm(50), a = rnorm(50))
#' fit <- bigLm(y ~ a, data = bigmemory::as.big.matrix(X))
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' generics::augment(fit, data = as.data.frame(X))
NULL

#' @rdname bigLm-tidiers
#' @importFrom generics tidy
#' @export
tidy.bigLm <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...) {
    if (!is.null(vcov)) vcov <- resolveVcov(x, vcov, ...)
    asTibble(coefficientTable(summary.bigLm(x, vcov = vcov)$coefficients,
                              if (conf.int) confint.bigLm(x, level = conf.level, vcov = vcov)))
}

# broom's coefficient table from a summary's coefficient matrix, with the
# confidence limits `ci` (a matrix with a row per term) when not NULL.
coefficientTable <- function(co, ci = NULL) {
    out <- data.frame(term = rownames(co), estimate = unname(co[, 1L]), std.error = unname(co[, 2L]),
                      statistic = unname(co[, 3L]), p.value = unname(co[, 4L]),
                      stringsAsFactors = FALSE)
    if (!is.null(ci)) {
        ci <- ci[out$term, , drop = FALSE]
        out$conf.low <- unname(ci[, 1L])
        out$conf.high <- unname(ci[, 2L])
    }
    out
}

#' @rdname bigLm-tidiers
#' @importFrom generics glance
#' @export
glance.bigLm <- function(x, ...) {
    s <- summary.bigLm(x)
    f <- s$fstatistic
    ll <- logLik.bigLm(x)
    k <- attr(ll, "df")
    n <- x$statistics$count
    out <- data.frame(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared, sigma = s$sigma,
                      statistic = if (is.null(f)) NA_real_ else unname(f[1L]),
                      p.value = if (is.null(f)) NA_real_ else
                          stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE),
                      df = if (is.null(f)) NA_real_ else unname(f[2L]),
                      logLik = as.numeric(ll), AIC = -2 * as.numeric(ll) + 2 * k,
                      BIC = -2 * as.numeric(ll) + log(n) * k, deviance = x$rss,
                      df.residual = as.integer(x$df.residual), nobs = as.integer(n))
    rownames(out) <- NULL
    asTibble(out)
}

#' @rdname bigLm-tidiers
#' @importFrom generics augment
#' @export
augment.bigLm <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                          interval = c("none", "confidence", "prediction"), ...) {
    interval <- match.arg(interval)
    if (!is.null(newdata)) {
        p <- predict.bigLm(x, newdata, se.fit = se_fit, interval = interval)
        out <- as.data.frame(newdata)
        fit <- if (se_fit) p$fit else p
        if (is.matrix(fit)) {
            out$.fitted <- unname(fit[, "fit"])
            out$.lower <- unname(fit[, "lwr"])
            out$.upper <- unname(fit[, "upr"])
        } else out$.fitted <- unname(fit)
        if (se_fit) out$.se.fit <- unname(p$se.fit)
        y <- responseOf(x, out)
        if (!is.null(y)) out$.resid <- y - out$.fitted
        rownames(out) <- NULL
        return(asTibble(out))
    }
    if (!is.null(x$residual.file))
        stop("the residuals of this fit are in the file ", residualFileLabel(x),
             ": give 'newdata', or read them with residuals(fit)", call. = FALSE)
    r <- residuals.bigLm(x)
    if (is.null(r))
        stop("this fit kept no residuals (residuals = FALSE, or derived by update): give 'newdata'",
             call. = FALSE)
    out <- if (!is.null(data)) as.data.frame(data) else data.frame(row.names = seq_along(r))
    if (nrow(out) != length(r))
        stop(sprintf("'data' must have the %d rows of the fit, not %d", length(r), nrow(out)),
             call. = FALSE)
    out$.fitted <- unname(fitted.bigLm(x))
    out$.resid <- unname(r)
    if (!is.null(data)) {
        rows <- newRows(x, data)
        b <- x$coefficients
        kept <- !is.na(b)
        V <- vcov.bigLm(x, complete = FALSE)[names(b)[kept], names(b)[kept], drop = FALSE] / x$sigma^2
        h <- rows$quadratic(V, kept)
        w <- weights.bigLm(x)
        if (!is.null(w)) h <- h * w
        rw <- if (is.null(w)) r else sqrt(w) * r
        s <- x$sigma
        p <- x$rank
        out$.hat <- unname(h)
        out$.sigma <- unname(sqrt((x$rss - rw^2 / (1 - h)) / (x$df.residual - 1)))
        out$.cooksd <- unname((rw / (s * (1 - h)))^2 * h / p)
        out$.std.resid <- unname(rw / (s * sqrt(1 - h)))
        if (interval != "none" || se_fit) {
            pr <- predict.bigLm(x, data, se.fit = se_fit, interval = interval)
            fit <- if (se_fit) pr$fit else pr
            if (is.matrix(fit)) {
                out$.lower <- unname(fit[, "lwr"])
                out$.upper <- unname(fit[, "upr"])
            }
            if (se_fit) out$.se.fit <- unname(pr$se.fit)
        }
    }
    rownames(out) <- NULL
    asTibble(out)
}

responseOf <- function(x, df) {
    if (is.null(x$terms)) return(NULL)
    e <- x$terms[[2L]]
    if (!all(all.vars(e) %in% names(df))) return(NULL)
    as.double(eval(e, df, environment(x$terms)))
}

#' Tidiers for bigGlm fits
#'
#' \code{tidy} gives the coefficient table of \code{summary} with the
#' columns of broom's glm tidier (\code{term}, \code{estimate},
#' \code{std.error}, \code{statistic}, \code{p.value}, and Wald
#' \code{conf.low}, \code{conf.high} on request); \code{glance} the
#' one-row summary (\code{null.deviance}, \code{df.null}, \code{logLik},
#' \code{AIC}, \code{BIC}, \code{deviance}, \code{df.residual}, \code{nobs}).
#'
#' @param x a \code{"bigGlm"} fit.
#' @param conf.int whether to add Wald confidence limits.
#' @param conf.level their level.
#' @param exponentiate whether to exponentiate estimates and limits.
#' @param vcov \code{NULL}, or robust standard errors and intervals, as
#'   \code{\link{summary.bigGlm}} takes them.
#' @param ... unused.
#' @return A data.frame (a tibble when the tibble package is installed).
#' @importFrom generics tidy glance
#' @method tidy bigGlm
#' @export
tidy.bigGlm <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, vcov = NULL, ...) {
    if (!is.null(vcov)) vcov <- resolveVcov(x, vcov, ...)
    out <- coefficientTable(summary.bigGlm(x, vcov = vcov)$coefficients,
                            if (conf.int) confint.bigGlm(x, level = conf.level, vcov = vcov))
    if (exponentiate) {
        for (col in intersect(c("estimate", "conf.low", "conf.high"), names(out))) out[[col]] <- exp(out[[col]])
    }
    asTibble(out)
}

#' @rdname tidy.bigGlm
#' @method glance bigGlm
#' @export
glance.bigGlm <- function(x, ...) {
    ll <- logLik.bigGlm(x)
    out <- data.frame(null.deviance = x$null.deviance, df.null = x$df.null,
                      logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                      deviance = x$deviance, df.residual = x$df.residual, nobs = x$nobs)
    asTibble(out)
}
