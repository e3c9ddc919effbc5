# Terms lists built from a formula, the way the model design lays one out,
# and their fixture: shared by the tests of the terms passes (Gram, row
# products, IRLS).

`%||%` <- function(a, b) if (is.null(a)) b else a

# A terms list for `formula` over a big.matrix with columns `columns`, the
# way the model design lays one out: numeric terms as dense programs
# (poly(x, d, raw = TRUE) as d of them), terms with factors as factor terms
# whose carrier is the product of their numeric variables, each with its
# coding matrix from the terms' "factors" attribute (1 contrasts, 2
# indicators). `order` puts the columns of expandTermsGram in
# model.matrix's order.
terms_for <- function(formula, columns, levels, contrasts = list(), weights = NULL,
                      subset = NULL, offset = NULL, dropIncomplete = TRUE) {
  tt <- terms(formula)
  fac <- attr(tt, "factors")
  intercept <- attr(tt, "intercept") == 1L
  vars <- rownames(fac)
  program <- function(e) {
    p <- Kestrova:::compileProgram(e, columns)
    if (is.null(p)) stop("not in the grammar: ", deparse(e))
    p
  }
  times <- function(a, b) list(op = c(a$op, b$op, 5L), arg = c(a$arg, b$arg, 0))
  coding <- function(v, code) {
    G <- levels[[v]]
    if (code == 2L) return(diag(G))
    k <- contrasts[[v]]
    if (is.null(k)) k <- "contr.treatment"
    if (is.character(k)) k <- get(k)(G)
    as.matrix(k)
  }
  # R codes the first factor of a model without an intercept by indicators.
  if (!intercept) {
    done <- FALSE
    for (j in seq_len(ncol(fac))) for (v in vars) {
      if (!done && fac[v, j] == 1L && v %in% names(levels)) { fac[v, j] <- 2L; done <- TRUE }
    }
  }
  dense <- list(); factors <- list(); codings <- list()
  denseAt <- list(); factorAt <- list()
  for (j in seq_len(ncol(fac))) {
    inTerm <- vars[fac[, j] > 0]
    fv <- inTerm[inTerm %in% names(levels)]
    nv <- setdiff(inTerm, fv)
    carrier <- NULL
    for (v in nv) {
      e <- str2lang(v)
      if (is.call(e) && identical(e[[1L]], quote(poly))) {
        d <- e[[3L]]
        progs <- lapply(seq_len(d), function(k) program(call("^", e[[2L]], k)))
        denseAt[[j]] <- length(dense) + seq_along(progs)
        dense <- c(dense, progs)
        next
      }
      carrier <- if (is.null(carrier)) program(e) else times(carrier, program(e))
    }
    if (length(fv) == 0L) {
      if (!is.null(carrier)) {
        dense[[length(dense) + 1L]] <- carrier
        denseAt[[j]] <- length(dense)
      }
      next
    }
    K <- 1
    for (v in fv) K <- kronecker(coding(v, fac[v, j]), K)
    factors[[length(factors) + 1L]] <- list(columns = match(fv, columns),
                                            levels = as.integer(unlist(levels[fv])),
                                            carrier = carrier)
    codings[[length(codings) + 1L]] <- K
    factorAt[[j]] <- c(length(factors), ncol(K))
  }
  # The columns of [ones dense factor blocks] in model.matrix's order.
  nDense <- as.integer(intercept) + length(dense)
  start <- nDense + cumsum(c(0, vapply(codings, ncol, 1L)))
  order <- if (intercept) 1L else integer()
  for (j in seq_len(ncol(fac))) {
    if (j <= length(denseAt) && !is.null(denseAt[[j]]))
      order <- c(order, as.integer(intercept) + denseAt[[j]])
    else if (j <= length(factorAt) && !is.null(factorAt[[j]]))
      order <- c(order, start[factorAt[[j]][1]] + seq_len(factorAt[[j]][2]))
  }
  response <- if (attr(tt, "response") == 1L) program(formula[[2L]])
  list(terms = list(intercept = intercept, dense = dense, response = response,
                    offset = if (!is.null(offset)) program(offset),
                    weights = if (!is.null(weights)) program(weights),
                    subset = if (!is.null(subset)) program(subset),
                    factors = factors, dropIncomplete = dropIncomplete),
       codings = codings, order = order, dense = nDense)
}

# The fixture: numeric columns, factor codes (h has an unused level 4 of
# 5), a weight column with zeros.
terms_fixture <- function(n = 300, seed = 11, na = FALSE) {
  set.seed(seed)
  m <- cbind(y = rnorm(n), x1 = rnorm(n), x2 = runif(n, 0.5, 3), x3 = rnorm(n),
             w = sample(c(0, 0.5, 1, 2), n, TRUE),
             f = sample(1:4, n, TRUE), g = sample(1:3, n, TRUE), h = sample(c(1:3, 5), n, TRUE))
  if (na) {
    m[sample(n, 7), "f"] <- NA
    m[sample(n, 5), "x1"] <- NA
  }
  list(m = m, levels = list(f = 4L, g = 3L, h = 5L))
}

frame_of <- function(m, levels) {
  df <- as.data.frame(m)
  for (v in names(levels)) df[[v]] <- factor(df[[v]], levels = seq_len(levels[[v]]))
  df
}
