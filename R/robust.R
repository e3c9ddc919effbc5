# Heteroskedasticity- and cluster-robust covariances of bigLm and bigGlm
# fits, in sandwich's terms. The bread is the fit's (X'WX)^-1, which it
# keeps; the meat needs the rows again: one pass over X at the fitted
# coefficients (robust_big) forms each row's residual and score in the
# tile and adds sum_i omega_i x_i x_i' and the per-cluster score sums. A
# fit whose model matrix is built in R (terms that are not plain columns,
# families the native pass does not serve) makes the same sums chunk by
# chunk in R. The numbers follow sandwich's conventions on lm and glm:
# n counts rows of zero weight, the bread is scaled by rank + df.residual,
# and aliased coefficients are left out.

#' Robust and cluster-robust covariances of bigLm and bigGlm fits
#'
#' Methods of \pkg{sandwich}'s \code{\link[sandwich]{vcovHC}} and
#' \code{\link[sandwich]{vcovCL}} for \code{\link{bigLm}} and
#' \code{\link{bigGlm}} fits, and \code{vcov(fit, type = , cluster = )} as a
#' shortcut. (In sandwich releases where \code{vcovCL} is not a generic, such
#' as 3.0.2, \code{sandwich::vcovCL(fit)} stops with a message: call
#' \code{vcov(fit, cluster = )}, which takes the same arguments.) They give the numbers sandwich gives on the \code{lm} or
#' \code{glm} fit of the same data, without the data in memory: the meat
#' is one pass over the rows at the fitted coefficients, on \code{threads}
#' threads, in which each row's residual, hat value and score are computed
#' and added up; no vector of length n is formed. A file-backed big.matrix
#' larger than RAM is read where it lies, as the fit read it.
#'
#' \strong{Memory.} It does not grow with the rows: a p x p meat per
#' thread, and for clustering one sum of p scores per cluster, O(G x p) for
#' G clusters. With several clusters G is the count of their intersection's
#' clusters (\code{g x h} for \code{~ g + h}), whose sums give those of
#' each way; when the codes are small whole numbers the pass keeps them in a
#' few lanes of rows, at most 64 MiB in all.
#'
#' \strong{Heteroskedasticity-consistent (vcovHC).} The meat is
#' \eqn{\sum_i \omega_i x_i x_i'} with \eqn{\omega_i = r_i^2} (HC0, HC1),
#' \eqn{r_i^2 / (1 - h_i)} (HC2) or \eqn{r_i^2 / (1 - h_i)^2} (HC3), where
#' \eqn{r_i = w_i e_i} for a linear fit and, for a GLM, the working residual
#' times the working weight (as \code{sandwich::estfun} on a \code{glm}),
#' and \eqn{h_i} is the row's hat value, computed in the same pass from the
#' fit's \eqn{(X'WX)^{-1}}. HC1 multiplies by \eqn{n / (n - k)}.
#'
#' \strong{Clustered (vcovCL).} \code{cluster} is a one-sided formula of
#' columns of the data (\code{~ g}, or \code{~ g1 + g2} for two-way
#' clustering), their names, a vector with one value per row of the data
#' (a factor, integer, character or numeric vector; rows the fit left out
#' are left out here too), or a list or data.frame of such vectors. A
#' column of a big.matrix used as a cluster must hold whole numbers (its
#' values are the cluster codes). Several clusters are combined by
#' sandwich's inclusion-exclusion over their intersections; \code{cadjust}
#' multiplies each by \eqn{G / (G - 1)}, \code{type = "HC1"} by
#' \eqn{(n - 1) / (n - k)}, and \code{multi0} takes the full intersection
#' as one cluster per row. The default type is \code{"HC1"} for a linear
#' fit and \code{"HC0"} for a GLM, as sandwich does on \code{lm} and
#' \code{glm}.
#'
#' \strong{Conventions.} As on \code{lm} and \code{glm}: \eqn{n} counts the
#' rows of the fit, those of weight zero included, and \eqn{k} the
#' coefficients that are not aliased; aliased coefficients are left out of
#' the result of \code{vcovHC} and \code{vcovCL} (sandwich gives their
#' matrices without them) and have NA rows and columns in
#' \code{vcov(fit, type = , cluster = )}, as \code{vcov} on \code{lm}. A GLM's
#' working weights are those of the last iteration, as \code{glm} keeps them.
#'
#' \strong{Which fits.} Fits whose terms are plain columns of a big.matrix
#' (or the matrix interface) are read by the compiled pass; fits whose model
#' matrix is built by \code{model.matrix} (factors, interactions,
#' functions of columns), and GLMs of families without a native pass, make
#' the same sums in R over chunks of 4096 rows, on one thread. The data the
#' fit read must still be reachable. A \code{bigLm} of the matrix interface
#' needs its residuals (fitted with \code{residuals = TRUE}), since the
#' response was an R vector the fit does not keep; fits made by
#' \code{update} or from \code{bigLmPart} statistics alone have no rows to read.
#'
#' \strong{Parts and parallel fits.} A fit of merged \code{\link{bigLmPart}}s
#' made with \code{meat = list(coefficients = coef(fit), cluster = ~ g)} (the
#' coefficients of the fit of all parts) carries the meat and the cluster
#' score sums of every part's rows, and gives HC0, HC1 and clustered
#' covariances of those clusters (or fewer of them) without reading the rows
#' again. A fit of \code{bigLm(..., parallel = TRUE)} asks its workers for
#' the same in one more round over the same ranges. HC2 and HC3 need each
#' row's hat value from the whole fit and are refused there.
#'
#' @param x a \code{"kestrovaLm"} or \code{"kestrovaGlm"} fit (of bigLm or bigGlm).
#' @param type \code{"HC0"}, \code{"HC1"}, \code{"HC2"} or \code{"HC3"}
#'   (\code{"HC"} is HC0); clustering takes HC0 and HC1.
#' @param cluster the clusters; see Clustered. \code{NULL} in
#'   \code{vcovCL} makes every row a cluster of its own.
#' @param sandwich whether to return the sandwich (\code{TRUE}) or the
#'   meat alone, scaled as sandwich's \code{meatHC} and \code{meatCL}.
#' @param fix whether to make a clustered covariance that is not positive
#'   semi-definite so, by setting its negative eigenvalues to zero.
#' @param cadjust whether to multiply each cluster's term by \eqn{G/(G-1)}.
#' @param multi0 with several clusters, whether to take the full
#'   intersection as one cluster per row (HC0's meat).
#' @param threads threads of the pass; see \code{\link{kestrovaThreads}}.
#' @param ... for \code{vcov}: \code{type} and \code{cluster} (either makes
#'   it robust; with \code{cluster} the arguments of \code{vcovCL}), and
#'   \code{threads}; unused otherwise.
#' @return The covariance matrix of the coefficients that are not aliased,
#'   with their names (\code{vcovHC}, \code{vcovCL}); \code{vcov} with
#'   \code{complete = TRUE} has a row and column for every coefficient.
#' @seealso \code{\link{summary.kestrovaLm}} and \code{\link{summary.kestrovaGlm}}
#'   with \code{vcov}, \code{lmtest::coeftest(fit, vcov = vcovHC)},
#'   \code{confint(fit, vcov = )}, \code{tidy(fit, vcov = )}.
#' @name bigLm-robust
#' @examples
#' set.seed(2)
#' d <- data.frame(x = rnorm(400), z = rnorm(400), g = sample(1:20, 400, TRUE))
#' d$y <- 1 + d$x + rnorm(20)[d$g] + rnorm(400) * (1 + abs(d$x))
#' d$h <- rep(1:8, 50)
#' bm <- bigmemory::as.big.matrix(as.matrix(d))
#' fit <- bigLm(y ~ x + z, data = bm, threads = 2)
#' vcov(fit, type = "HC1", threads = 2)
#' vcov(fit, cluster = ~ g, threads = 2)
#' summary(fit, vcov = "HC1", threads = 2)
#' confint(fit, vcov = ~ g, threads = 2)
#' # a file-backed matrix: the pass reads the rows where they lie, and the
#' # cluster is a column of the same file
#' fb <- bigmemory::as.big.matrix(as.matrix(d), backingpath = tempdir(),
#'                                backingfile = "robust.bin", descriptorfile = "robust.desc")
#' ffit <- bigLm(y ~ x + z, data = fb, threads = 2)
#' summary(ffit, vcov = ~ g, threads = 2)
#' # two-way: clustered by g and by h, another column of the file
#' vcov(ffit, cluster = ~ g + h, threads = 2)
#' # a GLM: working residuals and weights at convergence, as sandwich on glm
#' gfit <- bigGlm(I(y > 1) ~ x + z, data = bm, family = binomial(), threads = 2)
#' summary(gfit, vcov = ~ g, threads = 2)
#' if (requireNamespace("sandwich", quietly = TRUE))
#'   sandwich::vcovHC(fit, type = "HC3", threads = 2)
#' if (requireNamespace("lmtest", quietly = TRUE) && requireNamespace("sandwich", quietly = TRUE))
#'   lmtest::coeftest(fit, vcov. = sandwich::vcovHC, type = "HC1", threads = 2)
NULL

