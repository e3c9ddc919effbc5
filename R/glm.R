# Generalised linear models on a big.matrix by iteratively reweighted least
# squares. Every iteration is one pass over X: for the families of stats the
# pass is native (irls_big) and computes the working weights and response
# tile by tile; any other family object is run through its own R functions
# on row chunks. Either way the solve works from the p x p statistics alone.

#' Fit a generalised linear model on a big.matrix
#'
#' Fits a GLM by iteratively reweighted least squares, as
#' \code{\link[stats]{glm}} does, reading the \code{big.matrix} in place:
#' each iteration is one pass over its rows, on \code{threads} threads, that
#' accumulates X'WX and X'Wz for the current coefficients. No vector of
#' length n is formed between iterations; the response, the prior weights
#' and the offset are read row by row.
#'
#' The iterations follow \code{\link[stats]{glm.fit}}: the same starting
#' values (\code{family$initialize}), the same deviance criterion
#' \code{|dev - devold| / (|dev| + 0.1) < epsilon} with \code{maxit} and
#' \code{trace} from \code{control}, step halving when the deviance is not
#' finite or the fitted means leave the family's range, and glm's warnings
#' when the algorithm does not converge or fitted probabilities are 0 or 1.
#'
#' \strong{Families.} The native path serves \code{binomial} (links logit,
#' probit, cloglog, log), \code{quasibinomial}, \code{poisson} and
#' \code{quasipoisson} (log, identity, sqrt), \code{gaussian} (identity, log,
#' inverse) and \code{Gamma} (inverse, log, identity). Any other family object
#' whose functions are vectorised R (\code{quasi}, \code{inverse.gaussian},
#' user-made families) takes a slower path that reads chunks of a few
#' thousand rows into R and calls the family's functions on them; its AIC is
#' NA unless the family is one of the above.
#'
#' \strong{Rank.} With \code{method = "llt"} the weighted X'WX is factored by
#' a Cholesky decomposition that takes the columns in order and sets aside
#' (as aliased, coefficient NA) a column whose residual norm after the
#' columns kept before it is below 1e-7 of its own norm: the rule of
#' \code{lm}'s QR, applied to X'WX. \code{method = "qr"} instead reads row
#' chunks into R, combines their QR factors, and applies \code{glm.fit}'s
#' own rule and tolerance, \code{min(1e-7, epsilon / 1000)}; it is slower,
#' and more accurate on ill-conditioned designs (X'WX squares the condition
#' number of X).
#'
#' \strong{On future's workers.} With \code{parallel = TRUE} each
#' iteration's pass runs on the workers of the current
#' \code{\link[future]{plan}} (package future): the rows
#' are split into \code{chunks} ranges, every range's task gets the current
#' coefficients, attaches the file-backed \code{data} from its descriptor
#' (once per worker and fit) and passes over its rows on \code{threads}
#' threads, and the small statistics of the ranges are summed in range
#' order. For a given split every plan, \code{sequential} included, gives
#' the same bits; a different split changes the last bits of the sums. The
#' rows' slices of vectors given as \code{weights}, \code{offset} or
#' \code{subset} go to each worker once per fit. It serves formulas of
#' plain columns (with \code{offset()} of plain columns) and the matrix
#' form, with the native families and \code{method = "llt"}; other fits are
#' refused. Keep workers times \code{threads} within the cores of the
#' machine: more only makes them wait for each other.
#'
#' With \code{parallel = "mirai"} the passes go to mirai's daemons directly,
#' with the bits of \code{parallel = TRUE}. With \code{hosts}, \code{data} is
#' a vector of descriptor file paths, each read only by the daemons of the
#' mirai compute profile named for it: this process never opens them, each
#' pass goes to the hosts that hold the files, and their statistics are
#' summed in the order of \code{data}. \code{offset()} terms and a
#' \code{weights} column are read by the hosts, and so are the rows left out
#' for missing values. Such a fit has no data in this process:
#' \code{fitted}, \code{residuals} and \code{predict} without
#' \code{newdata} cannot read its rows.
#'
#' @param formula a formula \code{y ~ terms} on the columns of \code{data}:
#'   \code{.} stands for every other column, \code{-1} removes the
#'   intercept, \code{offset()} adds an offset. A formula of plain columns
#'   (and offsets of plain columns) is read in place by the native pass.
#'   Other terms (\code{factor(g)}, interactions, \code{I()}, \code{log()},
#'   \code{poly(x, raw = TRUE)}) are built as \code{\link{bigLm}} builds
#'   them: the model matrix of each chunk of rows is made in R, with factor
#'   levels those of the rows of the fit, as lm's, and each iteration reads the chunks in
#'   order through the family's R functions; terms whose basis depends on
#'   all of the data (\code{poly(x)}, \code{ns(x)}, \code{scale(x)}) are
#'   refused. In the matrix form, a \code{big.matrix} of predictors (see
#'   \code{x}).
#' @param data as for \code{\link{bigLm}}: a \code{big.matrix} with column
#'   names, a view, its
#'   \code{\link[bigmemory:big.matrix.descriptor-class]{big.matrix.descriptor}},
#'   the path of a descriptor file, a data.frame, or a list of them (one
#'   model over all their rows); also CSV or parquet paths, or a DBI
#'   connection with \code{query} and \code{params} (and \code{chunk}),
#'   imported once for the fit (see the section on files and queries).
#'   With \code{parallel = TRUE}, one
#'   file-backed big.matrix (or its descriptor or descriptor file). In the
#'   matrix form, the response (see \code{y}).
#' @param family a family object, function or name, as for \code{glm}.
#' @param weights \code{NULL}, prior weights (one per row), the name of a
#'   column of \code{data}, or an expression of its columns (as
#'   \code{weights = w} in \code{lm}). For binomial, a proportion \code{y}
#'   with \code{weights} the number of trials.
#' @param subset \code{NULL}, a logical or integer vector selecting rows,
#'   or a condition on the columns of \code{data} (\code{subset = a > 0}).
#' @param na.action a function or name: \code{na.omit} or \code{na.exclude}
#'   leave out rows with missing values, \code{na.fail} stops. Under
#'   \code{na.exclude}, \code{residuals}, \code{fitted} and \code{predict}
#'   without \code{newdata} give NA on the rows left out, as \code{glm}'s do.
#' @param offset \code{NULL}, or one value per row added to the linear
#'   predictor.
#' @param start starting coefficients, or \code{NULL} for glm's starting
#'   means.
#' @param control a list as \code{\link[stats]{glm.control}} returns.
#' @param method \code{"llt"} (Cholesky of X'WX, native and fastest) or
#'   \code{"qr"} (QR of row chunks in R).
#' @param threads threads for each pass; see \code{\link{kestrovaThreads}}.
#' @param levels for a formula with factor terms: a named list giving the
#'   values of columns of \code{data}, which spares the pass that finds them
#'   (as in \code{\link{bigLm}}).
#' @param contrasts for a formula with factor terms, as for \code{glm}: a
#'   named list giving, for factors of the model, a contrasts function, its
#'   name, or a matrix.
#' @param x a \code{big.matrix} of predictors (any element type).
#' @param y the response: a numeric vector with one value per row of
#'   \code{x}, a two-column matrix of successes and failures (binomial), or
#'   the name or number of a column of \code{x}.
#' @param columns columns of \code{x} to use as predictors (names or
#'   numbers); by default all but the response.
#' @param intercept whether to add an implicit column of ones.
#' @param parallel \code{FALSE}, \code{TRUE} to run each iteration's pass on
#'   the workers of the current future plan, or \code{"mirai"} on mirai's
#'   daemons (see On future's workers). Under a multi-process plan, and
#'   with \code{"mirai"}, \code{data} (\code{x}) must be file-backed.
#' @param hosts with \code{parallel} and a formula, a character vector
#'   naming, for each descriptor file path of \code{data}, the mirai compute
#'   profile whose daemons alone read it (in the order of \code{data}, or
#'   named by its paths); see On future's workers.
#' @param chunks with \code{parallel = TRUE}, the number of row ranges;
#'   \code{NULL} for a number set by the rows alone (ranges of about 2^16
#'   rows, at most 64), so that any plan splits the rows alike.
#' @param ... further arguments: \code{epsilon}, \code{maxit}, \code{trace}
#'   override \code{control}; any other is an error that names it.
#' @return An object of class \code{"kestrovaGlm"} (Kestrova's own name:
#'   glmnet's \code{bigGlm} has a class and methods of that name), with \code{coefficients} (NA
#'   for aliased columns), \code{rank}, \code{family}, \code{deviance},
#'   \code{null.deviance}, \code{aic}, \code{iter}, \code{converged},
#'   \code{boundary}, \code{df.residual}, \code{df.null}, \code{prior.sum},
#'   \code{cov.unscaled} (the inverse of the last iteration's X'WX over the
#'   columns kept), \code{dispersion.pearson} (the Pearson statistic summary
#'   divides by the residual degrees of freedom), \code{call}, \code{terms}
#'   and what \code{predict} and \code{residuals} need to read the data
#'   again; \code{na.action} (rows left for missing values) when there are
#'   any, and for a formula with factor terms \code{xlevels} and
#'   \code{contrasts}. It keeps a reference to the \code{big.matrix}, not a copy.
#' @seealso \code{\link{summary.kestrovaGlm}}, \code{\link{predict.kestrovaGlm}},
#'   \code{\link{residuals.kestrovaGlm}}, \code{\link{anova.kestrovaGlm}}
#' @examples
#' set.seed(1)
#' d <- data.frame(a = rnorm(500), b = rnorm(500))
#' d$y <- rbinom(500, 1, plogis(0.5 + d$a - d$b))
#' X <- bigmemory::as.big.matrix(as.matrix(d))
#' fit <- bigGlm(y ~ a + b, data = X, family = binomial(), threads = 1)
#' summary(fit)
#' @export
bigGlm <- function(formula, data, family = gaussian(), weights = NULL, subset = NULL,
                   na.action, offset = NULL, start = NULL, control = list(),
                   method = c("llt", "qr"), threads = NULL, ...) {
    UseMethod("bigGlm")
}

