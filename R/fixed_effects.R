# Linear models with absorbed fixed effects, `y ~ x1 + x2 | g1 + g2`: the
# factors after `|` are projected out of x and y rather than solved as
# dummy columns, so that a factor of a million levels costs a few vectors of
# that length and never an n x G design.
#
# Every step is a pass over the rows in chunks, keeping per-level sums:
#   levels   the values of each factor over the rows the fit uses, and their
#            counts (again, while singletons are being dropped);
#   sums     per-level weighted sums of [x y] for every factor, and with
#            several factors the tables of level pairs (R/fixed_effects_pairs.R);
#   sweeps   (two factors or more) the iterations of a conjugate gradient on
#            the normal equations of the effects, D'WD a = D'Wz,
#            preconditioned by the level weights: products with the tables
#            in memory, or, past fixef.pairs pairs, one pass each;
#            none for two factors whose table is held and whose smaller
#            one has at most fixef.exact levels: solved exactly by
#            eliminating the other (R/fixed_effects_elimination.R);
#   gram     the Gram of the demeaned [x y]: from the sums with the tables
#            or one factor, else a pass, effects subtracted on the fly;
#   scores   the residuals' meat for the robust and clustered vcov.
# Memory is O(sum of G times p + p^2 + the pairs held) beside the chunk. The compiled road
# keeps nothing per row; the road through R keeps one logical per row for
# which rows are used once singletons are gone.
#
# Reading the rows through R goes through feChunks() alone. Plain columns of
# one big.matrix take the compiled passes of R/fixed_effects_columns.R
# instead, which give the same statistics; with one factor the demeaned Gram
# comes from the sums there, with no second pass.

# Rows per block: a block's sums are G x q per factor, added in R, so
# fewer, larger blocks when levels are many.
feChunkRows <- 262144L

# Whether a formula has absorbed factors: a `|` at the top of its right side.
hasAbsorbed <- function(formula) {
    inherits(formula, "formula") && length(formula) == 3L && is.call(formula[[3L]]) &&
        identical(formula[[3L]][[1L]], as.name("|"))
}

# The call of bigLm.formula made into one of feLm, evaluated where the
# user's was.
absorbedCall <- function(call) {
    names(call)[names(call) == "x"] <- "formula"
    call[[1L]] <- feLm
    call
}

# Splits `y ~ x | g1 + g2` into the formula of the regressors (without an
# intercept: the effects hold it) and the names of the factors.
feSplitFormula <- function(formula, names) {
    rhs <- formula[[3L]]
    fe <- rhs[[3L]]
    bar <- function(e) is.call(e) && identical(e[[1L]], as.name("|"))
    if (bar(fe) || bar(rhs[[2L]]))
        stop("'formula' takes one '|': the regressors, then the factors to absorb", call. = FALSE)
    feTerms <- attr(stats::terms(stats::as.formula(call("~", fe))), "term.labels")
    if (!length(feTerms))
        stop("'formula' must name at least one factor after '|'", call. = FALSE)
    bad <- feTerms[!feTerms %in% names]
    if (length(bad))
        stop(sprintf("the factors after '|' must be columns of data; not: %s",
                     paste(bad, collapse = ", ")), call. = FALSE)
    lhs <- formula[[2L]]
    xf <- stats::as.formula(call("~", lhs, call("+", rhs[[2L]], 0)), env = environment(formula))
    list(x = xf, fe = feTerms)
}

# One fit's reading of its data, from the design every formula fit is
# built from (modelDesign()): its sources, the per-row vectors of its rules
# (designRows(): the subset's mask, the weights, the offset) and its NA
# rule, with the regressors' terms and the factors read from its formula.
feSpec <- function(des) {
    sources <- des$sources
    names <- des$names
    formula <- des$formula
    parts <- feSplitFormula(formula, names)
    tt <- stats::terms(parts$x, data = prototypeFrame(names))
    attr(tt, ".Environment") <- environment(formula)
    vars <- intersect(all.vars(parts$x), names)
    missingVars <- setdiff(all.vars(parts$x), c(names, ls(environment(formula), all.names = TRUE)))
    if (length(missingVars))
        stop(sprintf("the formula's variables must be columns of data; not: %s",
                     paste(missingVars, collapse = ", ")), call. = FALSE)
    perRow <- designRows(des)
    labels <- attr(tt, "term.labels")
    plain <- plainModel(tt, sources)
    list(sources = sources, terms = tt, vars = vars, fe = parts$fe, n = des$n,
         plain = if (plain) list(x = labels, y = deparse(parts$x[[2L]])),
         mask = perRow$mask, weights = perRow$weights, offset = perRow$offset,
         naAction = des$naAction, use = NULL, missing = NULL, levelsKnown = FALSE)
}

# Calls f(chunk) on every chunk of rows, in order: chunk$X (regressors),
# $y, $w, $fe (the factors' raw values, a list), $rows (global row numbers).
# Rows out of the subset, that the NA rule of every fit read in R drops
# (completeRows(): a missing variable of the model, factor, weight or
# offset), of weight 0, or (once spec$use is set) not used, are left out
# before f sees them. The offset, of the argument and of offset() terms,
# is taken from y in a linear fit and kept as chunk$o in a Poisson one.
feChunks <- function(spec, f) {
    start <- 0
    vars <- unique(c(spec$vars, spec$fe))
    linear <- !isTRUE(spec$glm) && is.null(spec$glmOffset)
    for (src in spec$sources) {
        for (local in chunksOf(src$n, feChunkRows)) {
            rows <- start + local
            keep <- if (is.null(spec$mask)) rep(TRUE, length(rows)) else spec$mask[rows]
            w <- if (is.null(spec$weights)) rep(1, length(rows)) else spec$weights[rows]
            o <- if (!is.null(spec$offset)) spec$offset[rows]
            if (!is.null(spec$plain)) {
                # Columns named as they are: read straight, without a model frame.
                m <- src$data[local, match(c(spec$plain$y, spec$plain$x, spec$fe), src$names), drop = FALSE]
                storage.mode(m) <- "double"
                y <- m[, 1L]
                X <- m[, 1L + seq_along(spec$plain$x), drop = FALSE]
                colnames(X) <- spec$plain$x
                fe <- lapply(1L + length(spec$plain$x) + seq_along(spec$fe), function(j) m[, j])
                complete <- completeRows(m, weights = w, offset = o)
            } else {
                df <- readRows(src, local, vars)
                mf <- stats::model.frame(spec$terms, df, na.action = stats::na.pass)
                X <- stats::model.matrix(spec$terms, mf)
                if (!is.null(attr(X, "contrasts")))
                    stop("the regressors before '|' must be numeric: absorb a factor after '|'",
                         call. = FALSE)
                storage.mode(X) <- "double"
                y <- stats::model.response(mf)
                if (!is.numeric(y) && !is.logical(y) || is.matrix(y))
                    stop("the response must be numeric, one value per row", call. = FALSE)
                y <- as.double(y)
                terms <- stats::model.offset(mf)
                if (!is.null(terms)) o <- if (is.null(o)) terms else o + terms
                fe <- lapply(spec$fe, function(v) df[[v]])
                complete <- completeRows(mf, df[spec$fe], weights = w, offset = o)
            }
            if (linear && !is.null(o)) y <- y - o
            if (spec$naAction == "na.fail" && any(keep & !complete))
                stop("missing values in object", call. = FALSE)
            keep <- keep & complete & w > 0
            if (!is.null(spec$use)) keep <- keep & spec$use[rows]
            chunk <- list(X = X[keep, , drop = FALSE], y = y[keep], w = w[keep],
                          fe = lapply(fe, function(v) v[keep]), rows = rows[keep],
                          o = if (!linear && !is.null(o)) o[keep] else numeric(sum(keep)),
                          dropped = sum(!complete & (if (is.null(spec$mask)) TRUE else spec$mask[rows])))
            # An IRLS step: the working response and weights of the current fit.
            if (!is.null(spec$working)) chunk <- spec$working(chunk)
            f(chunk)
        }
        start <- start + src$n
    }
}

