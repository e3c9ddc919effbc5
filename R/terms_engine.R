# The R side of the terms passes: model terms read by the engine in the
# tile, on every thread, rather than built by model.matrix in R. A program
# is a postfix list of opcodes over columns of the big.matrix; factor terms
# are their cell codes times an optional carrier program. The list that
# describes a design's terms, its fields and the blocks a pass returns are
# documented at the top of src/r/terms_entry_points.cpp.

# The opcodes of src/engine/column_program.h.
programOpcodes <- c(COL = 1L, CONST = 2L, ADD = 3L, SUB = 4L, MUL = 5L, DIV = 6L, POW = 7L,
                    NEG = 8L, LOG = 9L, LOG1P = 10L, EXP = 11L, SQRT = 12L, ABS = 13L,
                    LT = 14L, LE = 15L, GT = 16L, GE = 17L, EQ = 18L, NE = 19L,
                    AND = 20L, OR = 21L, NOT = 22L)

programBinary <- c("+" = "ADD", "-" = "SUB", "*" = "MUL", "/" = "DIV", "^" = "POW",
                   "<" = "LT", "<=" = "LE", ">" = "GT", ">=" = "GE", "==" = "EQ", "!=" = "NE",
                   "&" = "AND", "|" = "OR")
programUnary <- c(log = "LOG", log1p = "LOG1P", exp = "EXP", sqrt = "SQRT", abs = "ABS",
                  "!" = "NOT")

# The program of an R expression over columns named `columnNames`: a list
# (op, arg) for .Call, or NULL when the expression is outside the grammar
# (names that are no column, functions other than those above, vectors).
# I() and parentheses are transparent; log(x, base) with a constant base is
# log(x) / log(base).
compileProgram <- function(expr, columnNames) {
    ops <- character()
    args <- double()
    emit <- function(op, arg = 0) {
        ops[[length(ops) + 1L]] <<- op
        args[[length(args) + 1L]] <<- as.double(arg)
    }
    walk <- function(e) {
        if (is.name(e)) {
            j <- match(as.character(e), columnNames)
            if (is.na(j)) return(FALSE)
            emit("COL", j)
            return(TRUE)
        }
        if ((is.numeric(e) || is.logical(e)) && length(e) == 1L) {
            emit("CONST", as.double(e))
            return(TRUE)
        }
        if (!is.call(e) || !is.name(e[[1L]])) return(FALSE)
        f <- as.character(e[[1L]])
        n <- length(e) - 1L
        if (f %in% c("(", "I") && n == 1L) return(walk(e[[2L]]))
        if (f == "+" && n == 1L) return(walk(e[[2L]]))
        if (f == "-" && n == 1L) {
            if (!walk(e[[2L]])) return(FALSE)
            emit("NEG")
            return(TRUE)
        }
        if (f == "log" && n == 2L) {
            base <- e[[3L]]
            if (!is.null(names(e)) && !names(e)[3L] %in% c("", "base")) return(FALSE)
            if (!is.numeric(base) || length(base) != 1L) return(FALSE)
            if (!walk(e[[2L]])) return(FALSE)
            emit("LOG")
            emit("CONST", log(base))
            emit("DIV")
            return(TRUE)
        }
        if (!is.null(names(e)) && any(names(e)[-1L] != "")) return(FALSE)
        if (f %in% names(programBinary) && n == 2L) {
            if (!walk(e[[2L]]) || !walk(e[[3L]])) return(FALSE)
            emit(programBinary[[f]])
            return(TRUE)
        }
        if (f %in% names(programUnary) && n == 1L) {
            if (!walk(e[[2L]])) return(FALSE)
            emit(programUnary[[f]])
            return(TRUE)
        }
        FALSE
    }
    if (!walk(expr)) return(NULL)
    list(op = unname(programOpcodes[ops]), arg = args)
}