#' @rdname bigGlm
#' @export
bigGlm.formula <- function(formula, data, family = gaussian(), weights = NULL, subset = NULL,
                           na.action, offset = NULL, start = NULL, control = list(),
                           method = c("llt", "qr"), threads = NULL, levels = NULL,
                           parallel = FALSE, chunks = NULL, hosts = NULL, contrasts = NULL, ...) {
    # `y ~ x | g`: the factors after the bar are absorbed (fixed_effects.R).
    if (hasAbsorbed(formula)) return(absorbedGlm(match.call(), parent.frame()))
    if (!missing(data) && isDataSource(data)) return(sourceFitCall(sys.call(), parent.frame(), sourceGlmEntry))
    # The levels of the rows the fit keeps, as glm's (kept_levels.R).
    if (!is.null(fit <- fitOnKeptLevels(match.call(), parent.frame(), levels, "bigGlm"))) return(fit)
    checkDots("bigGlm", ..., allowed = c("epsilon", "maxit", "trace"))
    call <- match.call()
    call[[1L]] <- as.name("bigGlm")
    env <- parent.frame()
    exprs <- list(weights = substitute(weights), offset = substitute(offset), subset = substitute(subset))
    parallel <- parallelOption(parallel, chunks, hosts, data)
    if (!is.null(parallel$hosted) && !is.null(contrasts))
        stop("'contrasts' is not taken with 'hosts': a hosted fit reads plain columns only", call. = FALSE)
    if (!is.null(parallel$hosted))
        return(hostedGlm(formula, parallel, family, weights, subset, if (!missing(na.action)) na.action,
                         offset, start, control, match.arg(method), threads, call, ...))
    if (!is.null(parallel)) data <- parallelGlmData(data)
    if (missing(data)) stop("'data' is missing: give the big.matrix (or data.frame) the formula's columns are in",
                            call. = FALSE)
    na.action <- if (missing(na.action)) NULL else na.action
    # One design, as bigLm reads it: any form of data, and per-row arguments
    # that are expressions of its columns evaluated over its rows.
    des <- modelDesign(formula, data, exprs$subset, exprs$weights, exprs$offset, na.action, levels,
                       contrasts, env)
    rows <- designRows(des)
    weights <- rows$weights
    offset <- rows$offset
    subset <- rows$mask
    tt <- des$terms
    method <- match.arg(method)
    if (length(des$sources) > 1L || des$sources[[1L]]$kind != "big") {
        if (!is.null(parallel)) refuseParallelGlm("data other than one big.matrix")
        glmDes <- formulaGlmDesign(tt, des$sources, levels, env, weights, subset, na.action, offset,
                                   contrasts)
        fit <- bigGlmFit(NULL, design = glmDes, family = family, start = start, control = control,
                         method = method, threads = threads, ...)
        fit$terms <- glmDes$terms
        fit$xlevels <- if (is.null(glmDes$xlevels)) stats::setNames(list(), character()) else glmDes$xlevels
        fit$contrasts <- glmDes$contrasts
        fit$road <- "chunks"
        fit$call <- call
        fit$formula <- formula
        return(fit)
    }
    data <- des$sources[[1L]]$data
    labels <- des$names
    vars <- as.character(attr(tt, "variables"))[-1L]
    response <- vars[1L]
    offsetTerms <- attr(tt, "offset")
    offsetNames <- if (length(offsetTerms)) sub("^offset\\((.*)\\)$", "\\1", vars[offsetTerms]) else
        character()
    termLabels <- attr(tt, "term.labels")
    # Plain columns keep the native pass; any other term is built by the
    # formula machinery of bigLm, chunk by chunk, in R.
    plain <- all(c(response, termLabels, offsetNames) %in% labels) && !any(attr(tt, "order") > 1L) &&
        !any(all.vars(tt) %in% names(des$sources[[1L]]$text))
    if (!plain) {
        if (!is.null(parallel)) refuseParallelGlm("a formula whose terms are not all plain columns")
        if (!is.null(levels) && (!is.list(levels) || is.null(names(levels))))
            stop("'levels' must be a named list: the values of each column named", call. = FALSE)
        glmDes <- formulaGlmDesign(tt, des$sources, levels, env, weights, subset, na.action, offset,
                                   contrasts)
        if (termsIrlsAvailable() && !identical(getOption("kestrova.road"), "chunks"))
            glmDes$layout <- compileDesign(des)
        fit <- bigGlmFit(data, design = glmDes, family = family, start = start, control = control,
                         method = method, threads = threads, ...)
        fit$terms <- glmDes$terms
        fit$xlevels <- if (is.null(glmDes$xlevels)) stats::setNames(list(), character()) else glmDes$xlevels
        fit$contrasts <- glmDes$contrasts
        fit$road <- fit$road %||% "chunks"
    } else {
        for (name in offsetNames) {
            o <- data[, name]
            offset <- if (is.null(offset)) o else offset + o
        }
        fit <- bigGlmFit(data, y = response, columns = termLabels,
                         intercept = attr(tt, "intercept") == 1L, family = family,
                         weights = weights, subset = subset, na.action = na.action,
                         offset = offset, start = start, control = control,
                         method = method, threads = threads, parallel = parallel, ...)
        fit$terms <- tt
        fit$road <- "engine"
    }
    fit$call <- call
    fit$formula <- formula
    fit
}

