# Several absorbed factors solved in memory: the pass of the per-level sums
# also takes, for every pair of factors (k < l), the table of level pairs
# N[g, h], the sum of w over the rows whose levels are g and h (sparse, by
# k's level; src/accumulators/level_pairs.h). With the per-level weights
# n_g this is all of D'WD = [diag(n_g) N; N' diag(n_h)], and D'W[x y] are the
# per-level sums already taken, so every sweep of the effects' solve is a
# product with the tables: no pass over the rows. The demeaned Gram then
# follows from the sums too (feDemeanedGram()). The tables take 12 bytes a
# distinct pair; past `fixef.pairs` pairs (as they are collected, group by
# group of rows) none is kept and every sweep is a pass over the rows.

# The bound of a fit, checked: how many pairs of levels may be held.
fePairBound <- function(bound) {
    if (!is.numeric(bound) || length(bound) != 1L || is.na(bound) || bound < 0 || bound > 2^31 - 1)
        stop("'fixef.pairs' must be one number in [0, 2^31 - 1]: the most pairs of levels held in memory",
             call. = FALSE)
    as.double(bound)
}

# The tables of level pairs on the road through R: each block of rows
# reduced to its pairs (weights of a pair summed in row order), the blocks'
# pairs kept in block order and merged at the end (a pair's weights summed
# in block order). `add(chunk, codes)` takes a block; `tables()` gives the
# tables, or NULL once the pairs kept pass the bound.
fePairCollector <- function(levels, bound) {
    K <- length(levels)
    G <- lengths(levels)
    pairs <- if (K >= 2L && bound > 0) utils::combn(K, 2L, simplify = FALSE) else list()
    kept <- lapply(pairs, function(kl) list())
    size <- 0
    over <- !length(pairs)
    toTriples <- function(t) {
        list(first = rep.int(seq_along(diff(t$start)), diff(t$start)), second = t$level + 1L, weight = t$weight)
    }
    add <- function(chunk, codes) {
        if (over || !length(chunk$y)) return()
        for (e in seq_along(pairs)) {
            kl <- pairs[[e]]
            t <- .Call("absorbed_pairs_table", as.integer(codes[[kl[1L]]]), as.integer(codes[[kl[2L]]]),
                       as.double(chunk$w), as.integer(G[kl]), PACKAGE = "Kestrova")
            kept[[e]][[length(kept[[e]]) + 1L]] <<- toTriples(t)
            size <<- size + length(t$weight)
        }
        if (size > bound) { over <<- TRUE; kept <<- NULL }
    }
    tables <- function() {
        if (over) return(NULL)
        lapply(seq_along(pairs), function(e) {
            kl <- pairs[[e]]
            part <- function(nm) unlist(lapply(kept[[e]], `[[`, nm), use.names = FALSE)
            t <- .Call("absorbed_pairs_table", part("first"), part("second"), part("weight"),
                       as.integer(G[kl]), PACKAGE = "Kestrova")
            t$first <- kl[1L]
            t$second <- kl[2L]
            t
        })
    }
    list(add = add, tables = tables)
}

# D'WD v from the tables and the per-level weights W, with no pass, on
# `threads` threads (the same to the bit for any number).
feApplyPairs <- function(pairs, W, v, threads = 1L) {
    .Call("absorbed_pairs_apply", pairs, lapply(W, as.double), v, if (is.null(threads)) 1L else threads,
          PACKAGE = "Kestrova")
}

# The number of pairs of levels a fit's tables hold (0 for none).
fePairCount <- function(pairs) if (is.null(pairs)) 0 else sum(vapply(pairs, function(t) length(t$weight), 0))

# The Gram of the demeaned [x y], R = Z - D a, from the sums when the
# tables are held: R'WR = Z'WZ - a'S - S'a + a'(D'WD a), S = D'WZ, which is
# the Gram a pass over the rows would give for these effects (not only at
# convergence), at the cost of one product with the tables. Otherwise (one
# factor, or no tables) as the road gives it.
feDemeanedGram <- function(spec, levels, sums, a, fast) {
    if (is.null(sums$pairs) || is.null(sums$gram)) {
        if (fast) return(feColumnsGram(spec, levels, sums, a))
        return(feGram(spec, levels, a, 0)$G)
    }
    Aa <- feApplyPairs(sums$pairs, sums$W, a, spec$threads)
    aS <- Reduce(`+`, Map(crossprod, a, sums$S))
    aAa <- Reduce(`+`, Map(crossprod, a, Aa))
    G <- sums$gram - aS - t(aS) + aAa
    (G + t(G)) / 2
}
