# The offset's share of the statistics. summary.lm's model sum of squares
# is that of the fitted values X b + o about their weighted mean, and the
# Gram of [X (y - o)] that every fit accumulates does not give it: a fit
# that keeps no fitted values keeps X'Wo, o'Wo and the weighted sum of o
# as well, read in the fit's own pass: the offset is one more column of the
# Gram, beside [X (y - o)], whose block alone is the fit's. NULL is a fit
# without an offset (o = 0); NA one whose offset statistics were not formed
# (its fitted values were kept).

# The offset statistics of an accumulating pass whose response was the
# offset: p model columns, the offset as column p + 1.
offsetStatsOfPass <- function(pass, p) {
    G <- if (!is.null(pass$gram)) pass$gram else crossprod(pass$R)
    if (!is.null(pass$scale)) G <- G / outer(pass$scale, pass$scale)
    list(cross = unname(G[seq_len(p), p + 1L]), square = G[p + 1L, p + 1L], sum = pass$sums[[p + 1L]])
}

# The offset as the response of a pass over the rows the fit takes: NA
# where y is, so that the rows left out for a missing response are left
# out here too (any other missing value leaves a row out of both).
offsetResponse <- function(offset, y) {
    o <- as.double(offset)
    o[is.na(y)] <- NA_real_
    o
}

# Offset statistics of two sets of rows together; a side without an offset
# counts as o = 0.
mergeOffsetStats <- function(a, b) {
    if (is.null(a)) return(b)
    if (is.null(b)) return(a)
    if (!is.list(a) || !is.list(b)) return(NA)
    list(cross = a$cross + b$cross, square = a$square + b$square, sum = a$sum + b$sum)
}

# sum(w * (f - m)^2) for f = X b + o, m the weighted mean of f (0 without
# an intercept), from the statistics: b'X'WXb + 2 b'X'Wo + o'Wo less
# weight.sum * m^2. NA when the fit's offset statistics were not formed.
offsetModelSumOfSquares <- function(z, intercept) {
    s <- z$statistics
    os <- s$offset
    if (!is.list(os)) return(NA_real_)
    at <- match(names(z$coefficients), s$names)
    if (anyNA(at)) return(NA_real_)
    b <- z$coefficients
    b[is.na(b)] <- 0
    G <- gramOf(s, at)
    ss <- sum(b * (G %*% b)) + 2 * sum(b * os$cross[at]) + os$square
    if (intercept) ss <- ss - (sum(b * s$sums[at]) + os$sum)^2 / s$weight.sum
    max(ss, 0)
}

# The pass of accumulate(method, x, ...) of a fit with an offset that keeps
# no fitted values, with its offset statistics: list(pass, offset). On the
# Gram's methods both come from one pass, the offset packed as a column
# before the response (the Gram of [X o (y - o)]), whose block of [X (y - o)]
# is the fit's; the QR method, and a pass whose range was lost (scaled
# again in chunks), take a second Gram pass of [X o] over the same rows.
passWithOffsetStats <- function(method, x, columns, intercept, response, offset, mask = NULL,
                                weights = NULL, threads = NULL) {
    p <- length(columns) + isTRUE(intercept)
    if (method != "qr") {
        both <- passOverDesign("gram_offset_big", x, columns, intercept, response, offset, mask, weights,
                               TRUE, NULL, threads)
        if (!rangeLost(both)) {
            at <- p + 1L
            pass <- both
            pass$gram <- both$gram[-at, -at, drop = FALSE]
            pass$sums <- both$sums[-at]
            return(list(pass = pass, offset = offsetStatsOfPass(both, p)))
        }
    }
    pass <- accumulate(method, x, columns = columns, intercept = intercept, response = response,
                       offset = offset, mask = mask, weights = weights, threads = threads)
    y <- if (is.integer(response) && length(response) == 1L) x[, response] else response
    aux <- accumulate("llt", x, columns = columns, intercept = intercept, response = offsetResponse(offset, y),
                      mask = mask, weights = weights, threads = threads)
    list(pass = pass, offset = offsetStatsOfPass(aux, p))
}

# The blocks of a terms pass whose last dense column (before the response)
# is the offset: with `offset`, those of [X o], the offset in the
# response's place, else those of the fit, [X (y - o)], without it.
offsetBlocks <- function(blocks, offset) {
    q <- ncol(blocks$gram)
    at <- if (offset) seq_len(q - 1L) else c(seq_len(q - 2L), q)
    blocks$gram <- blocks$gram[at, at, drop = FALSE]
    blocks$sums <- blocks$sums[at]
    blocks$factors <- lapply(blocks$factors, function(f) {
        f$cross <- f$cross[, at, drop = FALSE]
        f
    })
    blocks
}