#' @rdname bigGlm
#' @export
bigGlm.big.matrix <- function(formula, data, family = gaussian(), weights = NULL, subset = NULL,
                              na.action, offset = NULL, start = NULL, control = list(),
                              method = c("llt", "qr"), threads = NULL, x = formula, y = data,
                              columns = NULL, intercept = TRUE, parallel = FALSE, chunks = NULL, ...) {
    checkDots("bigGlm", ..., allowed = c("epsilon", "maxit", "trace"))
    call <- match.call()
    call[[1L]] <- as.name("bigGlm")
    fit <- bigGlmFit(x, y = y, columns = columns, intercept = intercept, family = family,
                     weights = weights, subset = subset,
                     na.action = if (missing(na.action)) NULL else na.action,
                     offset = offset, start = start, control = control,
                     method = match.arg(method), threads = threads,
                     parallel = parallelOption(parallel, chunks), ...)
    fit$call <- call
    fit
}

#' @export
bigGlm.default <- function(formula, ...) {
    stop("bigGlm takes a formula with a big.matrix as 'data', or a big.matrix 'x' and a response 'y'; not ",
         class(formula)[1L], call. = FALSE)
}

asFamily <- function(family) {
    if (is.character(family)) family <- get(family, mode = "function", envir = parent.frame(2L))
    if (is.function(family)) family <- family()
    if (!inherits(family, "family") || is.null(family$family))
        stop("'family' must be a family object, function or name, as for glm", call. = FALSE)
    family
}