# Codes of a chunk's factor values in the fit's levels.
feCodes <- function(chunk, levels) lapply(seq_along(levels), function(k) match(chunk$fe[[k]], levels[[k]]))

# The distinct values of a factor's column seen so far, with a chunk's.
# c(NULL, f) of a factor f is its integer codes, which then match no value
# of the factor: the first chunk's values are taken as they are.
addValues <- function(seen, values) {
    values <- unique(values)
    if (is.null(seen)) values else unique(c(seen, values))
}

# The levels of each factor over the rows the fit uses, and which rows those
# are once singletons (a level of one row, whose effect fits that row
# exactly) are dropped, again and again until none is left, as fixest does.
feLevels <- function(spec, singletons, zeros = FALSE) {
    values <- lapply(spec$fe, function(v) NULL)
    p <- NULL
    dropped <- 0
    use <- logical(spec$n)
    feChunks(spec, function(chunk) {
        p <<- colnames(chunk$X)
        dropped <<- dropped + chunk$dropped
        use[chunk$rows] <<- TRUE
        for (k in seq_along(values)) values[[k]] <<- addValues(values[[k]], chunk$fe[[k]])
    })
    levels <- lapply(values, sort)
    removed <- 0
    # For Poisson, a level whose rows are all 0 has an effect of minus
    # infinity: its rows leave too, as fixest leaves them.
    if (singletons || zeros) {
        spec$use <- use
        repeat {
            counts <- lapply(levels, function(l) numeric(length(l)))
            ysum <- counts
            feChunks(spec, function(chunk) {
                codes <- feCodes(chunk, levels)
                for (k in seq_along(codes)) {
                    counts[[k]] <<- counts[[k]] + tabulate(codes[[k]], length(levels[[k]]))
                    if (zeros) ysum[[k]] <<- ysum[[k]] + groupSums(matrix(chunk$y), codes[[k]], length(levels[[k]]))[, 1L]
                }
            })
            drop <- 0
            feChunks(spec, function(chunk) {
                codes <- feCodes(chunk, levels)
                single <- Reduce(`|`, lapply(seq_along(codes), function(k)
                    (singletons & counts[[k]][codes[[k]]] == 1) | (zeros & ysum[[k]][codes[[k]]] == 0)))
                if (any(single)) {
                    use[chunk$rows[single]] <<- FALSE
                    drop <<- drop + sum(single)
                }
            })
            if (!drop) break
            removed <- removed + drop
            spec$use <- use
        }
        # Levels that only singletons had leave the fit.
        if (removed) {
            kept <- lapply(values, function(v) NULL)
            feChunks(spec, function(chunk)
                for (k in seq_along(kept)) kept[[k]] <<- addValues(kept[[k]], chunk$fe[[k]]))
            levels <- lapply(kept, sort)
        }
    }
    list(levels = levels, use = use, rowsUsed = sum(use), singletons = removed, dropped = dropped, names = p)
}

# One pass of the compiled block step over the rows: for every factor, the
# per-level sums of w (z - D a) with z = zOf(chunk) (a matrix per chunk)
# and the current effects a (NULL for none), and the Gram of the weighted
# demeaned rows when asked. `also(chunk, codes)` runs on each chunk for
# what a caller adds in R.
feBlockPass <- function(spec, levels, zOf, q, effects = NULL, gram = FALSE, also = NULL) {
    S <- lapply(levels, function(l) matrix(0, length(l), q))
    G <- if (gram) matrix(0, q, q)
    counts <- lengths(levels)
    feChunks(spec, function(chunk) {
        if (!length(chunk$y)) return()
        codes <- feCodes(chunk, levels)
        out <- .Call("absorbed_block", zOf(chunk), do.call(cbind, codes), as.integer(counts),
                     if (is.null(spec$weights) && is.null(spec$working)) NULL else as.double(chunk$w),
                     effects, gram)
        for (k in seq_along(S)) S[[k]] <<- S[[k]] + out$sums[[k]]
        if (gram) G <<- G + out$gram
        if (!is.null(also)) also(chunk, codes)
    })
    list(S = S, G = G)
}

# Per-level weighted sums of z = [x y] and of the weights, for every factor;
# the plain weighted sums of y and the levels of the fit's first row.
feSums <- function(spec, levels, q) {
    tot <- c(n = 0, w = 0, wy = 0)
    first <- NULL
    # With several factors, the tables of level pairs and the Gram of w z,
    # from which the sweeps and the demeaned Gram need no pass of their own.
    pairs <- fePairCollector(levels, if (is.null(spec$pairBound)) 0 else spec$pairBound)
    pass <- feBlockPass(spec, levels, function(chunk) cbind(chunk$X, chunk$y, 1), q + 1L, gram = TRUE,
                        also = function(chunk, codes) {
                            if (is.null(first)) first <<- vapply(codes, `[`, 0L, 1L)
                            tot <<- tot + c(length(chunk$y), sum(chunk$w), sum(chunk$w * chunk$y))
                            pairs$add(chunk, codes)
                        })
    list(S = lapply(pass$S, function(m) m[, seq_len(q), drop = FALSE]),
         W = lapply(pass$S, function(m) m[, q + 1L]), tot = tot, first = first,
         gram = pass$G[seq_len(q), seq_len(q), drop = FALSE], pairs = pairs$tables())
}

