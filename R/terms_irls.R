# The IRLS iteration over a model's terms: one native pass per iteration
# (terms_irls_big) evaluates the terms in the tile, computes the working
# weights and response as the pass over plain columns does, and returns the
# weighted least-squares problem as the terms' blocks, which the coding
# matrices turn into X'WX and X'Wz here. glm.fit's iterations themselves
# (starting values, step halving, convergence, warnings) are glm.R's irls().

# One IRLS pass over the terms of a design. This is the call site of the
# model design's bigGlm road.
#
#   x         a big.matrix
#   terms     the terms list of src/r/terms_entry_points.cpp; it must have a
#             response (the response program, y itself: the offset is not
#             taken from it) and may have weights (the prior weights; rows
#             of weight 0 stay in the model, as in glm.fit), offset, subset
#             and dropIncomplete (TRUE for glm's na.omit)
#   family    the family's name, as family$family ("binomial",
#             "quasibinomial", "poisson", "quasipoisson", "gaussian", "Gamma")
#   link      the link's name, as family$link ("logit", "probit", "cloglog",
#             "log", "identity", "inverse", "sqrt")
#   current   NULL for glm's starting mean (family$initialize; the offset is
#             not added, as glm.fit does not), or list(coefficients, effects):
#             `coefficients` one per dense column (the intercept, then
#             terms$dense), `effects[[t]]` = K_t b_t, one value per cell of
#             factor term t (termsEffects() makes both from a coefficient
#             vector)
#   previous  the same for the previous iteration, read when `pearson` is
#             TRUE: glm's Pearson statistic takes its working weights
#   pearson   TRUE or FALSE
#   rows      NULL for every row, or c(first, end), 0-based, end excluded
#   threads   threads for the pass (kestrovaThreads)
#
# It returns what irls_big returns: gram (q x q, sqrt(w) [N z]'sqrt(w) [N z]
# over the rows of positive working weight, N the dense columns, z the
# working response less the offset, last), sums, count, weight.sum,
# deviance, pearson (NA without `pearson`), rows, rows.positive, prior.sum,
# prior.response, log.prior.sum, log.density, gamma.terms, bad.response,
# non.integer, invalid, non.finite, boundary.low, boundary.high, dropped;
# then negative.weights (rows kept with a negative prior weight, which the
# caller refuses as glm does), and factors and pairs as terms_gram_big
# returns them, at the working weights and with z in the response's place:
# expandTermsGram(pass, codings) gives X'WX, X'Wz and z'Wz. The result is
# the same to the bit for any thread count.
termsIrlsPass <- function(x, terms, family, link, current = NULL, previous = NULL, pearson = FALSE,
                          rows = NULL, threads = NULL) {
    checkBigMatrix(x, "x")
    if (!is.null(rows)) rows <- as.double(rows)
    .Call("terms_irls_big", x@address, terms, family, link, current, previous, pearson, rows,
          kestrovaThreads(threads), PACKAGE = "Kestrova")
}

# The predictor of termsIrlsPass from the coefficients `beta` of
# X = [N B_1 K_1 ... B_T K_T] in that order (expandTermsGram's): the dense
# coefficients and each factor term's effects K_t b_t.
termsEffects <- function(beta, dense, codings) {
    widths <- vapply(codings, ncol, 1L)
    at <- dense + cumsum(c(0L, widths))
    list(coefficients = as.double(beta[seq_len(dense)]),
         effects = lapply(seq_along(codings), function(t)
             as.double(codings[[t]] %*% beta[at[t] + seq_len(widths[t])])))
}

# A generalised linear model over a terms list, by glm.fit's iterations,
# each one termsIrlsPass. `codings[[t]]` is the coding matrix K_t of factor
# term t (C_t x p_t). The coefficients are those of X = [N B_1 K_1 ...] in
# that order, or, with `order` (for each model column, its column of that
# X, as model.matrix would order them), in model order, which is also the
# order in which lm's rank rule sets aliased columns aside. The model's
# own X is never formed: the blocks of each pass are expanded to the p x p
# problem. `names` names the coefficients. Returns the fields of a bigGlm
# fit that come from the iterations (coefficients, rank, deviance,
# null.deviance, aic, iter, converged, boundary, df.residual, df.null,
# cov.unscaled, ...).
termsGlm <- function(x, terms, codings, family = stats::gaussian(), control = list(), threads = NULL,
                     order = NULL, names = NULL) {
    family <- asFamily(family)
    if (!isNativeFamily(family))
        stop(sprintf("'family': the terms pass serves no family \"%s\" with link \"%s\"",
                     family$family, family$link), call. = FALSE)
    control <- do.call(stats::glm.control, as.list(control))
    threads <- kestrovaThreads(threads)
    codings <- lapply(codings, as.matrix)
    if (length(codings) != length(terms$factors))
        stop("'codings' must hold one coding matrix per factor term", call. = FALSE)
    dense <- as.integer(isTRUE(terms$intercept)) + length(terms$dense)
    p <- dense + sum(vapply(codings, ncol, 1L))
    if (is.null(order)) order <- seq_len(p)
    if (!identical(sort(as.integer(order)), seq_len(p)))
        stop(sprintf("'order' must be a permutation of 1..%d", p), call. = FALSE)
    order <- as.integer(order)
    toEngine <- function(beta) {
        b <- numeric(p)
        b[order] <- beta
        b
    }
    # A passer as irls() takes it, over the model columns `cols` (the null
    # model keeps the intercept alone; the other coefficients are 0).
    passer <- function(cols) function(beta, previous) {
        full <- function(b) {
            model <- numeric(p)
            model[cols] <- b
            termsEffects(toEngine(model), dense, codings)
        }
        pass <- termsIrlsPass(x, terms, family$family, family$link,
                              current = if (!is.null(beta)) full(beta),
                              previous = if (!is.logical(previous) && !is.null(previous)) full(previous),
                              pearson = !isFALSE(previous), threads = threads)
        if (pass$negative.weights > 0) stop("negative weights not allowed", call. = FALSE)
        missing <- vapply(pass$factors, function(f) f$missing, 0)
        if (any(missing > 0))
            stop(sprintf("factor term %d has rows with a missing code: set terms$dropIncomplete = TRUE",
                         which(missing > 0)[1L]), call. = FALSE)
        s <- expandTermsGram(pass, codings)
        keep <- order[cols]
        A <- rbind(cbind(s$xtx[keep, keep, drop = FALSE], s$xty[keep]), c(s$xty[keep], s$yty))
        pass$gram <- unname(A)
        pass
    }
    fit <- irls(passer(seq_len(p)), p, family, NULL, control, method = "llt")
    des <- list(names = names, intercept = isTRUE(terms$intercept), offset = terms$offset)
    interceptAt <- if (des$intercept) match(1L, order)
    nullPasser <- passer(if (des$intercept) interceptAt else integer())
    out <- unclass(glmResult(fit, des, family, nullDeviance(nullPasser, des, fit, family, control, "llt")))
    out$last <- fit$last
    out
}