# Whether the native pass serves the family and link, asked of the pass
# itself on a matrix of one row (the pass knows its families and links; R
# keeps no list of them). Valid data make any error the family's or the
# link's. The answer is kept for the session.
nativeFamilies <- new.env(parent = emptyenv())

isNativeFamily <- function(family) {
    key <- paste(family$family, family$link, sep = "\r")
    known <- nativeFamilies[[key]]
    if (is.null(known)) {
        probe <- bigmemory::big.matrix(1L, 1L, type = "double", init = 1)
        checkBigMatrix(probe, "probe")
        known <- tryCatch({
            .Call("irls_big", probe@address, 1L, FALSE, 0L, 0.5, NULL, NULL, NULL, TRUE, NULL, FALSE,
                  as.character(family$family), as.character(family$link), 1L, PACKAGE = "Kestrova")
            TRUE
        }, error = function(e) FALSE)
        assign(key, known, envir = nativeFamilies)
    }
    known
}

bigGlmFit <- function(x, y, columns, intercept, family, weights, subset, na.action, offset,
                      start, control, method, threads, design = NULL, parallel = NULL, ...) {
    family <- asFamily(family)
    control <- glmControl(control, list(...))
    threads <- kestrovaThreads(threads)
    des <- if (is.null(design)) bigGlmDesign(x, y, columns, intercept, weights, subset, na.action, offset) else
        design
    p <- length(des$names)
    start <- checkStart(start, des$names)
    native <- isNativeFamily(family) && method == "llt" && !identical(des$kind, "formula")
    if (!is.null(parallel)) {
        checkParallelGlm(des, family, method, parallel)
        key <- parallelGlmKey()
        on.exit(dropGlmCache(key), add = TRUE)
    }
    # The one place a pass is chosen. A design the terms engine compiled
    # (des$layout) takes the native terms pass as soon as the package has one.
    termsNative <- !is.null(des$layout) && method == "llt" && isNativeFamily(family) &&
        termsIrlsAvailable()
    if (termsNative) native <- TRUE
    newPasser <- function(d, name) {
        if (!is.null(parallel)) parallelPasser(d, family, threads, parallel$chunks, key, name, parallel$engine) else
            if (termsNative) termsIrlsPasser(d, family, threads) else
            if (native) nativePasser(d, family, threads) else chunkPasser(d, family, method, threads)
    }
    fit <- irls(newPasser(des, "fit"), p, family, start, control, method = method)
    if (fit$dropped > 0 && des$na.action == "na.fail")
        stop("missing values in object", call. = FALSE)
    omitted <- glmOmitted(des, fit)
    nullPasser <- newPasser(nullDesign(des, fit, omitted), "null")
    out <- glmResult(fit, des, family, nullDeviance(nullPasser, des, fit, family, control, method))
    out[c("method", "native", "control", "design", "threads", "na.action")] <-
        list(method, native, control, des, threads, omitted)
    out$working.at <- list(coefficients = fit$previous)
    if (termsNative) {
        out$road <- "terms"
        # The levels of the model's rows from the last pass's rows per cell,
        # which keeps rows of prior weight 0 as glm does: no count in R.
        out$level.counts <- passLevelCounts(des$layout, list(cellRows = fit$last$cellRows))
    }
    if (!is.null(parallel)) out$chunks <- nrow(partRanges(des$rows, parallel$chunks))
    out
}