# Sums of the rows of Z by group 1..G, as a G x ncol(Z) matrix (every group,
# in order, also those with no rows here).
groupSums <- function(Z, g, G) {
    out <- matrix(0, G, ncol(Z))
    if (!length(g)) return(out)
    s <- rowsum(Z, g, reorder = TRUE)
    out[as.integer(rownames(s)), ] <- s
    out
}

# D a for stacked effects a (a list of G_k x q matrices): each row's sum of
# its levels' effects.
feExpand <- function(a, codes) {
    out <- a[[1L]][codes[[1L]], , drop = FALSE]
    for (k in seq_along(a)[-1L]) out <- out + a[[k]][codes[[k]], , drop = FALSE]
    out
}

# D'WD v, one pass: the sums of w (0 - D(-v)).
feApply <- function(spec, levels, v) {
    q <- ncol(v[[1L]])
    # A Poisson step's sweep under its working weights, on its own pass.
    if (!is.null(spec$applyEffects)) return(spec$applyEffects(v))
    if (feColumnsRoad(spec)) return(feApplyColumns(spec, levels, v))
    feBlockPass(spec, levels, function(chunk) matrix(0, length(chunk$y), q), q,
                effects = lapply(v, function(m) -m))$S
}

# Whether a sweep can read the factors straight from the big.matrices, on
# the fit's threads: every source a big.matrix (of any element type, in
# either storage), the factors plain columns, the fit's levels known (and
# the rows used, when R read them), and no IRLS step whose working weights
# R computes.
feColumnsRoad <- function(spec) {
    !is.null(spec$plain) && (!is.null(spec$use) || spec$levelsKnown) && is.null(spec$working) &&
        !is.null(spec$threads)
}

# The effects a solving D'WD a = D'Wz for each column z of [x y]. One
# factor: its weighted means, exactly. Several: a conjugate gradient, one
# pass per sweep for all columns at once, each column with its own steps,
# preconditioned by the levels' weights (so that its first step is the sum
# of the factors' one-way means). It stops when no effect moved by more than
# `tol` relative to its size, 0.1 + |a|, in the last sweep, as fixest judges
# its iterations.
feEffects <- function(spec, levels, sums, tol, maxit) {
    K <- length(levels)
    inv <- lapply(sums$W, function(w) ifelse(w > 0, 1 / w, 0))
    if (K == 1L) return(list(a = list(sums$S[[1L]] * inv[[1L]]), sweeps = 0L, converged = TRUE, method = "means"))
    # Two factors with their table held: exactly, by elimination (R/fixed_effects_elimination.R).
    if (K == 2L) {
        exact <- feEliminate(spec, sums)
        if (!is.null(exact)) return(exact)
    }
    q <- ncol(sums$S[[1L]])
    dot <- function(u, v) Reduce(`+`, lapply(seq_len(K), function(k) colSums(u[[k]] * v[[k]])))
    scale <- function(u, s) lapply(u, function(m) sweep(m, 2L, s, `*`))
    add <- function(u, v) Map(`+`, u, v)
    a <- lapply(sums$S, function(m) m * 0)
    r <- sums$S
    z <- Map(`*`, r, inv)
    p <- z
    rz <- dot(r, z)
    # Each column stops on its own: when its last step moved no effect by
    # `tol` (relative), or when its residual is down to rounding (its r'z
    # 1e-26 of the first). Steps past that are rounding noise, whose alpha =
    # r'z / p'Ap can be anything, and which drift along the effects' null
    # space (a constant moved between factors) until the demeaned columns
    # lose their digits; so a stopped column takes no more steps.
    floor <- rz * 1e-26
    done <- !(rz > 0)
    sweeps <- 0L
    converged <- all(done)
    while (!converged && sweeps < maxit) {
        # In memory from the tables of level pairs when held, else a pass.
        Ap <- if (!is.null(sums$pairs)) feApplyPairs(sums$pairs, sums$W, p, spec$threads) else feApply(spec, levels, p)
        sweeps <- sweeps + 1L
        pAp <- dot(p, Ap)
        alpha <- ifelse(!done & pAp > 0, rz / pAp, 0)
        step <- scale(p, alpha)
        a <- add(a, step)
        change <- Reduce(pmax, lapply(seq_len(K), function(k)
            apply(abs(step[[k]]) / (0.1 + abs(a[[k]])), 2L, function(v) max(0, v))))
        r <- add(r, scale(Ap, -alpha))
        z <- Map(`*`, r, inv)
        rzNew <- dot(r, z)
        done <- done | change < tol | !(rzNew > floor)
        if (all(done)) { converged <- TRUE; break }
        beta <- ifelse(!done & rz > 0, rzNew / rz, 0)
        p <- add(z, scale(p, beta))
        rz <- rzNew
    }
    if (!converged)
        warning(sprintf("the absorbed effects did not converge in %d sweeps (fixef.iter)", maxit),
                call. = FALSE)
    list(a = a, sweeps = sweeps, converged = converged, method = "conjugate gradient")
}

# The Gram of the demeaned [x y] and the centred sum of squares of y.
feGram <- function(spec, levels, a, ybar) {
    tss <- 0
    pass <- feBlockPass(spec, levels, function(chunk) cbind(chunk$X, chunk$y), ncol(a[[1L]]),
                        effects = a, gram = TRUE,
                        also = function(chunk, codes) tss <<- tss + sum(chunk$w * (chunk$y - ybar)^2))
    list(G = pass$G, tss = tss)
}

# The residual sum of squares, the heteroskedasticity-robust meat and the
# per-cluster scores of the first factor, from the demeaned rows.
feScores <- function(spec, levels, a, b, ybar = 0) {
    p <- length(b)
    G1 <- length(levels[[1L]])
    meat <- matrix(0, p, p)
    cl <- matrix(0, G1, p)
    rss <- 0
    tss <- 0
    feChunks(spec, function(chunk) {
        codes <- feCodes(chunk, levels)
        Zt <- cbind(chunk$X, chunk$y) - feExpand(a, codes)
        Xt <- Zt[, seq_len(p), drop = FALSE]
        e <- Zt[, p + 1L] - drop(Xt %*% b)
        rss <<- rss + sum(chunk$w * e^2)
        tss <<- tss + sum(chunk$w * (chunk$y - ybar)^2)
        s <- Xt * (chunk$w * e)
        meat <<- meat + crossprod(s)
        cl <<- cl + groupSums(s, codes[[1L]], G1)
    })
    list(rss = rss, tss = tss, meat = meat, cluster = crossprod(cl))
}

