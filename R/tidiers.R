# broom's tidiers for bigLm fits, registered on the generics of the light
# 'generics' package, with the columns broom gives lm fits.

asTibble <- function(df) {
    if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' Tidy, glance and augment a bigLm fit
#'
#' The tidiers of broom for \code{lm}, for \code{\link{bigLm}} fits, with
#' the same columns. \code{tidy} and \code{glance} use the stored statistics
#' alone; \code{tidy} keeps aliased coefficients as rows of NA, as broom
#' does. \code{augment} adds \code{.fitted} and \code{.resid} (and, with
#' \code{data} or \code{newdata} as a data.frame of the model's columns,
#' \code{.hat}, \code{.sigma}, \code{.cooksd} and \code{.std.resid}, or
#' \code{.se.fit}); its rows are those of the data it is given, which must
#' be in memory. Without \code{data} or \code{newdata} it gives broom's lm
#' columns for the rows of the fit: \code{.rownames} (when the rows have
#' names other than their numbers), the model frame, \code{.fitted},
#' \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
#' \code{.std.resid}; the model frame and the hat values need the data read
#' once more, which must still be there, and all of it comes into R.
#'
#' @param x a \code{"kestrovaLm"} fit.
#' @param conf.int,conf.level whether to add confidence intervals, and their level.
#' @param vcov \code{NULL}, or robust standard errors and intervals, as
#'   \code{\link{summary.kestrovaLm}} takes them; \code{...} goes to a function.
#' @param data a data.frame of the rows of the fit.
#' @param newdata a data.frame of new rows.
#' @param se_fit whether to add standard errors of the fitted values.
#' @param interval \code{"none"}, \code{"confidence"} or \code{"prediction"}.
#' @param ... none: an argument of another name is an error.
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
tidy.kestrovaLm <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...) {
    checkDots("tidy", ..., allowed = if (!is.null(vcov)) robustArguments)
    if (!is.null(vcov)) vcov <- resolveVcov(x, vcov, ...)
    out <- coefficientRows(x$coefficients, summary.kestrovaLm(x, vcov = vcov)$coefficients)
    if (conf.int) {
        ci <- confint.kestrovaLm(x, level = conf.level, vcov = vcov)[out$term, , drop = FALSE]
        out$conf.low <- unname(ci[, 1L])
        out$conf.high <- unname(ci[, 2L])
    }
    asTibble(out)
}

# A row per coefficient, aliased ones with NA, as broom's tidiers keep them.
coefficientRows <- function(b, co) {
    i <- match(names(b), rownames(co))
    data.frame(term = names(b), estimate = unname(b), std.error = unname(co[i, 2L]),
               statistic = unname(co[i, 3L]), p.value = unname(co[i, 4L]), stringsAsFactors = FALSE)
}