checkStart <- function(start, names) {
    if (is.null(start)) return(NULL)
    if (length(start) != length(names))
        stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s",
                      length(names), paste(deparse(names), collapse = ", ")), call. = FALSE)
    as.double(start)
}

# The design of the null model: the intercept alone (or nothing), over the
# rows of the fit.
nullDesign <- function(des, fit, omitted) {
    nullDes <- des
    nullDes$columns <- integer()
    if (identical(des$kind, "formula")) {
        # The chunks' model frames leave out the same rows for the null model.
        nullDes$keep <- which(des$assign == 0L)
    } else if (fit$dropped > 0) {
        # The rows with missing values in the model's other columns are left
        # out of the null model too.
        nullDes$mask <- seq_len(des$rows) %in% glmKeptRows(list(design = des, na.action = omitted))
    }
    nullDes$names <- if (des$intercept) "(Intercept)" else character()
    nullDes
}

# The null deviance as glm takes it: the deviance at the weighted mean of
# y for a model with an intercept, at the offset alone without one, and
# of a fit of the intercept alone when there are both.
nullDeviance <- function(nullPasser, des, fit, family, control, method) {
    if (des$intercept && (!is.null(des$offset) || isTRUE(des$offsetTerms))) {
        nullFit <- irls(nullPasser, 1L, family, NULL, control, method = method, warn = FALSE)
        if (!nullFit$converged)
            warning("fitting to calculate the null deviance did not converge -- increase 'maxit'?",
                    call. = FALSE)
        nullFit$deviance
    } else if (des$intercept) {
        nullPasser(family$linkfun(fit$last$prior.response / fit$last$prior.sum), FALSE)$deviance
    } else nullPasser(numeric(), FALSE)$deviance
}

# The "bigGlm" of converged iterations: coefficients NA where aliased, the
# covariance of the kept columns, glm's AIC and degrees of freedom.
glmResult <- function(fit, des, family, nullDeviance) {
    last <- fit$last
    rank <- fit$solution$rank
    coefficients <- fit$coefficients
    coefficients[fit$solution$aliased] <- NA
    names(coefficients) <- des$names
    aliased <- stats::setNames(fit$solution$aliased, des$names)
    V <- fit$solution$cov.unscaled
    kept <- des$names[!fit$solution$aliased]
    dimnames(V) <- list(kept, kept)
    nok <- last$rows.positive
    aic <- familyAic(family, last, fit$deviance)
    structure(list(coefficients = coefficients, aliased = aliased, rank = rank, family = family,
                   deviance = fit$deviance, null.deviance = nullDeviance,
                   aic = aic + 2 * rank, iter = fit$iter, converged = fit$converged,
                   boundary = fit$boundary, df.residual = nok - rank,
                   df.null = nok - as.integer(des$intercept), nobs = nok, rows = last$rows,
                   prior.sum = last$prior.sum, dispersion.pearson = last$pearson,
                   cov.unscaled = V, dropped = fit$dropped),
              class = "kestrovaGlm")
}

# glm's AIC without the 2 * rank, from the sums of the last pass.
familyAic <- function(family, pass, dev) {
    switch(family$family,
           binomial = , poisson = -2 * pass$log.density,
           gaussian = {
               n <- pass$rows
               n * (log(dev / n * 2 * pi) + 1) + 2 - pass$log.prior.sum
           },
           Gamma = {
               n <- pass$prior.sum
               disp <- dev / n
               shape <- 1 / disp
               g <- pass$gamma.terms
               logLik <- (shape - 1) * g[1L] - g[2L] / disp - shape * (g[3L] + n * log(disp)) -
                   n * lgamma(shape)
               -2 * logLik + 2
           },
           NA_real_)
}

# One native pass: the statistics at coefficients `beta` (NULL: glm's
# starting means), with the Pearson statistic of the working weights at
# `previous` (NULL: the starting means; FALSE: none).
nativePasser <- function(des, family, threads) {
    function(beta, previous) {
        .Call("irls_big", des$x@address, des$columns, des$intercept, des$responseColumn,
              des$response, des$offset, des$mask, des$weights, TRUE,
              if (is.null(beta)) NULL else as.double(beta),
              if (is.logical(previous)) previous else if (is.null(previous)) NULL else as.double(previous),
              family$family, family$link, threads, PACKAGE = "Kestrova")
    }
}

familyStop <- function(family, pass) {
    if (pass$bad.response > 0)
        stop(switch(family$family,
                    binomial = , quasibinomial = "y values must be 0 <= y <= 1",
                    poisson = , quasipoisson = sprintf("negative values not allowed for the '%s' family",
                                                       if (family$family == "poisson") "Poisson" else "quasiPoisson"),
                    Gamma = "non-positive values not allowed for the 'Gamma' family",
                    "invalid response for the family"), call. = FALSE)
}

