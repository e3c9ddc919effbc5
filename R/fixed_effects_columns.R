# The compiled road of a linear fit with absorbed effects: when the formula
# names plain columns of one big.matrix (any element type, either storage)
# and the factors' values are whole numbers, the rows used, the levels, the
# per-level sums, the Gram of the demeaned rows, every sweep and the scores
# are passes over the columns in place, on the fit's threads
# (src/passes/absorbed_columns_pass.h), the same to the bit for any thread
# count. What it cannot take (expressions, data.frames, several sources,
# values that are not whole numbers) reads its rows through feChunks().

# The table a compiled pass reads for `src`, the rows `rows` of the fit's
# row vectors: the columns, weights, offset, the caller's subset, and the
# levels. No vector of the rows used is kept: each pass leaves out a row
# from its mask, weight, missing values and levels (a dropped singleton's
# level is not among them). The road through R gives its own `use`.
feTable <- function(spec, src, rows, levels = NULL) {
    checkBigMatrix(src$data, "data")
    # One source is all the rows: its vectors go as they are, not copied.
    part <- function(v) if (is.null(v)) NULL else if (length(spec$sources) == 1L) v else v[rows]
    list(address = src$data@address, x = match(spec$plain$x, src$names),
         y = match(spec$plain$y, src$names), fe = match(spec$fe, src$names),
         weights = part(if (!is.null(spec$weights)) as.double(spec$weights)),
         offset = part(if (!is.null(spec$offset)) as.double(spec$offset)),
         mask = part(spec$mask), use = part(spec$use),
         # Rows R has judged are known to have every value.
         missing = if (!is.null(spec$use)) FALSE else spec$missing,
         levels = if (!is.null(levels)) lapply(levels, as.double))
}

# Whether the whole fit can take the compiled road.
feColumnsFit <- function(spec) {
    !is.null(spec$plain) && !is.null(spec$threads) && is.null(spec$working) && length(spec$sources) == 1L
}

# The rows used, the levels and the singletons dropped, as feLevels()
# gives them; NULL when a factor's values are not whole numbers over a
# range of at most 2^24.
feColumnsLevels <- function(spec, singletons) {
    src <- spec$sources[[1L]]
    out <- .Call("absorbed_columns_levels", feTable(spec, src, seq_len(src$n)),
                 spec$naAction == "na.fail", singletons, spec$threads, PACKAGE = "Kestrova")
    if (is.null(out$levels)) return(NULL)
    list(levels = out$levels, rowsUsed = out$used, missing = out$missing, singletons = out$singletons,
         dropped = out$dropped, names = spec$plain$x, first = out$first)
}

# One factor: the levels (as feColumnsLevels()) and the sums (as
# feColumnsSums()) from one pass of the sums, the levels of one row taken
# out of them after it; NULL when the factor's range of whole numbers is
# too wide for that pass to hold a sum for each, for the two passes.
feColumnsOneFactor <- function(fe, singletons) {
    src <- fe$sources[[1L]]
    out <- .Call("absorbed_columns_one", feTable(fe, src, seq_len(src$n)), fe$naAction == "na.fail",
                 singletons, fe$threads, PACKAGE = "Kestrova")
    if (is.null(out)) return(NULL)
    lv <- out$levels
    s <- out$sums
    q <- ncol(s$gram)
    list(levels = list(levels = lv$levels, rowsUsed = lv$used, missing = lv$missing, singletons = lv$singletons,
                       dropped = lv$dropped, names = fe$plain$x, first = lv$first),
         sums = list(S = lapply(s$sums, function(m) m[, seq_len(q), drop = FALSE]),
                     W = lapply(s$sums, function(m) m[, q + 1L]), tot = s$tot, first = lv$first, gram = s$gram,
                     pairs = NULL))
}

# Per-level sums of [x y] and of the weights, as feSums(), and the Gram of
# the weighted [x y] before demeaning.
feColumnsSums <- function(spec, levels, first) {
    src <- spec$sources[[1L]]
    bound <- if (length(levels) >= 2L && !is.null(spec$pairBound)) spec$pairBound else 0
    out <- .Call("absorbed_columns_sums", feTable(spec, src, seq_len(src$n), levels), spec$threads,
                 as.double(bound), PACKAGE = "Kestrova")
    q <- ncol(out$gram)
    list(S = lapply(out$sums, function(m) m[, seq_len(q), drop = FALSE]),
         W = lapply(out$sums, function(m) m[, q + 1L]), tot = out$tot, first = first, gram = out$gram,
         pairs = out$pairs)
}

# The Gram of the demeaned [x y]. With one factor it is exact from the sums
# alone, X'WX - sum_g s_g s_g' / w_g: no second pass.
feColumnsGram <- function(spec, levels, sums, a) {
    if (length(levels) == 1L) {
        S <- sums$S[[1L]]
        inv <- ifelse(sums$W[[1L]] > 0, 1 / sums$W[[1L]], 0)
        G <- sums$gram - crossprod(S, S * inv)
        return((G + t(G)) / 2)
    }
    src <- spec$sources[[1L]]
    .Call("absorbed_columns_gram", feTable(spec, src, seq_len(src$n), levels), a, spec$threads,
          PACKAGE = "Kestrova")
}

# The residual sum of squares, the centred sum of squares of y, the
# heteroskedasticity-robust meat and the clustered one, as feScores() and
# feGram() give them.
feColumnsScores <- function(spec, levels, a, b, ybar) {
    src <- spec$sources[[1L]]
    b <- stats::setNames(as.double(b), names(b))
    b <- stats::setNames(as.double(b), names(b))
    out <- .Call("absorbed_columns_scores", feTable(spec, src, seq_len(src$n), levels), a, b,
                 as.double(ybar), spec$threads, PACKAGE = "Kestrova")
    dimnames(out$meat) <- list(names(b), names(b))
    colnames(out$cluster) <- names(b)
    list(rss = out$rss, tss = out$tss, meat = out$meat, cluster = crossprod(out$cluster))
}

# D'WD v on the compiled pass over the columns, source by source in order.
feApplyColumns <- function(spec, levels, v) {
    S <- lapply(v, function(m) m * 0)
    start <- 0
    for (src in spec$sources) {
        # The rows are a promise: with one source they are never made.
        table <- feTable(spec, src, start + seq_len(src$n), levels)
        table$offset <- NULL
        out <- .Call("absorbed_columns_apply", table, v, spec$threads, PACKAGE = "Kestrova")
        S <- Map(`+`, S, out)
        start <- start + src$n
    }
    S
}