#' @rdname bigLm-tidiers
#' @importFrom generics glance
#' @export
glance.kestrovaLm <- function(x, ...) {
    checkDots("glance", ...)
    s <- summary.kestrovaLm(x)
    f <- s$fstatistic
    ll <- logLik.kestrovaLm(x)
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
augment.kestrovaLm <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                          interval = c("none", "confidence", "prediction"), ...) {
    checkDots("augment", ...)
    interval <- match.arg(interval)
    if (!is.null(newdata)) {
        p <- predict.kestrovaLm(x, newdata, se.fit = se_fit, interval = interval)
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
    r <- residuals.kestrovaLm(x)
    if (is.null(r))
        stop("this fit kept no residuals (residuals = FALSE, or derived by update): give 'newdata'",
             call. = FALSE)
    if (is.null(data)) return(augmentFitRows(x, se_fit, interval))
    out <- as.data.frame(data)
    if (nrow(out) != length(r))
        stop(sprintf("'data' must have the %d rows of the fit, not %d", length(r), nrow(out)),
             call. = FALSE)
    out$.fitted <- unname(fitted.kestrovaLm(x))
    out$.resid <- unname(r)
    if (!is.null(data)) {
        rows <- newRows(x, data)
        b <- x$coefficients
        kept <- !is.na(b)
        V <- vcov.kestrovaLm(x, complete = FALSE)[names(b)[kept], names(b)[kept], drop = FALSE] / x$sigma^2
        h <- rows$quadratic(V, kept)
        w <- weights.kestrovaLm(x)
        if (!is.null(w)) h <- h * w
        rw <- if (is.null(w)) r else sqrt(w) * r
        s <- x$sigma
        p <- x$rank
        out$.hat <- unname(h)
        out$.sigma <- unname(sqrt((x$rss - rw^2 / (1 - h)) / (x$df.residual - 1)))
        out$.cooksd <- unname((rw / (s * (1 - h)))^2 * h / p)
        out$.std.resid <- unname(rw / (s * sqrt(1 - h)))
        if (interval != "none" || se_fit) {
            pr <- predict.kestrovaLm(x, data, se.fit = se_fit, interval = interval)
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

# augment() without data, as broom's lm tidier gives it: the model frame of
# the rows in the fit (read once more from the data), .rownames when the
# rows have names of their own, and the influence columns, 0 for .hat,
# .sigma and .cooksd on rows of weight 0 and NA for their .std.resid.
augmentFitRows <- function(x, se_fit, interval) {
    b <- x$coefficients
    kept <- !is.na(b)
    V <- vcov.kestrovaLm(x, complete = FALSE)[names(b)[kept], names(b)[kept], drop = FALSE] / x$sigma^2
    frames <- list()
    q <- list()
    nm <- character(0)
    eachFitChunk(x, "augment() without data", function(ch) {
        frames[[length(frames) + 1L]] <<- ch$frame
        Xk <- ch$X[, kept, drop = FALSE]
        q[[length(q) + 1L]] <<- rowSums((Xk %*% V) * Xk)
        nm <<- c(nm, ch$names)
    })
    q <- unlist(q, use.names = FALSE)
    out <- if (length(frames)) do.call(rbind, frames) else NULL
    if (is.null(out)) out <- data.frame(row.names = seq_along(q))
    attr(out, "terms") <- NULL
    rownames(out) <- NULL
    if (any(nm != as.character(seq_along(nm))))
        out <- cbind(data.frame(.rownames = nm, stringsAsFactors = FALSE), out)
    r <- x$residuals
    out$.fitted <- unname(x$fitted.values)
    out$.resid <- unname(r)
    if (interval != "none" || se_fit) {
        pr <- predict.kestrovaLm(x, se.fit = se_fit, interval = interval)
        fit <- if (se_fit) pr$fit else pr
        # predict() pads the rows na.exclude left out; these rows are the fit's.
        unpad <- function(v) if (inherits(x$na.action, "exclude")) v[-unclass(x$na.action)] else v
        if (is.matrix(fit)) {
            out$.lower <- unname(unpad(fit[, "lwr"]))
            out$.upper <- unname(unpad(fit[, "upr"]))
        }
        if (se_fit) out$.se.fit <- unname(unpad(pr$se.fit))
    }
    w <- x$weights
    h <- if (is.null(w)) q else q * w
    rw <- if (is.null(w)) r else sqrt(w) * r
    s <- x$sigma
    nz <- if (is.null(w)) rep(TRUE, length(r)) else w != 0
    out$.hat <- ifelse(nz, h, 0)
    out$.sigma <- ifelse(nz, sqrt((x$rss - rw^2 / (1 - h)) / (x$df.residual - 1)), 0)
    out$.cooksd <- ifelse(nz, (rw / (s * (1 - h)))^2 * h / x$rank, 0)
    out$.std.resid <- ifelse(nz, rw / (s * sqrt(1 - h)), NA_real_)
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
#' @param x a \code{"kestrovaGlm"} fit.
#' @param conf.int whether to add Wald confidence limits.
#' @param conf.level their level.
#' @param exponentiate whether to exponentiate estimates and limits.
#' @param vcov \code{NULL}, or robust standard errors and intervals, as
#'   \code{\link{summary.kestrovaGlm}} takes them.
#' @param ... with \code{vcov}, the arguments of the robust covariance (see
#'   \link{bigLm-robust}); otherwise none: an argument of another name is an error.
#' @return A data.frame (a tibble when the tibble package is installed).
#' @examples
#' set.seed(1)
#' d <- data.frame(z = rbinom(500, 1, 0.4), a = rnorm(500), b = runif(500))
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' gfit <- bigGlm(z ~ a + b, data = bm, family = binomial(), threads = 2)
#' generics::tidy(gfit, conf.int = TRUE)
#' generics::glance(gfit)
#' @importFrom generics tidy glance
#' @method tidy kestrovaGlm
#' @export
tidy.kestrovaGlm <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, vcov = NULL,
                             ...) {
    checkDots("tidy", ..., allowed = if (!is.null(vcov)) robustArguments)
    if (!is.null(vcov)) vcov <- resolveVcov(x, vcov, ...)
    out <- coefficientRows(x$coefficients, summary.kestrovaGlm(x, vcov = vcov)$coefficients)
    if (conf.int) {
        ci <- confint.kestrovaGlm(x, level = conf.level, vcov = vcov)[out$term, , drop = FALSE]
        out$conf.low <- unname(ci[, 1L])
        out$conf.high <- unname(ci[, 2L])
    }
    if (exponentiate) {
        for (col in intersect(c("estimate", "conf.low", "conf.high"), names(out))) out[[col]] <- exp(out[[col]])
    }
    asTibble(out)
}

#' @rdname tidy.kestrovaGlm
#' @method glance kestrovaGlm
#' @export
glance.kestrovaGlm <- function(x, ...) {
    checkDots("glance", ...)
    ll <- logLik.kestrovaGlm(x)
    out <- data.frame(null.deviance = x$null.deviance, df.null = x$df.null,
                      logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                      deviance = x$deviance, df.residual = x$df.residual, nobs = x$nobs)
    asTibble(out)
}