#' Linear models with absorbed fixed effects
#'
#' \code{bigLm(y ~ x1 + x2 | g1 + g2, data)} fits \code{y} on \code{x1} and
#' \code{x2} with one effect per level of each factor after \code{|}, in
#' the syntax of \code{fixest::feols}. The factors are absorbed: \code{x}
#' and \code{y} are demeaned within their levels in passes over the rows,
#' holding per-level sums, so that memory grows with the number of levels
#' and never with rows times levels. One factor is exact in a pass; two
#' are exact too, with no sweeps, when their table of level pairs (below) is
#' held and the smaller has at most \code{fixef.exact} levels: the factor of
#' more levels is eliminated and the other's effects solved at once. Past
#' that, and for three or more, the effects are solved by a preconditioned
#' conjugate gradient until no
#' effect moves by more than \code{fixef.tol} relative to \eqn{0.1 + |a|}.
#' The pass of the per-level sums also takes, for every pair of factors, the
#' table of level pairs (the sum of the weights of the rows of each pair of
#' levels that occurs), which with the levels' weights is the whole of the
#' effects' normal equations: every sweep then runs in memory, with no pass
#' over the rows, and the demeaned Gram follows from the sums. A table takes
#' 12 bytes per distinct pair of levels held, and while it is built up to 16
#' bytes per pair found in each group of rows (at most a few million rows a
#' group); beyond \code{fixef.pairs} pairs no table is kept and each sweep is
#' one pass over the rows, as is every sweep's cost then.
#'
#' The standard errors follow fixest's small-sample conventions: clustered
#' by the first factor by default (as fixest did before version 0.14,
#' which defaults to \code{"iid"}), its levels not counted in the
#' degrees of freedom and t tests on \eqn{G - 1} degrees of freedom;
#' \code{"iid"} and \code{"hetero"} count every absorbed level less one per
#' factor after the first. As fixest, no level is discounted for a factor
#' nested in another or for groups of levels that share no rows; with such
#' groups the effects are defined only up to a constant per group, and
#' \code{fixef()} sets to 0 just the level of the fit's first row in each
#' factor after the first.
#' Rows whose level of some factor has no other row (singletons) are dropped,
#' again until none is left, as fixest does by default (\code{fixef.rm =
#' "singleton"}); \code{fixef.rm = "none"} keeps them. The intercept is in the
#' effects; the regressors must be numeric (a factor goes after \code{|}).
#'
#' @section Arguments:
#' Beside \code{formula} (\code{y ~ x1 + x2 | g1 + g2}: numeric regressors,
#' then the columns of \code{data} whose values are the levels of the
#' effects), \code{data}, \code{subset}, \code{weights}, \code{offset} and
#' \code{na.action} (as \code{\link{bigLm}}), such a fit takes
#' \itemize{
#'   \item \code{vcov}: the default standard errors, \code{"cluster"} (by the
#'     first factor), \code{"hetero"} or \code{"iid"}. A fit made with
#'     \code{"iid"} takes its residual sum of squares from the demeaned sums,
#'     with no pass over the residuals, and so gives only the iid standard
#'     errors; the others keep all three;
#'   \item \code{fixef.rm}: \code{"singleton"} (the default) or \code{"none"};
#'   \item \code{fixef.tol}, \code{fixef.iter}: the tolerance (\code{1e-8})
#'     and the most sweeps (\code{10000}) for several factors;
#'   \item \code{fixef.pairs}: the most pairs of levels held in memory for
#'     the sweeps of several factors (\code{1e7}, about 120 MB held and
#'     160 MB while the tables are built), counted as each group of rows
#'     collects them, so a panel of more rows than that whose rows are mostly
#'     distinct pairs passes it; past it the sweeps read the rows,
#'     and \code{0} always does. The fit's \code{pairs} says how many were
#'     held;
#'   \item \code{fixef.exact}: the most levels of the smaller of two factors
#'     whose effects are solved exactly (\code{2048}): the factor of more
#'     levels is eliminated from the effects' normal equations, leaving a
#'     dense system on the other's \eqn{H} levels, \eqn{8 H^2} bytes held
#'     three times while it is factored (100 MB at 2048) and \eqn{H^3/3}
#'     multiply-adds, solved once for every column. Past it, with no table
#'     held, or with three factors or more, the effects take the sweeps;
#'     \code{0} always does. The fit's \code{effectsMethod} says which road
#'     was taken (\code{"means"} for one factor, \code{"elimination"} or
#'     \code{"conjugate gradient"}), \code{eliminated} which factor and
#'     \code{components} the groups of levels that share no rows, and
#'     \code{summary()} prints it;
#'   \item \code{threads}: the threads of the compiled passes (below),
#'     \code{NULL} for \code{\link{kestrovaThreads}()}'s
#'     default; the result is the same to the bit for any number;
#'   \item with \code{bigGlm(..., family = poisson())}, also \code{epsilon}
#'     and \code{maxit} of the IRLS, as \code{glm.control}.
#' }
#' Any other argument is an error. When the formula names plain columns
#' of one big.matrix (of any element type, in either storage) and the
#' factors' values are whole numbers, every pass of a linear fit (the rows
#' used, the levels, the per-level sums, the sweeps and the scores) reads
#' the columns in place on \code{threads} threads; with several
#' big.matrices, the sweeps do. For a Poisson fit on plain columns of one
#' big.matrix, each IRLS step is one pass over the columns in place on
#' \code{threads} threads, which forms each row's working weight and
#' response from the coefficients and the effects and takes the deviance of
#' the step just made (plus a pass per sweep when no table of level pairs is
#' held), the levels that leave (of zeros, singletons) take a pass per
#' round, and the scores and log-likelihood are one pass at the end.
#' Otherwise rows are read through R on one thread, to the same result.
#'
#' @section Poisson:
#' \code{bigGlm(y ~ x | g, data, family = poisson())} fits the model of
#' \code{fixest::fepois}: each IRLS step is the weighted fit above on the
#' working response, the effects absorbed anew; rows of a level whose
#' responses are all 0 leave the fit, as fepois drops them. \code{predict}
#' gives the mean (\code{type = "response"}) or the linear predictor.
#'
#' @param ... none.
#' @return An object of class \code{"kestrovaFe"}: \code{coefficients},
#'   \code{fixef()}, \code{vcov()}, \code{summary()}, \code{predict()},
#'   \code{tidy()}, \code{glance()}; \code{sweeps} the sweeps the effects
#'   took (passes over the rows when \code{pairs} is 0, products with the
#'   tables of level pairs otherwise; 0 for one factor and for the
#'   elimination of one of two).
#' @examples
#' set.seed(1)
#' d <- data.frame(g = sample(20, 500, TRUE), x = rnorm(500))
#' d$y <- d$x + d$g / 10 + rnorm(500)
#' fit <- bigLm(y ~ x | g, data = bigmemory::as.big.matrix(as.matrix(d)))
#' summary(fit)
#' head(fixef(fit)$g)
#' @name bigLm-fixed-effects
NULL