# The statistics of a terms design over the rows of x (NULL for all, or
# c(first, end), 0-based and end excluded): the dense Gram and the factor
# blocks, as terms_gram_big returns them.
termsGram <- function(x, terms, threads = NULL, rows = NULL) {
    checkBigMatrix(x, "x")
    if (!is.null(rows)) rows <- as.double(rows)
    .Call("terms_gram_big", x@address, terms, rows, kestrovaThreads(threads), PACKAGE = "Kestrova")
}

# offset + N coefficients + sum_t carrier_t effects[[t]][cell_t] for the rows
# of x: `coefficients` one per dense column (the intercept, then
# terms$dense), `effects[[t]]` = K_t b_t, one value per cell of factor
# term t.
termsRowProduct <- function(x, terms, coefficients, effects = list(), threads = NULL,
                            rows = NULL) {
    checkBigMatrix(x, "x")
    if (!is.null(rows)) rows <- as.double(rows)
    .Call("terms_rowprod_big", x@address, terms, as.double(coefficients),
          lapply(effects, as.double), rows, kestrovaThreads(threads), PACKAGE = "Kestrova")
}

# The model's X'X, X'y, y'y and column sums from the blocks of termsGram:
# X = [N B_1 K_1 ... B_T K_T], N the dense columns without the response,
# `codings[[t]]` the C_t x p_t coding matrix K_t of factor term t (NULL for
# the identity). `hasResponse` says whether the last dense column is the
# response. Columns come in that order; a caller that wants model.matrix's
# order permutes them.
expandTermsGram <- function(blocks, codings, hasResponse = TRUE) {
    factors <- blocks$factors
    if (length(codings) != length(factors))
        stop("'codings' must hold one coding matrix (or NULL) per factor term", call. = FALSE)
    q <- ncol(blocks$gram)
    dense <- seq_len(q - as.integer(hasResponse))
    K <- lapply(seq_along(factors), function(t) {
        k <- codings[[t]]
        cells <- length(factors[[t]]$diag)
        if (is.null(k)) return(diag(cells))
        k <- as.matrix(k)
        if (nrow(k) != cells)
            stop(sprintf("codings[[%d]] must have %d rows, one per cell of its term", t, cells),
                 call. = FALSE)
        k
    })
    widths <- c(length(dense), vapply(K, ncol, 1L))
    at <- split(seq_len(sum(widths)), rep(seq_along(widths), widths))
    p <- sum(widths)
    xtx <- matrix(0, p, p)
    xty <- numeric(p)
    sums <- numeric(p)
    xtx[at[[1L]], at[[1L]]] <- blocks$gram[dense, dense]
    sums[at[[1L]]] <- blocks$sums[dense]
    if (hasResponse) xty[at[[1L]]] <- blocks$gram[dense, q]
    for (t in seq_along(factors)) {
        f <- factors[[t]]
        i <- at[[t + 1L]]
        xtx[i, i] <- crossprod(K[[t]], f$diag * K[[t]])
        ft <- crossprod(K[[t]], f$cross[, dense, drop = FALSE])
        xtx[i, at[[1L]]] <- ft
        xtx[at[[1L]], i] <- t(ft)
        sums[i] <- crossprod(K[[t]], f$sums)
        if (hasResponse) xty[i] <- crossprod(K[[t]], f$cross[, q])
    }
    for (pair in blocks$pairs) {
        s <- pair$terms[[1L]]
        t <- pair$terms[[2L]]
        st <- crossprod(K[[s]], pair$table %*% K[[t]])
        xtx[at[[s + 1L]], at[[t + 1L]]] <- st
        xtx[at[[t + 1L]], at[[s + 1L]]] <- t(st)
    }
    list(xtx = xtx, xty = if (hasResponse) xty,
         yty = if (hasResponse) blocks$gram[q, q], sums = sums,
         count = blocks$count, weight.sum = blocks$weight.sum, dropped = blocks$dropped)
}