# glm.fit's iterations over passes. A pass at b gives the deviance at b and
# the statistics of the weighted least-squares problem whose solution is
# the next b.
irls <- function(pass, p, family, start, control, method, warn = TRUE) {
    current <- startingPass(pass, family, start, warn)
    devold <- current$deviance
    coefold <- start
    at <- start  # where `current`'s weighted problem was formed
    conv <- boundary <- FALSE
    beta <- start
    solution <- NULL
    next.pass <- current
    iter <- 0L
    for (iter in seq_len(control$maxit)) {
        if (current$count == 0)
            stop("no observations informative at iteration ", iter, call. = FALSE)
        solution <- irlsSolve(current, p, control, method)
        beta <- solution$coefficients
        if (any(!is.finite(beta))) {
            conv <- FALSE
            warning(gettextf("non-finite coefficients at iteration %d", iter), call. = FALSE)
            break
        }
        step <- stepWithin(pass, beta, coefold, at, control, iter)
        beta <- step$beta
        next.pass <- step$pass
        boundary <- step$boundary
        if (abs(next.pass$deviance - devold) / (abs(next.pass$deviance) + 0.1) < control$epsilon) {
            conv <- TRUE
            break
        }
        devold <- next.pass$deviance
        coefold <- beta
        at <- beta
        current <- next.pass
    }
    if (is.null(solution)) stop("'control$maxit' must be at least 1", call. = FALSE)
    if (warn) irlsWarnings(family, conv, boundary, next.pass)
    # `at`: where the last weighted problem was formed, whose working
    # weights glm keeps (and sandwich's estfun and hat values use).
    list(coefficients = beta, solution = solution, deviance = next.pass$deviance, iter = iter,
         converged = conv, boundary = boundary, last = next.pass, dropped = next.pass$dropped,
         previous = at)
}

# The pass at the starting values, with glm.fit's checks of them.
startingPass <- function(pass, family, start, warn) {
    current <- pass(start, FALSE)
    if (current$rows == 0)
        stop("0 (non-NA) cases: every row has NA in a variable of the model (or in the weights or ",
             "the offset), or is left out by 'subset'", call. = FALSE)
    if (current$rows.positive == 0)
        stop("every prior weight is zero: 'weights' must be positive on at least one row of the fit",
             call. = FALSE)
    if (is.null(start)) familyStop(family, current)
    if (warn && is.null(start) && family$family == "binomial" && current$non.integer > 0)
        warning("non-integer #successes in a binomial glm!", call. = FALSE)
    if (current$invalid > 0 || current$non.finite > 0)
        stop("cannot find valid starting values: please specify some", call. = FALSE)
    current
}

# The pass at the new coefficients `beta`, halving the step towards
# `coefold` while the deviance is not finite or the means leave the
# family's range, as glm.fit does.
stepWithin <- function(pass, beta, coefold, at, control, iter) {
    next.pass <- pass(beta, at)
    boundary <- FALSE
    halve <- function(bad, message, inner) {
        if (is.null(coefold))
            stop("no valid set of coefficients has been found: please supply starting values",
                 call. = FALSE)
        warning(message, call. = FALSE)
        ii <- 1
        while (bad(next.pass)) {
            if (ii > control$maxit) stop(inner, call. = FALSE)
            ii <- ii + 1
            beta <<- (beta + coefold) / 2
            next.pass <<- pass(beta, at)
        }
        boundary <<- TRUE
        if (control$trace) cat("Step halved: new deviance = ", next.pass$deviance, "\n", sep = "")
    }
    if (control$trace) cat("Deviance = ", next.pass$deviance, " Iterations - ", iter, "\n", sep = "")
    if (!is.finite(next.pass$deviance))
        halve(function(s) !is.finite(s$deviance), "step size truncated due to divergence",
              "inner loop 1; cannot correct step size")
    if (next.pass$invalid > 0)
        halve(function(s) s$invalid > 0, "step size truncated: out of bounds",
              "inner loop 2; cannot correct step size")
    list(beta = beta, pass = next.pass, boundary = boundary)
}