feLm <- function(formula, data, subset, weights, na.action, offset, vcov = c("cluster", "hetero", "iid"),
                 fixef.rm = c("singleton", "none"), fixef.tol = 1e-8, fixef.iter = 10000L,
                 fixef.pairs = 1e7, fixef.exact = 2048, threads = NULL, ...) {
    call <- match.call()
    call[[1L]] <- as.name("bigLm")
    if (...length()) {
        nm <- names(list(...))
        stop(sprintf("bigLm() with absorbed factors does not take '%s' (it takes subset, weights, na.action, offset, vcov, fixef.rm, fixef.tol, fixef.iter, fixef.pairs, fixef.exact and threads)",
                     if (is.null(nm) || nm[1L] == "") "an unnamed argument" else nm[1L]), call. = FALSE)
    }
    vcov <- match.arg(vcov)
    fixef.rm <- match.arg(fixef.rm)
    if (!is.numeric(fixef.tol) || length(fixef.tol) != 1L || !(fixef.tol > 0 && fixef.tol < 1))
        stop("'fixef.tol' must be one number in (0, 1)", call. = FALSE)
    if (!is.numeric(fixef.iter) || length(fixef.iter) != 1L || !(fixef.iter >= 1))
        stop("'fixef.iter' must be a positive whole number", call. = FALSE)
    if (missing(data)) stop("'data' is missing: give the big.matrix the formula's columns are in",
                            call. = FALSE)
    env <- parent.frame()
    exprs <- list(weights = if (!missing(weights)) substitute(weights),
                  offset = if (!missing(offset)) substitute(offset),
                  subset = if (!missing(subset)) substitute(subset))
    pairBound <- fePairBound(fixef.pairs)
    exactBound <- feExactBound(fixef.exact)
    spec <- feSpec(modelDesign(formula, data, exprs$subset, exprs$weights, exprs$offset,
                               if (!missing(na.action)) na.action, env = env))
    spec$threads <- kestrovaThreads(threads)
    spec$pairBound <- pairBound
    spec$exactBound <- exactBound
    if (!is.null(spec$weights) && any(spec$weights < 0, na.rm = TRUE))
        stop("'weights' must not be negative", call. = FALSE)
    fast <- feColumnsFit(spec)
    # One factor takes its levels and sums from one pass.
    one <- if (fast && length(spec$fe) == 1L) feColumnsOneFactor(spec, fixef.rm == "singleton")
    lv <- if (!is.null(one)) one$levels else if (fast) feColumnsLevels(spec, fixef.rm == "singleton")
    fast <- !is.null(lv)
    if (!fast) lv <- feLevels(spec, fixef.rm == "singleton")
    # The compiled road keeps no vector of the rows used: its passes know
    # them from the levels and whether any row misses a value.
    spec$use <- lv$use
    spec$missing <- lv$missing
    spec$levelsKnown <- fast
    levels <- lv$levels
    if (!lv$rowsUsed) stop("no rows are left to fit once missing values and singletons are dropped",
                           call. = FALSE)
    xnames <- lv$names
    p <- length(xnames)
    if (!p) stop("'formula' must have at least one regressor before '|'", call. = FALSE)
    sums <- if (!is.null(one)) one$sums else if (fast) feColumnsSums(spec, levels, lv$first)
            else feSums(spec, levels, p + 1L)
    eff <- feEffects(spec, levels, sums, fixef.tol, as.integer(fixef.iter))
    tot <- sums$tot
    ybar <- tot[["wy"]] / tot[["w"]]
    G <- feDemeanedGram(spec, levels, sums, eff$a, fast)
    # A regressor constant within the levels is aliased: nothing is left of
    # it once demeaned, as lm judges it.
    sol <- feSolve(G, tot[["n"]], xnames)
    b <- sol$coefficients
    keep <- sol$keep
    rank <- sol$rank
    bz <- b
    bz[is.na(bz)] <- 0
    sc <- if (vcov == "iid") feIidSums(G, bz, sums$gram, tot)
          else if (fast) feColumnsScores(spec, levels, eff$a, bz, ybar) else feScores(spec, levels, eff$a, bz, ybar)
    bread <- sol$bread
    fit <- list(coefficients = b, call = call, formula = formula, fe = spec$fe, levels = levels,
                effects = eff$a, reference = sums$first, sweeps = eff$sweeps, converged = eff$converged,
                effectsMethod = eff$method, eliminated = eff$eliminated, components = eff$components,
                pairs = fePairCount(sums$pairs), nobs = tot[["n"]], weightSum = tot[["w"]], rss = sc$rss, tss = sc$tss,
                wss = G[p + 1L, p + 1L], bread = bread, meat = sc$meat[keep, keep, drop = FALSE],
                clusterMeat = sc$cluster[keep, keep, drop = FALSE], rank = rank, aliased = is.na(b),
                fixefSizes = lengths(levels),
                singletons = lv$singletons, n.dropped = lv$dropped, vcovType = vcov,
                weighted = !is.null(spec$weights), terms = spec$terms, fixef.rm = fixef.rm)
    class(fit) <- "kestrovaFe"
    fit
}

# What an iid fit needs of the residuals, from the sums already made rather
# than a pass of the residuals (the pass of the scores costs as much as the
# pass of the sums): with b solving the demeaned Gram's normal equations
# (0 for an aliased column), sum w e^2 = y~'Wy~ - b'X~'Wy~, and the total
# sum of squares from the Gram of w [x y] before demeaning. No meat: such a
# fit gives the iid vcov only.
feIidSums <- function(G, b, gram, tot) {
    q <- nrow(G)
    p <- q - 1L
    rss <- G[q, q] - sum(b * G[seq_len(p), q])
    list(rss = max(rss, 0), tss = gram[q, q] - tot[["wy"]]^2 / tot[["w"]], meat = NULL, cluster = NULL)
}

# The parameters a vcov counts, as fixest counts them: the coefficients and
# every absorbed level, less one per factor after the first (the constant
# they share). Clustered by the first factor, whose levels are nested in
# the clusters, that factor counts one. fixest does not look for levels
# shared by no row of another factor (disconnected groups) nor, beside the
# cluster's own factor, for factors nested in the clusters; neither is
# looked for here, so that the standard errors are the same.
feK <- function(object, type) {
    G <- object$fixefSizes
    if (type == "cluster") G[1L] <- 1
    object$rank + sum(G) - (length(G) - 1)
}

