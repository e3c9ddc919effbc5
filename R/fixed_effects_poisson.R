# The compiled road of a Poisson fit with absorbed effects: when the formula
# names plain columns of one big.matrix, each IRLS step is one pass over the
# columns in place on the fit's threads (src/passes/absorbed_poisson_pass.h)
# that forms every row's working weight and response from the coefficients
# and the effects' G-vectors, and takes the deviance of the fit just made
# with the per-level sums and the Gram the next solve needs. Sweeps of
# several factors run on the tables of level pairs when held, else one pass
# each; the scores and the log-likelihood at convergence are one pass. The
# start, the convergence rule and maxit are those of the road through R, so
# the fits are the same.

# Whether the IRLS can take the compiled road: plain columns of one
# big.matrix, the levels of the fit known (or the rows used, when R read
# them).
fePoissonColumnsRoad <- function(spec) {
    !is.null(spec$plain) && length(spec$sources) == 1L && (!is.null(spec$use) || spec$levelsKnown) &&
        !is.null(spec$threads)
}

# The levels of the fit as feLevels(zeros = TRUE) gives them, from compiled
# passes: the levels of the rows before any leaves (feColumnsLevels(), no
# singleton dropped), then rounds of one pass each in which the levels of
# zeros and (with `singletons`) of one row leave. NULL off the columns'
# road or when a factor's values are not whole numbers over a modest range.
# No vector of the rows is kept: a row of the fit is one whose levels all
# remain.
fePoissonLevels <- function(spec, singletons) {
    if (is.null(spec$plain) || length(spec$sources) != 1L || is.null(spec$threads)) return(NULL)
    first <- feColumnsLevels(spec, FALSE)
    if (is.null(first)) return(NULL)
    out <- list(levels = first$levels, rowsUsed = first$rowsUsed, singletons = 0, dropped = first$dropped,
                names = spec$plain$x, missing = first$missing, use = NULL, compiled = TRUE)
    if (!first$rowsUsed) return(out)
    spec$missing <- first$missing
    src <- spec$sources[[1L]]
    kept <- .Call("absorbed_poisson_levels", feTable(spec, src, seq_len(src$n), first$levels), singletons,
                  spec$threads, PACKAGE = "Kestrova")
    out$levels <- kept$levels
    out$rowsUsed <- kept$used
    out$singletons <- kept$removed
    out
}

# The IRLS of feGlm() on the compiled passes: the same pieces of the fit as
# the road through R gives.
fePoissonColumns <- function(spec, levels, nobs, tol, iterMax, epsilon, maxit) {
    src <- spec$sources[[1L]]
    table <- feTable(spec, src, seq_len(src$n), levels)
    threads <- spec$threads
    p <- length(spec$plain$x)
    K <- length(levels)
    bound <- if (K >= 2L && !is.null(spec$pairBound)) as.double(spec$pairBound) else 0
    tot <- .Call("absorbed_poisson_totals", table, threads, PACKAGE = "Kestrova")
    if (tot$negative) stop("the response of a Poisson fit must not be negative", call. = FALSE)
    ybar <- tot$weightedY / tot$weight
    b <- NULL
    A <- NULL
    step <- function() {
        out <- .Call("absorbed_poisson_step", table, b, A, ybar, bound, threads, PACKAGE = "Kestrova")
        q <- p + 1L
        list(dev = out$deviance,
             sums = list(S = lapply(out$sums, function(m) m[, seq_len(q), drop = FALSE]),
                         W = lapply(out$sums, function(m) m[, q + 1L]), tot = out$tot, first = out$first,
                         gram = out$gram, pairs = out$pairs))
    }
    # A sweep without the tables is one pass under the current working weights.
    spec$applyEffects <- function(v)
        .Call("absorbed_poisson_apply", table, b, A, ybar, v, threads, PACKAGE = "Kestrova")
    solveStep <- function(sums) {
        eff <- feEffects(spec, levels, sums, tol, iterMax)
        G <- if (K == 1L) feColumnsGram(spec, levels, sums, eff$a)
             else if (!is.null(sums$pairs)) feDemeanedGram(spec, levels, sums, eff$a, FALSE)
             else .Call("absorbed_poisson_gram", table, b, A, ybar, eff$a, threads, PACKAGE = "Kestrova")
        list(eff = eff, G = G)
    }
    # The first pass takes the start's deviance and the first step's sums;
    # each pass after it the deviance of the step just taken and the sums
    # of the next, so an iteration is one pass (and its sweeps).
    cur <- step()
    dev <- cur$dev
    iter <- 0L
    sweeps <- 0L
    converged <- FALSE
    repeat {
        iter <- iter + 1L
        s <- solveStep(cur$sums)
        sweeps <- sweeps + s$eff$sweeps
        bNew <- unname(feSolve(s$G, nobs, spec$plain$x)$coefficients)
        bNew[is.na(bNew)] <- 0
        b <- bNew
        A <- lapply(s$eff$a, function(a) drop(a[, p + 1L] - a[, seq_len(p), drop = FALSE] %*% b))
        cur <- step()
        devNew <- cur$dev
        if (abs(devNew - dev) / (0.1 + abs(devNew)) < epsilon) { dev <- devNew; converged <- TRUE; break }
        dev <- devNew
        if (iter >= maxit) break
    }
    # The statistics of the last step's weights, at the fit: its pass's sums.
    sums <- cur$sums
    s <- solveStep(sums)
    sol <- feSolve(s$G, nobs, spec$plain$x)
    sc <- .Call("absorbed_poisson_scores", table, b, A, ybar, s$eff$a, as.double(b), threads,
                PACKAGE = "Kestrova")
    dimnames(sc$meat) <- list(spec$plain$x, spec$plain$x)
    colnames(sc$cluster) <- spec$plain$x
    list(b = b, sums = sums, eff = s$eff, sol = sol, sweeps = sweeps, iter = iter, converged = converged,
         dev = dev, sc = list(rss = sc$rss, meat = sc$meat, cluster = crossprod(sc$cluster)),
         ll = c(fit = sc$logLik, null = sc$nullLogLik))
}