#' @rdname bigLm-robust
#' @exportS3Method sandwich::vcovHC
vcovHC.kestrovaLm <- function(x, type = c("HC3", "HC0", "HC1", "HC2", "HC"), sandwich = TRUE,
                         threads = NULL, ...) {
    robustHC(x, match.arg(type), sandwich, threads)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::vcovHC
vcovHC.kestrovaGlm <- function(x, type = c("HC3", "HC0", "HC1", "HC2", "HC"), sandwich = TRUE,
                          threads = NULL, ...) {
    robustHC(x, match.arg(type), sandwich, threads)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::vcovCL
vcovCL.kestrovaLm <- function(x, cluster = NULL, type = NULL, sandwich = TRUE, fix = FALSE,
                         cadjust = TRUE, multi0 = FALSE, threads = NULL, ...) {
    robustCL(x, cluster, type, sandwich, fix, cadjust, multi0, threads)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::vcovCL
vcovCL.kestrovaGlm <- function(x, cluster = NULL, type = NULL, sandwich = TRUE, fix = FALSE,
                          cadjust = TRUE, multi0 = FALSE, threads = NULL, ...) {
    robustCL(x, cluster, type, sandwich, fix, cadjust, multi0, threads)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::bread
bread.kestrovaLm <- function(x, ...) {
    C <- robustBread(x)
    C * robustFitRows(x)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::bread
bread.kestrovaGlm <- function(x, ...) bread.kestrovaLm(x, ...)

# The arguments of the robust covariance that vcov(), summary(), confint() and
# tidy() pass on to it.
robustArguments <- c("type", "cluster", "threads", "fix", "cadjust", "multi0")

# vcov(fit, type =, cluster =): the robust covariance with NA rows for
# aliased coefficients when `complete`; NULL when neither is given.
robustVcovOf <- function(object, complete, type = NULL, cluster = NULL, threads = NULL,
                         fix = FALSE, cadjust = TRUE, multi0 = FALSE) {
    if (is.null(type) && is.null(cluster)) return(NULL)
    refuseImportedRows(object, "a robust covariance")
    V <- if (!is.null(cluster)) {
        robustCL(object, cluster, type, TRUE, fix, cadjust, multi0, threads)
    } else {
        robustHC(object, match.arg(type, c("HC3", "HC0", "HC1", "HC2", "HC")), TRUE, threads)
    }
    if (complete) completeVcov(V, names(object$coefficients)) else V
}

completeVcov <- function(V, names) {
    full <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
    full[rownames(V), colnames(V)] <- V
    full
}

# What summary(), confint() and tidy() take as `vcov`: a matrix, a function
# of the fit, a type ("HC0" ... "HC3"), or a cluster formula; the
# covariance of the kept coefficients, in their order.
resolveVcov <- function(object, vcov, ...) {
    kept <- names(object$coefficients)[!is.na(object$coefficients)]
    V <- if (is.function(vcov)) vcov(object, ...)
         else if (is.character(vcov) && length(vcov) == 1L)
             robustHC(object, match.arg(vcov, c("HC3", "HC0", "HC1", "HC2", "HC")), TRUE,
                      list(...)$threads)
         else if (inherits(vcov, "formula")) robustCL(object, vcov, NULL, TRUE, FALSE, TRUE, FALSE,
                                                      list(...)$threads)
         else vcov
    if (!is.matrix(V) || !is.numeric(V))
        stop("'vcov' must be a covariance matrix, a function of the fit that returns one, ",
             "a type such as \"HC1\", or a cluster formula such as ~ g", call. = FALSE)
    if (!is.null(rownames(V)) && all(kept %in% rownames(V))) return(V[kept, kept, drop = FALSE])
    if (nrow(V) == length(kept) && ncol(V) == length(kept)) {
        dimnames(V) <- list(kept, kept)
        return(V)
    }
    stop(sprintf("'vcov' must have a row and a column for each of the %d coefficients that are not aliased",
                 length(kept)), call. = FALSE)
}

robustHC <- function(object, type, sandwich, threads) {
    if (type == "HC") type <- "HC0"
    power <- switch(type, HC0 = , HC1 = 0L, HC2 = 1L, HC3 = 2L)
    pass <- robustPassOf(object, power, NULL, threads)
    if (pass$hat.one > 0 && power > 0)
        warning(sprintf("%s: %.0f rows have a hat value of 1; their terms are infinite", type, pass$hat.one),
                call. = FALSE)
    n <- pass$rows
    k <- length(pass$kept)
    meat <- pass$meat
    if (type == "HC1") meat <- meat * n / (n - k)
    robustSandwich(object, meat, n, sandwich)
}

# 1/n B M B with sandwich's bread B = (rank + df.residual) C and meat
# M = meat / n.
robustSandwich <- function(object, meat, n, sandwich) {
    if (!sandwich) return(meat / n)
    C <- robustBread(object)
    nf <- robustFitRows(object)
    V <- (C %*% meat %*% C) * (nf / n)^2
    dimnames(V) <- dimnames(C)
    V
}

robustFitRows <- function(object) object$rank + object$df.residual

# The fit's (X'WX)^-1 of the kept coefficients, in their order.
robustBread <- function(object) {
    b <- object$coefficients
    kept <- names(b)[!is.na(b)]
    C <- if (inherits(object, "kestrovaGlm")) object$cov.unscaled else
        keptCovariance(object$solution, names(b))
    C[kept, kept, drop = FALSE]
}

robustCL <- function(object, cluster, type, sandwich, fix, cadjust, multi0, threads) {
    if (is.null(type)) type <- if (inherits(object, "kestrovaGlm")) "HC0" else "HC1"
    type <- match.arg(type, c("HC0", "HC1", "HC2", "HC3"))
    if (type %in% c("HC2", "HC3"))
        stop("'type' of a clustered covariance must be \"HC0\" or \"HC1\" here; HC2 and HC3 are ",
             "given by vcovHC without clusters", call. = FALSE)
    for (a in c("fix", "cadjust", "multi0")) {
        v <- get(a)
        if (!is.logical(v) || length(v) != 1L || is.na(v))
            stop(sprintf("'%s' must be TRUE or FALSE", a), call. = FALSE)
    }
    cl <- clusterVariables(object, cluster)
    D <- length(cl$variables)
    ways <- if (D == 0L) list() else
        unlist(lapply(seq_len(D), function(i) utils::combn(D, i, simplify = FALSE)), recursive = FALSE)
    sign <- vapply(ways, function(w) (-1)^(length(w) + 1L), 0)
    perRow <- D == 0L || (multi0 && D > 1L)
    passWays <- if (D > 1L && multi0) ways[-length(ways)] else ways
    # The meat (one cluster per row) only when a term of the covariance is it.
    pass <- robustPassOf(object, 0L, list(variables = cl$variables, ways = passWays, meat = perRow), threads)
    if (pass$missing.cluster > 0)
        stop(sprintf(paste("'cluster' has no value on %.0f rows of the fit: NA, or a value of a",
                           "big.matrix column that is not a whole number"), pass$missing.cluster),
             call. = FALSE)
    n <- pass$rows
    k <- length(pass$kept)
    meat <- 0
    for (i in seq_along(passWays)) {
        S <- pass$clusters[[i]]
        w <- passWays[[i]]
        G <- if (length(w) == 1L && !is.null(cl$levels[[w]])) cl$levels[[w]] else S$count
        adj <- if (cadjust) G / (G - 1) else 1
        meat <- meat + sign[i] * adj * S$products
    }
    if (D == 0L) {
        # One cluster per row, as sandwich's cluster = NULL: G = n.
        meat <- (if (cadjust) n / (n - 1) else 1) * pass$meat
    }
    if (type == "HC1") meat <- (n - 1) / (n - k) * meat
    # Under multi0 sandwich adds the term of one cluster per row as it is,
    # without G / (G - 1) or the HC1 factor.
    if (perRow && D > 1L) meat <- meat + sign[length(ways)] * pass$meat
    dimnames(meat) <- dimnames(pass$meat)
    V <- robustSandwich(object, meat, n, sandwich)
    if (fix) {
        e <- eigen(V, symmetric = TRUE)
        if (any(e$values < 0)) {
            V[] <- e$vectors %*% diag(pmax(e$values, 0), nrow = length(e$values)) %*% t(e$vectors)
        }
    }
    V
}

# The cluster variables of `cluster`, each a column of the data
# (list(column = name)) or integer codes with one per row of the data
# (list(codes = , levels = the level count of a factor, or NULL)).
clusterVariables <- function(object, cluster) {
    if (is.null(cluster)) return(list(variables = list(), levels = list()))
    names <- robustDataNames(object)
    if (inherits(cluster, "formula")) {
        vars <- all.vars(cluster)
        if (length(cluster) != 2L || !length(vars))
            stop("a cluster formula is one-sided and names columns of the data: ~ g or ~ g1 + g2",
                 call. = FALSE)
        missingVars <- setdiff(vars, names)
        if (length(missingVars))
            stop(sprintf("'cluster' names no column of the data: %s", paste(missingVars, collapse = ", ")),
                 call. = FALSE)
        cluster <- vars
    }
    if (is.character(cluster) && !is.null(names) && all(cluster %in% names) &&
        length(cluster) <= maxClusterVariables) {
        vars <- lapply(cluster, function(v) list(column = v))
        return(list(variables = vars, levels = vector("list", length(vars))))
    }
    if (is.data.frame(cluster) || (is.list(cluster) && !is.object(cluster))) cluster <- as.list(cluster)
    else cluster <- list(cluster)
    if (length(cluster) > maxClusterVariables)
        stop(sprintf("'cluster' combines at most %d variables", maxClusterVariables), call. = FALSE)
    n <- robustDataRows(object)
    levels <- vector("list", length(cluster))
    vars <- lapply(seq_along(cluster), function(i) {
        v <- cluster[[i]]
        if (!is.atomic(v) || length(v) != n)
            stop(sprintf(paste("'cluster' must be a formula of columns (~ g), their names, or vectors",
                               "with one value per row of the data (%.0f), not %s"), n, describe(v)),
                 call. = FALSE)
        if (is.factor(v)) {
            levels[[i]] <<- nlevels(v)
            codes <- as.integer(v)
        } else {
            u <- unique(v[!is.na(v)])
            codes <- match(v, u)
        }
        list(codes = codes)
    })
    list(variables = vars, levels = levels)
}

maxClusterVariables <- 4L

robustDataNames <- function(object) {
    if (inherits(object, "kestrovaGlm")) return(colnames(object$design$x))
    if (identical(object$interface, "matrix")) return(colnames(object$model$x))
    object$model$dataNames
}

robustDataRows <- function(object) {
    if (!is.null(object$robust.meat) || !is.null(object$meat.round))
        stop("a fit of parts takes its clusters as the columns its parts carry (~ g or their names), ",
             "not as vectors", call. = FALSE)
    if (inherits(object, "kestrovaGlm")) return(object$design$rows)
    if (identical(object$interface, "matrix")) return(nrow(object$model$x))
    totalRows(asSources(fitData(object, "a robust covariance")))
}

# One pass over the fit's rows at its coefficients: the meat over the kept
# coefficients, the rows, and per way of clustering the crossproduct of its
# clusters' score sums (S'S) and their count, merged over the sources in
# order.
robustPassOf <- function(object, power, clusters, threads) {
    b <- object$coefficients
    kept <- !is.na(b)
    if (is.null(object$robust.meat) && !is.null(object$meat.round))
        object$robust.meat <- meatRound(object, power, clusters)
    out <- if (!is.null(object$robust.meat)) carriedPass(object, power, clusters)
           else robustPassAll(object, power, clusters, threads, products = TRUE)
    names <- names(b)[kept]
    out$meat <- out$meat[kept, kept, drop = FALSE]
    dimnames(out$meat) <- list(names, names)
    out$clusters <- lapply(out$clusters, function(s) {
        if (!is.null(s$products)) return(list(count = s$count, products = s$products[kept, kept, drop = FALSE]))
        S <- s$scores[, kept, drop = FALSE]
        list(count = nrow(S), products = crossprod(S))
    })
    out$kept <- names
    out
}

# The pass over every source of the fit, its sums over all coefficients.
# `products`: the compiled pass of a fit of one source may hand back each
# way's S'S rather than its G x p sums S; several sources, and parts, need
# the sums to merge.
robustPassAll <- function(object, power, clusters, threads, products = FALSE) {
    threads <- kestrovaThreads(threads)
    b <- object$coefficients
    kept <- !is.na(b)
    beta <- ifelse(kept, b, 0)
    C <- matrix(0, length(b), length(b))
    if (power > 0) C[kept, kept] <- robustBread(object)
    out <- NULL
    jobs <- robustJobs(object)
    if (!is.null(clusters)) clusters$products <- products && length(jobs) == 1L
    for (job in jobs) {
        r <- job(beta, power, C, clusters, threads)
        out <- if (is.null(out)) r else mergeRobust(out, r)
    }
    out
}

mergeRobust <- function(a, b) {
    for (f in c("meat", "rows", "rows.positive", "hat.one", "missing.cluster", "dropped")) a[[f]] <- a[[f]] + b[[f]]
    # A pass's keys are a matrix of codes, a merge's the codes pasted: a
    # third source merges with the second's strings.
    keyStrings <- function(keys) if (is.matrix(keys)) do.call(paste, c(as.data.frame(keys), sep = "\r")) else keys
    a$clusters <- Map(function(s, t) {
        k <- c(keyStrings(s$keys), keyStrings(t$keys))
        scores <- rowsum(rbind(s$scores, t$scores), k, reorder = FALSE)
        list(keys = rownames(scores), scores = unname(scores))
    }, a$clusters, b$clusters)
    a
}

# The passes of a fit, one per source it read: functions of (beta, hat
# power, inverse, clusters, threads).
robustJobs <- function(object) {
    if (inherits(object, "kestrovaGlm")) return(glmRobustJobs(object))
    if (!inherits(object, "kestrovaLm")) stop("a robust covariance needs a bigLm or bigGlm fit", call. = FALSE)
    model <- object$model
    if (is.null(model$interface) || !identical(object$columns, seq_along(object$statistics$names)) ||
        is.null(fitData(object, "a robust covariance")))
        stop("a robust covariance reads the rows of the fit again: this fit (from update() or from ",
             "bigLmPart statistics) has none to read; fit the model with bigLm", call. = FALSE)
    data <- fitData(object, "a robust covariance")
    if (model$interface == "matrix") {
        sources <- list(list(kind = "big", data = data, n = nrow(data), names = colnames(data)))
    } else sources <- asSources(data)
    n <- totalRows(sources)
    rows <- lmRowVectors(object, n)
    if (model$interface == "matrix") {
        if (is.null(object$residuals))
            stop("a robust covariance of a fit of the matrix interface needs its residuals: the ",
                 "response was an R vector the fit does not keep; fit with residuals = TRUE",
                 call. = FALSE)
        y <- rep(NA_real_, n)
        y[rows$inFit] <- object$fitted.values + object$residuals - (if (!is.null(rows$offset))
            rows$offset[rows$inFit] else 0)
        # The offset is already out of y.
        rows$offset <- NULL
        rows$response <- y
    }
    start <- 0
    lapply(sources, function(src) {
        # seq_len alone stays a compact sequence; adding a start to it
        # would make a vector of the rows.
        slice <- if (start == 0) seq_len(src$n) else start + seq_len(src$n)
        start <<- start + src$n
        part <- function(v) if (is.null(v)) NULL else if (length(v) == src$n) v else v[slice]
        w <- part(rows$weights)
        o <- part(rows$offset)
        m <- part(rows$mask)
        yv <- part(rows$response)
        if (model$interface == "chunks") {
            return(function(beta, power, C, clusters, threads)
                chunkRobust(function(r) {
                    cm <- chunkModel(src, r, model$terms, model$vars, model$levels, model$contrasts,
                                     if (!is.null(m)) m[r], if (!is.null(w)) w[r], if (!is.null(o)) o[r])
                    list(X = cm$X, y = cm$y, w = if (is.null(cm$weights)) rep(1, length(cm$used)) else cm$weights,
                         o = if (is.null(cm$offset)) numeric(length(cm$used)) else cm$offset,
                         rows = r[cm$used])
                }, src$n, NULL, beta, power, C, clusterSlice(clusters, slice, src), src))
        }
        function(beta, power, C, clusters, threads) {
            columns <- if (model$interface == "matrix") model$columns else model$columns
            response <- if (model$interface == "matrix") yv else model$response
            nativeRobust(src$data, columns, isTRUE(model$engineIntercept), response, o, m, w, beta,
                         NULL, power, C, clusterSlice(clusters, slice, src), threads)
        }
    })
}

# The weights, offset and mask of a linear fit over all n rows of its
# data: the fit keeps its weights and offset over its own rows once it has
# residuals, and they are put back in place (NA elsewhere, which leaves the
# pass those rows).
lmRowVectors <- function(object, n) {
    rules <- fitRowRules(object)
    mask <- rules$mask
    candidates <- if (is.null(mask)) seq_len(n) else which(mask)
    inFit <- if (!is.null(object$na.action)) candidates[-as.integer(object$na.action)] else candidates
    place <- function(v) {
        if (is.null(v) || length(v) == n) return(v)
        full <- rep(NA_real_, n)
        full[inFit] <- v
        full
    }
    offset <- object$offset
    if (identical(object$model$interface, "chunks") && !is.null(offset)) {
        if (!is.null(attr(object$terms, "offset")))
            stop("a robust covariance of a fit whose formula has offset() terms and whose terms are ",
                 "not plain columns is not available: give the offset as the 'offset' argument or ",
                 "as a column", call. = FALSE)
    }
    # A fit without residuals (a part's) keeps no vectors of its rows: its
    # weights and offset are the design's, over all n rows.
    weights <- if (!is.null(object$weights)) place(object$weights) else rules$weights
    offset <- if (!is.null(offset)) place(offset) else rules$offset
    list(mask = mask, weights = weights, offset = offset, inFit = inFit)
}

# The clusters of rows `slice` of the data, the rows of one source.
clusterSlice <- function(clusters, slice, src) {
    if (is.null(clusters)) return(NULL)
    clusters$variables <- lapply(clusters$variables, function(v) {
        if (!is.null(v$codes)) return(list(codes = if (length(v$codes) == src$n) v$codes else v$codes[slice]))
        list(column = match(v$column, src$names))
    })
    clusters
}

# The compiled pass over one big.matrix.
nativeRobust <- function(x, columns, intercept, response, offset, mask, weights, beta, glm, power, C,
                         clusters, threads) {
    checkBigMatrix(x, "x")
    responseColumn <- 0L
    if (is.numeric(response) && length(response) == 1L && nrow(x) != 1L) {
        responseColumn <- as.integer(response)
        response <- NULL
    } else if (!is.null(response)) response <- as.double(response)
    vars <- if (!is.null(clusters)) lapply(clusters$variables, function(v) {
        if (!is.null(v$codes)) as.integer(v$codes) else list(column = as.integer(v$column))
    })
    ways <- if (!is.null(clusters)) lapply(clusters$ways, as.integer)
    if (!is.null(offset)) offset <- as.double(offset)
    if (!is.null(weights)) weights <- as.double(weights)
    if (!is.null(mask)) mask <- as.logical(mask)
    .Call("robust_big", x@address, as.integer(columns), isTRUE(intercept), responseColumn, response,
          offset, mask, weights, as.double(beta), glm, as.integer(power), if (power > 0) as.double(C),
          vars, ways, is.null(clusters) || !isFALSE(clusters$meat), isTRUE(clusters$products),
          kestrovaThreads(threads), PACKAGE = "Kestrova")
}

glmRobustJobs <- function(object) {
    des <- object$design
    refuseImportedRows(object, "a robust covariance")
    if (is.null(object$working.at))
        stop("this bigGlm fit was made by an earlier version of Kestrova, which did not keep the ",
             "working weights of its last iteration: fit it again", call. = FALSE)
    if (is.big.matrix(des$x) && bigmemory::is.nil(des$x@address))
        stop("a robust covariance needs the rows of the data the fit read, and this fit's ",
             "big.matrix is no longer reachable", call. = FALSE)
    previous <- object$working.at$coefficients
    family <- object$family
    src <- list(n = des$rows, names = colnames(des$x))
    # The pass serves the family whatever method the fit solved with.
    native <- isNativeFamily(family) && !identical(des$kind, "formula")
    list(function(beta, power, C, clusters, threads) {
        clusters <- clusterSlice(clusters, seq_len(des$rows), src)
        if (native) {
            return(nativeRobust(des$x, des$columns, des$intercept,
                                if (des$responseColumn > 0L) des$responseColumn else des$response,
                                des$offset, des$mask, des$weights, beta,
                                list(family = family$family, link = family$link,
                                     previous = if (!is.null(previous)) as.double(previous)),
                                power, C, clusters, threads))
        }
        chunkRobust(function(r) readChunk(des, r), des$rows, list(family = family, previous = previous),
                    beta, power, C, clusters, des$x)
    })
}

# The same sums in R, over chunks of rows: `read(rows)` gives the chunk's
# X, y, prior weights w, offset o and the rows of the data it kept.
# `glm` is NULL for a linear fit, or list(family, previous).
chunkRobust <- function(read, n, glm, beta, power, C, clusters, data) {
    p <- length(beta)
    meat <- matrix(0, p, p)
    rows <- positive <- hatOne <- missingCluster <- 0
    nWays <- length(clusters$ways)
    tables <- vector("list", nWays)
    for (r in chunksOf(n)) {
        ch <- read(r)
        if (!length(ch$y)) next
        X <- ch$X
        eta <- drop(X %*% beta) + ch$o
        if (is.null(glm)) {
            v <- ch$w
            res <- ch$w * (ch$y - eta)
        } else {
            fam <- glm$family
            etaOld <- if (is.null(glm$previous)) {
                fam$linkfun(startingMean(fam, ch$y, ch$w))
            } else drop(X %*% glm$previous) + ch$o
            muOld <- fam$linkinv(etaOld)
            v <- ch$w * fam$mu.eta(etaOld)^2 / fam$variance(muOld)
            res <- ifelse(v != 0, v * (ch$y - fam$linkinv(eta)) / fam$mu.eta(eta), 0)
        }
        rows <- rows + length(res)
        positive <- positive + sum(ch$w > 0)
        omega <- res^2
        if (power > 0) {
            h <- v * rowSums((X %*% C) * X)
            hatOne <- hatOne + sum(!(1 - h > 1e-10) & v != 0)
            omega <- omega / (1 - h)^power
        }
        meat <- meat + crossprod(X * sqrt(omega))
        if (nWays) {
            codes <- lapply(clusters$variables, function(cv) {
                if (!is.null(cv$codes)) return(cv$codes[ch$rows])
                vals <- if (is.big.matrix(data)) data[ch$rows, cv$column] else
                    readRows(data, ch$rows, data$names[cv$column])[[1L]]
                ifelse(!is.na(vals) & vals == trunc(vals), vals, NA)
            })
            bad <- Reduce(`|`, lapply(codes, is.na))
            missingCluster <- missingCluster + sum(bad)
            S <- (X * res)[!bad, , drop = FALSE]
            for (i in seq_len(nWays)) {
                key <- do.call(paste, c(lapply(codes[clusters$ways[[i]]], function(cc) cc[!bad]), sep = "\r"))
                tables[[i]] <- rbind(tables[[i]], rowsum(S, key, reorder = FALSE))
            }
        }
    }
    tables <- lapply(tables, function(t) {
        if (is.null(t)) return(list(keys = character(), scores = matrix(0, 0, p)))
        t <- rowsum(t, rownames(t), reorder = FALSE)
        list(keys = rownames(t), scores = unname(t))
    })
    list(meat = meat, rows = rows, rows.positive = positive, hat.one = hatOne,
         missing.cluster = missingCluster, dropped = 0, clusters = tables)
}

# Standard errors from `vcov` (as resolveVcov takes it), one per
# coefficient, NA where aliased.
robustSe <- function(object, vcov, ...) {
    V <- resolveVcov(object, vcov, ...)
    b <- object$coefficients
    se <- stats::setNames(rep(NA_real_, length(b)), names(b))
    se[rownames(V)] <- sqrt(pmax(diag(V), 0))
    se
}

# confint's intervals b +- quantile * se for `parm` (names or positions),
# labelled as stats::confint labels them; `quantile` is qt at the fit's
# residual degrees of freedom for a linear fit, qnorm for a GLM.
waldIntervals <- function(b, se, parm, level, quantile) {
    if (missing(parm)) parm <- names(b)
    else if (is.numeric(parm)) parm <- names(b)[parm]
    a <- (1 - level) / 2
    a <- c(a, 1 - a)
    ci <- array(NA_real_, dim = c(length(parm), 2L),
                dimnames = list(parm, paste(format(100 * a, trim = TRUE, scientific = FALSE,
                                                   digits = 3L), "%")))
    ci[] <- b[parm] + se[parm] %o% quantile(a)
    ci
}

# summary.kestrovaLm's table with the standard errors, t values and p values of
# `vcov`, and the F statistic as the Wald test of the coefficients but the
# intercept with that covariance (lmtest::waldtest's).
robustSummary <- function(ans, object, vcov, rdf, intercept, ...) {
    V <- resolveVcov(object, vcov, ...)
    co <- ans$coefficients
    nm <- rownames(co)
    se <- sqrt(pmax(diag(V)[nm], 0))
    tval <- co[, 1L] / se
    co[, 2L] <- se
    co[, 3L] <- tval
    co[, 4L] <- 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE)
    ans$coefficients <- co
    if (!is.null(ans$fstatistic)) {
        tested <- setdiff(nm, "(Intercept)")
        if (intercept && length(tested) == length(nm)) {
            ans$fstatistic <- NULL
        } else {
            b <- co[tested, 1L]
            ans$fstatistic["value"] <- drop(crossprod(b, solve(V[tested, tested, drop = FALSE], b))) /
                length(tested)
        }
    }
    ans$vcov <- V
    ans$vcov.label <- vcovLabel(vcov, list(...))
    ans
}

vcovLabel <- function(vcov, dots) {
    if (is.character(vcov)) return(sprintf("heteroskedasticity-robust (%s)", vcov))
    if (inherits(vcov, "formula"))
        return(sprintf("clustered by %s", paste(all.vars(vcov), collapse = " and ")))
    if (is.function(vcov)) {
        extra <- c(if (!is.null(dots$type)) paste0("type ", dots$type),
                   if (inherits(dots$cluster, "formula")) paste("clustered by", paste(all.vars(dots$cluster), collapse = " and ")))
        return(paste(c("from the given function", extra), collapse = ", "))
    }
    "from the given covariance matrix"
}

#' @rdname bigLm-robust
#' @param vcov. for \code{lmtest::coeftest}: the covariance, a matrix or a
#'   function of the fit.
#' @param df for \code{lmtest::coeftest}: \code{Inf} for z tests, as
#'   lmtest does on a \code{glm}.
#' @exportS3Method lmtest::coeftest
coeftest.kestrovaGlm <- function(x, vcov. = NULL, df = Inf, ...) {
    NextMethod(vcov. = vcov., df = df)
}

# In the sandwich releases where vcovCL is a plain function (3.0.2 here),
# it asks any fit for its n x p scores (estfun) and a model frame, which a
# fit on a big.matrix does not hold. Where vcovCL is a generic, the methods
# above answer; where it is not, this says what to call instead.
#' @rdname bigLm-robust
#' @exportS3Method sandwich::estfun
estfun.kestrovaLm <- function(x, ...) {
    stop(sprintf(paste(
        "the scores of a fit on a big.matrix are n x p and are not formed in R: for clustered",
        "covariances call vcov(fit, cluster = ~ g); sandwich::vcovCL reaches Kestrova's method",
        "only in sandwich releases where it is a generic, and sandwich %s is installed"),
        as.character(utils::packageVersion("sandwich"))), call. = FALSE)
}

#' @rdname bigLm-robust
#' @exportS3Method sandwich::estfun
estfun.kestrovaGlm <- function(x, ...) estfun.kestrovaLm(x, ...)