#' @rdname bigLm-fixed-effects
#' @param object,x a \code{"kestrovaFe"} fit.
#' @param type \code{"cluster"}, \code{"hetero"} or \code{"iid"}; the fit's
#'   own by default.
#' @export
vcov.kestrovaFe <- function(object, type = object$vcovType, ...) {
    type <- match.arg(type, c("cluster", "hetero", "iid"))
    if (type != "iid" && is.null(object$meat))
        stop(sprintf("'type' = \"%s\" needs the residuals' scores, which a fit made with vcov = \"iid\" does not keep: fit again with vcov = \"%s\"",
                     type, type), call. = FALSE)
    n <- object$nobs
    K <- feK(object, type)
    B <- object$bread
    V <- switch(type,
        iid = B * object$rss / (n - K),
        hetero = B %*% object$meat %*% B * n / (n - K),
        cluster = {
            G <- object$fixefSizes[1L]
            B %*% object$clusterMeat %*% B * (n - 1) / (n - K) * G / (G - 1)
        })
    dimnames(V) <- dimnames(B)
    V
}

feDfT <- function(object, type) {
    if (type == "cluster") object$fixefSizes[1L] - 1 else object$nobs - feK(object, "iid")
}

#' @rdname bigLm-fixed-effects
#' @export
fixef <- function(object, ...) UseMethod("fixef")

#' @rdname bigLm-fixed-effects
#' @export
#' @rawNamespace S3method(fixest::fixef, kestrovaFe)
fixef.kestrovaFe <- function(object, ...) {
    b <- object$coefficients
    b[is.na(b)] <- 0
    p <- length(b)
    out <- lapply(object$effects, function(a) drop(a[, p + 1L] - a[, seq_len(p), drop = FALSE] %*% b))
    # As fixest: in every factor but the first, the level of the first row
    # of the fit is 0, its value moved into the first factor's effects.
    for (k in seq_along(out)[-1L]) {
        shift <- out[[k]][object$reference[k]]
        out[[k]] <- out[[k]] - shift
        out[[1L]] <- out[[1L]] + shift
    }
    for (k in seq_along(out)) names(out[[k]]) <- as.character(object$levels[[k]])
    names(out) <- object$fe
    out
}

#' @export
coef.kestrovaFe <- function(object, ...) object$coefficients

#' @export
nobs.kestrovaFe <- function(object, ...) object$nobs

feR2 <- function(object) {
    n <- object$nobs
    K <- feK(object, "iid")
    c(r.squared = 1 - object$rss / object$tss,
      adj.r.squared = 1 - object$rss / object$tss * (n - 1) / (n - K),
      within.r.squared = 1 - object$rss / object$wss,
      sigma = sqrt(object$rss / (n - K)))
}

#' @rdname bigLm-fixed-effects
#' @export
summary.kestrovaFe <- function(object, type = object$vcovType, ...) {
    type <- match.arg(type, c("cluster", "hetero", "iid"))
    V <- vcov(object, type = type)
    b <- object$coefficients[!object$aliased]
    se <- sqrt(diag(V))
    t <- b / se
    df <- feDfT(object, type)
    # A Poisson fit has no dispersion to estimate: its tests are z tests, as fepois'.
    coefs <- if (inherits(object, "kestrovaFeGlm"))
        cbind(Estimate = b, `Std. Error` = se, `z value` = t, `Pr(>|z|)` = 2 * stats::pnorm(-abs(t)))
    else cbind(Estimate = b, `Std. Error` = se, `t value` = t, `Pr(>|t|)` = 2 * stats::pt(-abs(t), df))
    if (inherits(object, "kestrovaFeGlm")) df <- Inf
    structure(list(coefficients = coefs, type = type, df = df,
                   r2 = if (!inherits(object, "kestrovaFeGlm")) feR2(object),
                   pseudo = if (inherits(object, "kestrovaFeGlm")) 1 - object$logLik / object$nullLogLik,
                   deviance = object$deviance, nobs = object$nobs,
                   fixef = stats::setNames(object$fixefSizes, object$fe), singletons = object$singletons,
                   sweeps = object$sweeps, call = object$call,
                   method = feMethodText(object$effectsMethod, object$sweeps, object$eliminated, object$fe)),
              class = "summary.kestrovaFe")
}

#' @export
print.summary.kestrovaFe <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat(if (is.infinite(x$df)) "Poisson" else "Linear", " model with absorbed fixed effects\nCall: ",
        deparse1(x$call), "\n", sep = "")
    cat(sprintf("Observations: %.0f", x$nobs),
        if (x$singletons) sprintf(" (%.0f singletons dropped)", x$singletons), "\n", sep = "")
    cat("Fixed effects: ", paste(sprintf("%s (%d)", names(x$fixef), x$fixef), collapse = ", "), "\n", sep = "")
    if (!is.null(x$method)) cat("Effects solved: ", x$method, "\n", sep = "")
    cat("Standard errors: ", switch(x$type, iid = "iid", hetero = "heteroskedasticity-robust",
                                    cluster = sprintf("clustered by %s", names(x$fixef)[1L])), "\n\n", sep = "")
    stats::printCoefmat(x$coefficients, digits = digits)
    if (is.null(x$r2)) cat(sprintf("\nDeviance %.6g, pseudo R-squared %.4g\n", x$deviance, x$pseudo))
    else cat(sprintf("\nR-squared %.4g, within R-squared %.4g, residual SE %.4g\n",
                     x$r2[["r.squared"]], x$r2[["within.r.squared"]], x$r2[["sigma"]]))
    invisible(x)
}

#' @export
print.kestrovaFe <- function(x, ...) {
    cat("Linear model with absorbed fixed effects:", paste(x$fe, collapse = ", "), "\n")
    print(x$coefficients)
    invisible(x)
}

#' @rdname bigLm-fixed-effects
#' @param newdata a data.frame (or big.matrix with column names) holding the
#'   regressors and the factors; a row whose level was not in the fit gets NA.
#' @export
predict.kestrovaFe <- function(object, newdata, ...) {
    if (missing(newdata)) stop("'newdata' is missing: give the rows to predict", call. = FALSE)
    if (is.big.matrix(newdata)) newdata <- as.data.frame(newdata[, , drop = FALSE])
    if (!is.data.frame(newdata)) stop("'newdata' must be a data.frame or a big.matrix", call. = FALSE)
    miss <- setdiff(c(all.vars(stats::delete.response(object$terms)), object$fe), names(newdata))
    if (length(miss))
        stop(sprintf("'newdata' lacks the columns: %s", paste(miss, collapse = ", ")), call. = FALSE)
    tt <- stats::delete.response(object$terms)
    X <- stats::model.matrix(tt, stats::model.frame(tt, newdata, na.action = stats::na.pass))
    b <- object$coefficients
    b[is.na(b)] <- 0
    out <- drop(X %*% b)
    fx <- fixef(object)
    for (k in seq_along(fx)) out <- out + unname(fx[[k]][match(as.character(newdata[[object$fe[k]]]),
                                                               names(fx[[k]]))])
    unname(out)
}