# glm.fit's warnings at the end of the iterations.
irlsWarnings <- function(family, conv, boundary, last) {
    if (!conv) warning("glm.fit: algorithm did not converge", call. = FALSE)
    if (boundary) warning("glm.fit: algorithm stopped at boundary value", call. = FALSE)
    if (family$family == "binomial" && (last$boundary.low > 0 || last$boundary.high > 0))
        warning("glm.fit: fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
    if (family$family == "poisson" && last$boundary.low > 0)
        warning("glm.fit: fitted rates numerically 0 occurred", call. = FALSE)
}

# The rows left for missing values, numbered among the rows of the subset
# as glm numbers them, with the class of the na.action that left them.
glmOmitted <- function(des, fit) {
    if (fit$dropped == 0) return(NULL)
    candidates <- if (is.null(des$mask)) seq_len(des$rows) else which(des$mask)
    rows <- fit$last$omitted
    if (is.null(rows)) rows <- setdiff(candidates, glmKeptRows(list(design = des, dropped = fit$dropped)))
    omitted <- match(rows, candidates)
    names(omitted) <- as.character(rows)
    class(omitted) <- if (des$na.action == "na.exclude") "exclude" else "omit"
    omitted
}

startingMean <- function(family, y, weights) {
    nobs <- length(y)
    etastart <- start <- mustart <- NULL
    n <- NULL
    eval(family$initialize)
    mustart
}

# The pass of a design read in chunks of rows: formulas whose terms are
# not plain columns, and method "qr". Each chunk's statistics come from the
# native pass over the chunk, held as a small in-memory big.matrix, when the
# pass serves the family, and from the family's own R functions otherwise;
# they are summed in chunk order. With method "qr" the chunks' weighted rows
# are reduced to one R factor, whose R'R is the Gram of all of them.
chunkPasser <- function(des, family, method, threads = 1L) {
    useQr <- method == "qr"
    p <- length(des$names)
    chunkPass <- if (isNativeFamily(family)) nativeChunkPass else familyChunkPass
    # The factors' indicator columns (the null model's intercept has none).
    indicators <- if (identical(des$kind, "formula") && is.null(des$keep))
        indicatorPositions(indicatorColumns(des$terms, des$assign, des$contrasts, des$levels, des$names),
                           des$names)
    function(beta, previous) {
        acc <- NULL
        R <- matrix(0, 0, p + 1L)
        dropped <- 0
        omitted <- integer()
        for (first in seq(1, des$rows, by = chunkRows)) {
            if (des$rows == 0) break
            chunk <- readChunk(des, first:min(des$rows, first + chunkRows - 1))
            dropped <- dropped + chunk$dropped
            if (chunk$dropped > 0) omitted <- c(omitted, chunk$omitted)
            if (!length(chunk$y)) next
            s <- chunkPass(chunk, family, beta, previous, threads)
            if (useQr) R <- foldRows(R, s$weighted %||% weightedRows(chunk, family, beta))
            s$weighted <- NULL
            acc <- if (is.null(acc)) s else mergeGlmPasses(list(acc, s))
        }
        if (is.null(acc)) acc <- familyChunkPass(NULL, family, beta, previous, threads, p)
        if (useQr) acc$qr <- rbind(R, matrix(0, max(0L, p + 1L - nrow(R)), p + 1L))
        acc$dropped <- dropped
        acc$omitted <- omitted
        if (!useQr && length(indicators)) acc$indicators <- indicators
        acc
    }
}

# The linear predictor of a chunk at `beta`; NULL gives glm's starting
# means, from the family's own initialize.
chunkPredictor <- function(family, beta, chunk) {
    if (is.null(beta)) family$linkfun(startingMean(family, chunk$y, chunk$w)) else
        drop(chunk$X %*% beta) + chunk$o
}

# The rows of a chunk's weighted least-squares problem, sqrt(w) [X z], from
# the family's working weights and response at `beta` (linear predictor
# `eta`).
weightedRows <- function(chunk, family, beta, eta = chunkPredictor(family, beta, chunk)) {
    mu <- family$linkinv(eta)
    mu.eta <- family$mu.eta(eta)
    good <- chunk$w > 0 & mu.eta != 0
    z <- (eta - chunk$o)[good] + (chunk$y - mu)[good] / mu.eta[good]
    w <- sqrt(chunk$w[good] * mu.eta[good]^2 / family$variance(mu)[good])
    cbind(chunk$X[good, , drop = FALSE], z) * w
}

# The triangular factor of the rows of R and S together. qr() may move
# exactly zero columns to the end; that is undone, since only R'R = S'S
# matters to what follows.
foldRows <- function(R, S) {
    q <- qr(rbind(R, S), tol = 0, LAPACK = FALSE)
    qr.R(q)[, order(q$pivot), drop = FALSE]
}

# A chunk's statistics from the native pass, as the pass over a big.matrix
# gives them.
nativeChunkPass <- function(chunk, family, beta, previous, threads) {
    p <- ncol(chunk$X)
    x <- bigmemory::as.big.matrix(cbind(chunk$X, chunk$y), type = "double")
    checkBigMatrix(x, "x")
    des <- list(x = x, columns = seq_len(p), intercept = FALSE, responseColumn = p + 1L,
                response = NULL, offset = chunk$o, mask = NULL, weights = chunk$w)
    nativePasser(des, family, threads)(beta, previous)
}

# A chunk's statistics from the family's R functions: the deviance from
# dev.resids, validity from valideta and validmu, the working weights from
# mu.eta and variance. The family's initialize checks the response; the
# sums behind glm's AIC of the native families are not known here (NA).
# A NULL chunk gives the statistics of no rows, for `p` columns.
familyChunkPass <- function(chunk, family, beta, previous, threads, p = ncol(chunk$X)) {
    acc <- list(gram = matrix(0, p + 1L, p + 1L), count = 0, deviance = 0,
                pearson = if (isFALSE(previous)) NA_real_ else 0, rows = 0, rows.positive = 0,
                prior.sum = 0, prior.response = 0, log.prior.sum = 0, log.density = NA_real_,
                gamma.terms = rep(NA_real_, 3L), bad.response = 0, non.integer = 0, invalid = 0,
                non.finite = 0, boundary.low = 0, boundary.high = 0)
    if (is.null(chunk)) return(acc)
    eps <- 10 * .Machine$double.eps
    y <- chunk$y
    prior <- chunk$w
    eta <- chunkPredictor(family, beta, chunk)
    mu <- family$linkinv(eta)
    mu.eta <- family$mu.eta(eta)
    positive <- prior > 0
    acc$rows <- length(y)
    acc$rows.positive <- sum(positive)
    acc$prior.sum <- sum(prior)
    acc$prior.response <- sum(prior * y)
    acc$log.prior.sum <- sum(log(prior))
    acc$invalid <- !(family$valideta(eta) && family$validmu(mu))
    acc$non.finite <- sum(!is.finite(eta) | !is.finite(mu))
    acc$boundary.low <- sum(mu < eps)
    acc$boundary.high <- sum(mu > 1 - eps)
    acc$deviance <- sum(family$dev.resids(y, mu, prior))
    if (!isFALSE(previous)) {
        etaOld <- chunkPredictor(family, previous, chunk)
        muetaOld <- family$mu.eta(etaOld)
        ok <- positive & muetaOld != 0
        wOld <- prior * muetaOld^2 / family$variance(family$linkinv(etaOld))
        acc$pearson <- sum((wOld * ((y - mu) / mu.eta)^2)[ok])
    }
    acc$weighted <- weightedRows(chunk, family, beta, eta)
    acc$count <- nrow(acc$weighted)
    acc$gram <- crossprod(acc$weighted)
    acc
}

# glm.control's list from `control` and the arguments of `...` that
# override it.
glmControl <- function(control, extra) {
    # Arguments bigGlm does not take are refused by checkDots at the front
    # door; `extra` holds glm.control's epsilon, maxit and trace alone.
    if (!is.list(control)) stop("'control' must be a list, as glm.control returns", call. = FALSE)
    do.call(stats::glm.control, utils::modifyList(control, extra))
}

# Whether the package has the native IRLS pass over a terms design.
termsIrlsAvailable <- function() is.loaded("terms_irls_big", PACKAGE = "Kestrova")

# The IRLS pass over a terms design (des$layout from compileDesign): the
# working weights and response formed in the tile from the terms, the
# weighted problem's blocks returned as terms_gram_big returns them, and
# turned here into [X z]'W[X z] in model.matrix's order, so that irls() and
# irlsSolve() see what the chunks give. `des$keep` (the null model's
# columns) fits those columns alone, the others held at 0.
termsIrlsPasser <- function(des, family, threads) {
    layout <- des$layout
    x <- des$x
    p <- length(layout$order)
    cols <- if (is.null(des$keep)) seq_len(p) else des$keep
    predictor <- function(b) {
        model <- numeric(p)
        model[cols] <- b
        layoutEffects(layout, model)
    }
    omitted <- NULL
    indicators <- indicatorPositions(indicatorColumns(layout$modelTerms, layout$assign, layout$contrasts,
                                                      list(xlev = layout$xlev), layout$names),
                                     layout$names[cols])
    function(beta, previous) {
        pass <- termsIrlsPass(x, layout$terms, family$family, family$link,
                              current = if (!is.null(beta)) predictor(beta),
                              previous = if (!is.logical(previous) && !is.null(previous)) predictor(previous),
                              pearson = !isFALSE(previous), threads = threads)
        if (pass$negative.weights > 0) stop("'weights' must not be negative", call. = FALSE)
        full <- designGram(pass, layout)
        keep <- c(cols, p + 1L)
        pass$gram <- if (length(cols) == p) full$gram else full$gram[keep, keep, drop = FALSE]
        # The factor's diagonal block, by position among the columns fitted:
        # irlsSolve eliminates it as the linear fit's solve does.
        at <- which(cols %in% match(full$diagonal, layout$names))
        if (length(at)) pass$diagonal <- at
        if (length(indicators)) pass$indicators <- indicators
        pass$factors <- pass$pairs <- NULL
        # The rows left out for NA, as the chunks name them: they do not
        # change between iterations.
        if (pass$dropped > 0) {
            if (is.null(omitted)) omitted <<- termsOmittedRows(x, layout, threads)
            pass$omitted <- omitted
        }
        pass
    }
}

# The rows of a terms design that its subset keeps and that leave for a
# missing value (in the response, a term, a cell, a weight or the offset).
termsOmittedRows <- function(x, layout, threads) {
    src <- list(kind = "big", data = x)
    rows <- termsRows(list(sources = list(src)), layout, threads)
    ones <- layoutEffects(layout, rep(1, length(layout$order)))
    tl <- layout$terms
    tl$offset <- NULL
    ok <- !is.na(termsRowProduct(x, tl, ones$coefficients, ones$effects, threads = threads)) & !is.na(rows$y)
    if (!is.null(rows$weights)) ok <- ok & !is.na(rows$weights)
    if (!is.null(rows$offset)) ok <- ok & !is.na(rows$offset)
    which((if (is.null(rows$mask)) TRUE else rows$mask) & !ok)
}