#' @rdname bigLm-fixed-effects
#' @param conf.int,conf.level whether to add confidence intervals, and their level.
#' @export
tidy.kestrovaFe <- function(x, conf.int = FALSE, conf.level = 0.95, type = x$vcovType, ...) {
    s <- summary(x, type = type)
    co <- s$coefficients
    df <- data.frame(term = rownames(co), estimate = co[, 1L], std.error = co[, 2L],
                     statistic = co[, 3L], p.value = co[, 4L], row.names = NULL)
    if (conf.int) {
        q <- stats::qt(1 - (1 - conf.level) / 2, s$df)
        df$conf.low <- df$estimate - q * df$std.error
        df$conf.high <- df$estimate + q * df$std.error
    }
    asTibble(df)
}

#' @rdname bigLm-fixed-effects
#' @export
glance.kestrovaFe <- function(x, ...) {
    if (inherits(x, "kestrovaFeGlm")) {
        # As broom's glance of fepois: no R-squared nor sigma, the pseudo
        # R-squared of the log-likelihoods, which count every absorbed level.
        K <- feK(x, "iid")
        return(asTibble(data.frame(r.squared = NA_real_, adj.r.squared = NA_real_,
                                   within.r.squared = NA_real_, pseudo.r.squared = 1 - x$logLik / x$nullLogLik,
                                   sigma = NA_real_, nobs = as.integer(x$nobs),
                                   AIC = -2 * x$logLik + 2 * K, BIC = -2 * x$logLik + K * log(x$nobs),
                                   logLik = x$logLik)))
    }
    r2 <- feR2(x)
    asTibble(data.frame(r.squared = r2[["r.squared"]], adj.r.squared = r2[["adj.r.squared"]],
                        within.r.squared = r2[["within.r.squared"]], sigma = r2[["sigma"]],
                        nobs = as.integer(x$nobs), df.residual = x$nobs - feK(x, "iid")))
}

# Poisson with absorbed effects, as fixest::fepois: IRLS whose every step
# is the weighted linear fit above on the working response, with the
# effects absorbed. The linear predictor of a row is rebuilt from the
# coefficients and the per-level effects (x b + the sum of its levels'
# effects + offset), so no vector of n is kept between steps.
feGlm <- function(formula, data, family, weights, subset, na.action, offset, vcov,
                  fixef.rm, fixef.tol, fixef.iter, epsilon, maxit, call, env, exprs, fixef.pairs = 1e7,
                  fixef.exact = 2048, threads = NULL) {
    if (!identical(family$family, "poisson") || !identical(family$link, "log"))
        stop("absorbed factors are fitted for family = poisson(link = \"log\") alone", call. = FALSE)
    pairBound <- fePairBound(fixef.pairs)
    exactBound <- feExactBound(fixef.exact)
    spec <- feSpec(modelDesign(formula, data, exprs$subset, exprs$weights, exprs$offset, na.action,
                               env = env))
    spec$pairBound <- pairBound
    spec$exactBound <- exactBound
    spec$threads <- kestrovaThreads(threads)
    # The offset rides in the linear predictor, never taken from y.
    spec$glm <- TRUE
    spec$glmOffset <- spec$offset
    if (!is.null(spec$weights) && any(spec$weights < 0, na.rm = TRUE))
        stop("'weights' must not be negative", call. = FALSE)
    # Plain columns of one big.matrix: the levels from compiled passes.
    lv <- fePoissonLevels(spec, fixef.rm == "singleton")
    if (is.null(lv)) lv <- feLevels(spec, fixef.rm == "singleton", zeros = TRUE)
    spec$use <- lv$use
    spec$missing <- lv$missing
    spec$levelsKnown <- isTRUE(lv$compiled)
    levels <- lv$levels
    if (!lv$rowsUsed) stop("no rows are left to fit once missing values and singletons are dropped",
                           call. = FALSE)
    check <- function(chunk) if (any(chunk$y < 0)) stop("the response of a Poisson fit must not be negative", call. = FALSE)
    p <- length(lv$names)
    if (!p) stop("'formula' must have at least one regressor before '|'", call. = FALSE)
    compiled <- fePoissonColumnsRoad(spec)
    if (compiled) {
        # Plain columns: the IRLS on the compiled passes (R/fixed_effects_poisson.R).
        road <- fePoissonColumns(spec, levels, lv$rowsUsed, fixef.tol, as.integer(fixef.iter), epsilon, maxit)
        if (!road$converged)
            warning(sprintf("the Poisson fit did not converge in %d iterations", maxit), call. = FALSE)
        b <- road$b; sums <- road$sums; eff <- road$eff; sol <- road$sol; sc <- road$sc; ll <- road$ll
        dev <- road$dev; iter <- road$iter; sweeps <- road$sweeps; converged <- road$converged
    } else {
        ybar <- 0; wsum <- 0
        feChunks(spec, function(chunk) { check(chunk); ybar <<- ybar + sum(chunk$w * chunk$y); wsum <<- wsum + sum(chunk$w) })
        ybar <- ybar / wsum
        b <- NULL; A <- NULL
        etaOf <- function(chunk) {
            if (is.null(b)) return(log((chunk$y + ybar) / 2))
            codes <- feCodes(chunk, levels)
            eta <- drop(chunk$X %*% b) + chunk$o
            for (k in seq_along(A)) eta <- eta + A[[k]][codes[[k]]]
            eta
        }
        devOf <- function() {
            dev <- 0
            feChunks(spec, function(chunk) {
                mu <- exp(etaOf(chunk))
                dev <<- dev + sum(family$dev.resids(chunk$y, mu, chunk$w))
            })
            dev
        }
        dev <- devOf()
        iter <- 0L
        sweeps <- 0L
        converged <- FALSE
        repeat {
            iter <- iter + 1L
            spec$working <- function(chunk) {
                eta <- etaOf(chunk)
                mu <- exp(eta)
                chunk$z <- eta - chunk$o + (chunk$y - mu) / mu
                chunk$yRaw <- chunk$y
                chunk$y <- chunk$z
                chunk$w <- chunk$w * mu
                chunk
            }
            sums <- feSums(spec, levels, p + 1L)
            eff <- feEffects(spec, levels, sums, fixef.tol, as.integer(fixef.iter))
            sweeps <- sweeps + eff$sweeps
            G <- feDemeanedGram(spec, levels, sums, eff$a, FALSE)
            bNew <- unname(feSolve(G, sum(lv$use), lv$names)$coefficients)
            bNew[is.na(bNew)] <- 0
            bOld <- b; AOld <- A
            b <- bNew
            A <- lapply(eff$a, function(a) drop(a[, p + 1L] - a[, seq_len(p), drop = FALSE] %*% b))
            spec$working <- NULL
            devNew <- devOf()
            if (abs(devNew - dev) / (0.1 + abs(devNew)) < epsilon) { dev <- devNew; converged <- TRUE; break }
            dev <- devNew
            if (iter >= maxit) break
        }
        if (!converged) warning(sprintf("the Poisson fit did not converge in %d iterations", maxit), call. = FALSE)
        # The statistics of the last step's weights, at the converged fit.
        spec$working <- function(chunk) {
            eta <- etaOf(chunk)
            mu <- exp(eta)
            chunk$y <- eta - chunk$o + (chunk$y - mu) / mu
            chunk$w <- chunk$w * mu
            chunk
        }
        sums <- feSums(spec, levels, p + 1L)
        eff <- feEffects(spec, levels, sums, fixef.tol, as.integer(fixef.iter))
        G <- feDemeanedGram(spec, levels, sums, eff$a, FALSE)
        sol <- feSolve(G, sum(lv$use), lv$names)
        sc <- feScores(spec, levels, eff$a, b)
        ll <- fePoissonLogLik(spec, etaOf, ybar)
    }
    keep <- sol$keep
    coef <- stats::setNames(rep(NA_real_, p), lv$names)
    coef[keep] <- b[keep]
    bread <- sol$bread
    fit <- list(coefficients = coef, call = call, formula = formula, fe = spec$fe, levels = levels,
                effects = eff$a, reference = sums$first, sweeps = sweeps, iterations = iter,
                effectsMethod = eff$method, eliminated = eff$eliminated, components = eff$components,
                pairs = fePairCount(sums$pairs),
                converged = converged, deviance = dev, family = family, logLik = ll[["fit"]],
                nullLogLik = ll[["null"]],
                nobs = lv$rowsUsed, rss = sc$rss, bread = bread, meat = sc$meat[keep, keep, drop = FALSE],
                clusterMeat = sc$cluster[keep, keep, drop = FALSE], rank = length(keep), aliased = is.na(coef),
                fixefSizes = lengths(levels), singletons = lv$singletons, n.dropped = lv$dropped,
                vcovType = vcov, terms = spec$terms, fixef.rm = fixef.rm, glm = TRUE, compiled = compiled)
    class(fit) <- c("kestrovaFeGlm", "kestrovaFe")
    fit
}

# The solve of the demeaned [x y] Gram G by the package's one rank rule
# (solveStats(), lm's): the coefficients, NA for an aliased regressor; the
# kept columns in order and their number; and the bread, (X'WX)^-1 of the
# kept columns, named.
feSolve <- function(G, n, xnames) {
    p <- length(xnames)
    sol <- solveStats(list(kind = "gram", gram = G, count = n, names = xnames), seq_len(p))
    keep <- sort(sol$pivot[seq_len(sol$rank)])
    bread <- keptCovariance(sol, xnames)[xnames[keep], xnames[keep], drop = FALSE]
    list(coefficients = sol$coefficients, keep = keep, rank = sol$rank, bread = bread)
}

# The log-likelihood of a Poisson fit with linear predictors etaOf(chunk),
# and that of the model of the weighted mean alone, over the rows used, as
# fixest gives them for its pseudo R-squared.
fePoissonLogLik <- function(spec, etaOf, ybar) {
    spec$working <- NULL
    ll <- c(fit = 0, null = 0)
    feChunks(spec, function(chunk) {
        if (!length(chunk$y)) return()
        # y log(mu) - mu - log(y!), with lgamma for log(y!) as the compiled
        # road and fixest form it: a response that is not a whole number
        # gives a finite value, where dpois() gives -Inf.
        eta <- etaOf(chunk)
        y <- chunk$y
        lfact <- lgamma(y + 1)
        ll <<- ll + c(sum(chunk$w * (ifelse(y > 0, y * eta, 0) - exp(eta) - lfact)),
                      sum(chunk$w * (ifelse(y > 0, y * log(ybar), 0) - ybar - lfact)))
    })
    ll
}

# bigGlm's call made into one of feGlm, evaluated where the user's was.
absorbedGlm <- function(call, env) {
    args <- as.list(call)[-1L]
    take <- c("formula", "data", "family", "weights", "subset", "na.action", "offset", "vcov", "fixef.rm",
              "fixef.tol", "fixef.iter", "fixef.pairs", "fixef.exact", "epsilon", "maxit", "threads")
    bad <- setdiff(names(args), take)
    if (length(bad))
        stop(sprintf("bigGlm() with absorbed factors does not take '%s' (it takes %s)", bad[1L],
                     paste(take[-(1:2)], collapse = ", ")), call. = FALSE)
    get <- function(nm, default) if (nm %in% names(args)) eval(args[[nm]], env) else default
    family <- get("family", stats::poisson())
    if (is.function(family)) family <- family()
    if (is.character(family)) family <- get(family, mode = "function", envir = env)()
    exprs <- list(weights = args$weights, offset = args$offset, subset = args$subset)
    call[[1L]] <- as.name("bigGlm")
    feGlm(eval(args$formula, env), eval(args$data, env), family, NULL, NULL,
          if ("na.action" %in% names(args)) eval(args$na.action, env),
          NULL, match.arg(get("vcov", "cluster"), c("cluster", "hetero", "iid")),
          match.arg(get("fixef.rm", "singleton"), c("singleton", "none")), get("fixef.tol", 1e-8),
          get("fixef.iter", 10000L), get("epsilon", 1e-8), get("maxit", 25L), call, env, exprs,
          get("fixef.pairs", 1e7), get("fixef.exact", 2048), get("threads", NULL))
}

#' @export
vcov.kestrovaFeGlm <- function(object, type = object$vcovType, ...) {
    type <- match.arg(type, c("cluster", "hetero", "iid"))
    n <- object$nobs
    K <- feK(object, type)
    B <- object$bread
    V <- switch(type,
        # Poisson has no dispersion to estimate; fixest scales by (n - 1) / (n - K).
        iid = B * (n - 1) / (n - K),
        hetero = B %*% object$meat %*% B * n / (n - K),
        cluster = {
            G <- object$fixefSizes[1L]
            B %*% object$clusterMeat %*% B * (n - 1) / (n - K) * G / (G - 1)
        })
    dimnames(V) <- dimnames(B)
    V
}

#' @export
predict.kestrovaFeGlm <- function(object, newdata, type = c("response", "link"), ...) {
    type <- match.arg(type)
    eta <- predict.kestrovaFe(object, newdata)
    if (type == "link") eta else object$family$linkinv(eta)
}
