# The model design: what a formula fit reads, gathered by one function from
# formula, data, subset, weights, offset, na.action, levels and contrasts.
# Every formula fit takes it; which road reads the rows (the engine's plain
# columns, the terms engine, or model.matrix on chunks) is decided from it
# here, and so are the per-row rules: the rows a subset keeps, the weights,
# the offset, and what leaves for NA.

# A design: `data` in any of its forms (a big.matrix, a view, a descriptor,
# the path of a descriptor file, a data.frame, or a list of them), the
# terms, and the per-row arguments as the caller gave them: `subset`,
# `weights` and `offset` are unevaluated expressions (of the columns of data
# or of variables of `env`), or NULL.
modelDesign <- function(formula, data, subset = NULL, weights = NULL, offset = NULL,
                        na.action = NULL, levels = NULL, contrasts = NULL, env = parent.frame()) {
    if (missing(data) || is.null(data))
        stop("'data' is missing: give the big.matrix (or data.frame) the formula's columns are in",
             call. = FALSE)
    checkDesignLevels(levels)
    checkDesignContrasts(contrasts)
    sources <- asSources(data)
    names <- sources[[1L]]$names
    tt <- stats::terms(formula, data = prototypeFrame(names))
    if (attr(tt, "response") != 1L) stop("the formula must have a response: y ~ terms", call. = FALSE)
    attr(tt, ".Environment") <- environment(formula)
    structure(list(formula = formula, terms = tt, data = data, sources = sources, names = names,
                   n = totalRows(sources), vars = intersect(all.vars(tt), names),
                   exprs = list(weights = weights, offset = offset, subset = subset), env = env,
                   naAction = naActionName(na.action), levels = levels, contrasts = contrasts),
              class = "kestrovaDesign")
}

checkDesignLevels <- function(levels) {
    if (!is.null(levels) && (!is.list(levels) || is.null(names(levels))))
        stop("'levels' must be a named list: the values of each column named", call. = FALSE)
}

checkDesignContrasts <- function(contrasts) {
    if (is.null(contrasts)) return(invisible())
    if (!is.list(contrasts) || is.null(names(contrasts)) || any(names(contrasts) == ""))
        stop("'contrasts' must be a named list, as lm's contrasts: for each factor of the model, ",
             "a contrasts function, its name, or a matrix", call. = FALSE)
    for (v in names(contrasts)) {
        k <- contrasts[[v]]
        if (!(is.function(k) || is.matrix(k) || (is.character(k) && length(k) == 1L)))
            stop(sprintf("'contrasts' for %s must be a contrasts function, its name or a matrix, not %s",
                         v, describe(k)), call. = FALSE)
    }
}

# The per-row vectors of a design (mask, weights, offset), evaluated in R:
# the one rule of the roads that read them as vectors.
designRows <- function(des) rowArguments(des$exprs, des$env, des$sources)

# A design whose source is a stream of chunks (files or a query): its rows
# cannot be read by number, so here only the per-row arguments that are the
# caller's values (vectors, row numbers, a variable naming a column) are
# read, once, over the stream's `n` rows, by designRows() with the checks
# and messages of every design. An expression of the columns, or a column's
# name, is kept as an expression: each chunk's part evaluates it through the
# design of that chunk, with the same NA rule (completeRows).
streamDesign <- function(names, n, exprs, env) {
    kept <- list()
    values <- list()
    for (arg in names(exprs)) {
        e <- exprs[[arg]]
        if (is.null(e)) next
        if (is.character(e) && length(e) == 1L && !is.na(e) && e %in% names) e <- as.name(e)
        if (is.language(e) && length(columnsRead(e, names))) {
            kept[[arg]] <- e
            next
        }
        # Evaluated once here: an expression such as runif(n) must not be
        # drawn again by the reader.
        value <- callerValue(e, env, names, arg)
        if (is.character(value) && length(value) == 1L && !is.na(value) && value %in% names)
            kept[[arg]] <- as.name(value)
        else if (!is.null(value)) values[[arg]] <- value
    }
    structure(list(sources = list(list(kind = "stream", n = n, names = names)), names = names, n = n,
                   exprs = list(weights = values$weights, offset = values$offset, subset = values$subset),
                   columnExprs = kept, env = env),
              class = "kestrovaDesign")
}

# The per-row arguments of a stream design, each as list(expr) (evaluated
# in each chunk) or list(value) (one value per row of the stream, of which
# each chunk takes its rows): the subset as the mask of the rows it keeps.
streamRowArguments <- function(des) {
    rows <- designRows(des)
    out <- lapply(des$columnExprs, function(e) list(expr = e))
    for (arg in c("weights", "subset", "offset")) {
        v <- rows[[if (arg == "subset") "mask" else arg]]
        if (!is.null(v)) out[[arg]] <- list(value = v)
    }
    out
}

# The road of a design for a linear fit: "engine" when the engine reads
# every term as a plain column, "terms" when the terms engine evaluates
# them, "chunks" for model.matrix on chunks of rows. The internal option
# kestrova.road = "chunks" forces the last, so that the two give equal fits
# in the tests.
designRoad <- function(des, method) {
    forced <- getOption("kestrova.road")
    if (identical(forced, "chunks")) return(list(road = "chunks"))
    plain <- plainModel(des$terms, des$sources)
    expressions <- vapply(des$exprs, function(e) !is.null(e) && isColumnExpression(e, des), NA)
    if (plain && !any(expressions) && !identical(forced, "terms")) return(list(road = "engine"))
    if (method == "qr") return(list(road = if (plain) "engine" else "chunks"))
    layout <- compileDesign(des)
    if (!is.null(layout)) return(list(road = "terms", layout = layout))
    list(road = if (plain) "engine" else "chunks")
}

# The columns of data (among `names`) an expression reads: its free names,
# but not the member a `$` or `@` picks, nor what `::` names, so that
# weights = D$w is the caller's vector even when data has a column w.
columnsRead <- function(e, names) {
    found <- character()
    walk <- function(e) {
        if (is.name(e)) {
            nm <- as.character(e)
            if (nm %in% names) found <<- c(found, nm)
        } else if (is.call(e)) {
            f <- e[[1L]]
            if (is.name(f) && as.character(f) %in% c("::", ":::")) return()
            if (is.name(f) && as.character(f) %in% c("$", "@")) return(walk(e[[2L]]))
            if (!is.name(f)) walk(f)
            for (i in seq_along(e)[-1L]) if (!identical(e[[i]], quote(expr = ))) walk(e[[i]])
        }
    }
    walk(e)
    unique(found)
}

# Whether a per-row argument reads columns of data (rather than naming a
# vector of the caller's).
isColumnExpression <- function(e, des) {
    if (length(columnsRead(e, des$names))) return(TRUE)
    value <- tryCatch(eval(e, des$env), error = function(err) NULL)
    is.character(value) && length(value) == 1L
}

# The program of a per-row argument: list(ok, program). Not ok when it is a
# vector of the caller's or outside the grammar.
rowRuleProgram <- function(e, des) {
    if (is.null(e)) return(list(ok = TRUE, program = NULL))
    if (!length(columnsRead(e, des$names))) {
        value <- eval(e, des$env)
        if (is.null(value)) return(list(ok = TRUE, program = NULL))
        if (is.character(value) && length(value) == 1L && value %in% des$names)
            return(list(ok = TRUE, program = compileProgram(as.name(value), des$names)))
        return(list(ok = FALSE))
    }
    p <- compileProgram(inlineScalars(e, des$names, des$env), des$names)
    list(ok = !is.null(p), program = p)
}

# Names of an expression that are no column but a single number in the
# caller's frame become that number, so that w * k compiles.
inlineScalars <- function(e, columns, env) {
    if (is.name(e)) {
        nm <- as.character(e)
        if (nm %in% columns || !exists(nm, envir = env)) return(e)
        v <- get(nm, envir = env)
        if ((is.numeric(v) || is.logical(v)) && length(v) == 1L && is.null(attributes(v))) return(v)
        return(e)
    }
    if (is.call(e)) {
        for (i in seq_along(e)[-1L]) if (!is.null(e[[i]])) e[[i]] <- inlineScalars(e[[i]], columns, env)
    }
    e
}

# poly(x, d, raw = TRUE): list(x, degree), or NULL for any other call.
rawPoly <- function(e) {
    if (!is.call(e) || !identical(e[[1L]], as.name("poly"))) return(NULL)
    args <- as.list(e)[-1L]
    nm <- names(args) %||% rep("", length(args))
    raw <- args[nm == "raw"]
    if (length(raw) != 1L || !isTRUE(raw[[1L]])) return(NULL)
    rest <- args[nm != "raw"]
    rn <- nm[nm != "raw"]
    if (!all(rn %in% c("", "x", "degree")) || length(rest) < 1L || length(rest) > 2L) return(NULL)
    x <- if ("x" %in% rn) rest[[which(rn == "x")]] else rest[[which(rn == "")[1L]]]
    d <- if ("degree" %in% rn) rest[[which(rn == "degree")]] else if (length(rest) == 2L)
        rest[[which(rn == "")[length(which(rn == ""))]]] else 1
    if (!is.numeric(d) || length(d) != 1L || d < 1 || d != trunc(d) || d > 20) return(NULL)
    list(x = x, degree = as.integer(d))
}

# The column a factor variable codes: factor(g) or as.factor(g) of a column
# g; NULL otherwise.
factorColumn <- function(e, columns) {
    if (!is.call(e) || length(e) != 2L || !is.null(names(e)) && any(names(e) != "")) return(NULL)
    f <- as.character(e[[1L]])
    if (!f %in% c("factor", "as.factor") || !is.name(e[[2L]])) return(NULL)
    j <- match(as.character(e[[2L]]), columns)
    if (is.na(j)) NULL else j
}

logicalOps <- c(14:22)

# The levels of factor variable `e` on column j of the big.matrices: those
# of `levels` when given, else the codes that occur. The codes must be whole
# numbers from 1 (a code per level); NULL when they are not, or when a code
# occurs that is not among the levels given, so that the fit takes the
# road of model.matrix, which decides what lm does with them.
factorLevels <- function(e, j, des) {
    col <- des$names[j]
    kept <- attr(des$levels, "keptLevels")[[paste(deparse(e, width.cutoff = 500L), collapse = " ")]]
    maxima <- vapply(des$sources, function(s)
        if (s$n) suppressWarnings(as.double(colMaxs(s$data, cols = j, na.rm = TRUE))) else -Inf, 0)
    G <- max(maxima)
    if (!is.finite(G) || G < 1 || G != trunc(G) || G > 1e6) return(NULL)
    # The levels that remain in the rows of the fit (kept_levels.R): the
    # rows of the other codes are all out of it.
    if (!is.null(kept)) {
        codes <- suppressWarnings(as.numeric(kept))
        if (anyNA(codes) || any(codes != trunc(codes) | codes < 1)) return(NULL)
        return(list(levels = kept, codes = as.integer(codes), cells = as.integer(max(G, codes))))
    }
    counts <- numeric(G)
    for (s in des$sources) {
        if (!s$n) next
        b <- termsGram(s$data, list(intercept = TRUE, factors = list(list(columns = j, levels = as.integer(G))),
                                    dropIncomplete = TRUE), threads = NULL)
        # Rows the codes left out are NA or codes not whole, or below 1; only
        # when there are some is a second pass needed to tell which.
        if (b$dropped > 0) {
            na <- termsGram(s$data, list(dense = list(compileProgram(as.name(col), des$names)),
                                         dropIncomplete = TRUE), threads = NULL)
            if (b$dropped != na$dropped) return(NULL)
        }
        counts <- counts + b$factors[[1L]]$diag
    }
    given <- des$levels[[col]]
    values <- if (!is.null(given)) given else which(counts > 0)
    if (!is.numeric(values) || anyNA(values) || any(values < 1 | values != trunc(values)))
        return(NULL)
    lv <- levels(eval(e, stats::setNames(data.frame(values), col), des$env))
    codes <- suppressWarnings(as.numeric(lv))
    if (anyNA(codes) || any(codes != trunc(codes)) || any(codes < 1)) return(NULL)
    if (any(counts[setdiff(which(counts > 0), codes)] > 0)) return(NULL)
    list(levels = lv, codes = as.integer(codes), cells = as.integer(max(G, codes)))
}

# The cells a factor's columns pick when its coding is indicators, or
# treatment contrasts with the first level as base (the default); NULL for
# any other coding, which factorCoding() builds.
selectedCells <- function(info, label, indicators, contrasts) {
    if (indicators) return(info$codes)
    if (length(info$levels) < 2L) return(NULL)
    ca <- contrasts[[label]]
    if (is.null(ca)) {
        opt <- getOption("contrasts")
        ca <- if (length(opt)) opt[[1L]] else "contr.treatment"
    }
    treatment <- identical(ca, "contr.treatment") || identical(ca, stats::contr.treatment)
    if (treatment) info$codes[-1L] else NULL
}

# A factor's coding over its cells 1..G: K (G x k), rows of cells that
# are no level zero. `indicators` for the full indicator basis.
factorCoding <- function(info, label, indicators, contrasts) {
    L <- length(info$levels)
    K <- if (indicators) diag(L) else {
        if (L < 2L) return(NULL)
        f0 <- factor(info$levels, levels = info$levels)
        ca <- contrasts[[label]]
        if (is.matrix(ca)) stats::contrasts(f0, ncol(ca)) <- ca
        else if (!is.null(ca)) stats::contrasts(f0) <- ca
        stats::contrasts(f0)
    }
    K <- unname(as.matrix(K))
    full <- matrix(0, info$cells, ncol(K))
    full[info$codes, ] <- K
    full
}

# A coding matrix as a selection of cells when every column is one cell's
# indicator (treatment contrasts and indicators): its products are then
# subsets, not multiplies.
codingOf <- function(K) {
    ones <- K == 1
    if (all(ones | K == 0) && all(colSums(ones) == 1L)) return(list(select = apply(ones, 2L, which)))
    list(matrix = K)
}

# The design compiled to the terms engine's list (see
# src/r/terms_entry_points.cpp), with each factor term's coding, the
# permutation of the engine's columns into model.matrix's order, and what
# the fit keeps of the model (terms with their data classes, levels,
# column names, assign, contrasts). NULL when a term, the response or a
# per-row argument is outside the grammar, or a source is a data.frame.
compileDesign <- function(des) {
    if (!all(vapply(des$sources, function(s) s$kind == "big", NA))) return(NULL)
    tt <- des$terms
    columns <- des$names
    variables <- as.list(attr(tt, "variables"))[-1L]
    labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
    fac <- attr(tt, "factors")
    intercept <- attr(tt, "intercept") == 1L
    offsets <- attr(tt, "offset")
    program <- function(e) {
        p <- compileProgram(inlineScalars(e, columns, des$env), columns)
        if (!is.null(p) && length(p$op) && p$op[length(p$op)] %in% logicalOps) return(NULL)
        p
    }
    # Each variable: a factor (with its levels), a raw polynomial, or a program.
    kinds <- vector("list", length(variables))
    for (i in seq_along(variables)) {
        e <- variables[[i]]
        if (i == 1L) {
            p <- program(e)
            if (is.null(p)) return(NULL)
            kinds[[i]] <- list(kind = "response", program = p)
        } else if (i %in% offsets) {
            p <- program(e[[2L]])
            if (is.null(p) || length(e) != 2L) return(NULL)
            kinds[[i]] <- list(kind = "offset", program = p)
        } else if (!is.null(info <- textFactor(e, des))) {
            kinds[[i]] <- c(list(kind = "factor", column = match(as.character(e), columns)), info)
        } else if (length(intersect(all.vars(e), names(des$sources[[1L]]$text)))) {
            return(NULL)  # codes of text inside another call: model.matrix reads them as factors
        } else if (!is.null(j <- factorColumn(e, columns))) {
            info <- factorLevels(e, j, des)
            if (is.null(info)) return(NULL)
            kinds[[i]] <- c(list(kind = "factor", column = j), info)
        } else if (!is.null(pl <- rawPoly(e))) {
            x <- program(pl$x)
            if (is.null(x)) return(NULL)
            kinds[[i]] <- list(kind = "poly", programs = lapply(seq_len(pl$degree), function(k)
                list(op = c(x$op, 2L, 7L), arg = c(x$arg, k, 0))))
        } else {
            p <- program(e)
            if (is.null(p)) return(NULL)
            kinds[[i]] <- list(kind = "numeric", program = p)
        }
    }
    names(kinds) <- labels
    isFactor <- vapply(kinds, function(k) k$kind == "factor", NA)
    # R codes the first factor of a model without an intercept by indicators.
    if (!intercept && length(fac)) {
        done <- FALSE
        for (j in seq_len(ncol(fac))) for (v in rownames(fac)) {
            if (!done && fac[v, j] == 1L && isFactor[[v]]) {
                fac[v, j] <- 2L
                done <- TRUE
            }
        }
    }
    times <- function(a, b) list(op = c(a$op, b$op, 5L), arg = c(a$arg, b$arg, 0))
    dense <- list()
    factors <- list()
    factorVariables <- list()
    codings <- list()
    at <- vector("list", ncol(fac))
    for (j in seq_len(ncol(fac))) {
        inTerm <- rownames(fac)[fac[, j] > 0]
        fv <- inTerm[isFactor[inTerm]]
        nv <- setdiff(inTerm, fv)
        polys <- nv[vapply(kinds[nv], function(k) k$kind == "poly", NA)]
        if (length(polys)) {
            if (length(inTerm) != 1L) return(NULL)
            at[[j]] <- list(kind = "dense", index = length(dense) + seq_along(kinds[[polys]]$programs))
            dense <- c(dense, kinds[[polys]]$programs)
            next
        }
        carrier <- NULL
        for (v in nv) carrier <- if (is.null(carrier)) kinds[[v]]$program else times(carrier, kinds[[v]]$program)
        if (!length(fv)) {
            dense[[length(dense) + 1L]] <- carrier
            at[[j]] <- list(kind = "dense", index = length(dense))
            next
        }
        if (length(fv) == 1L && !is.null(cells <- selectedCells(kinds[[fv]], fv, fac[fv, j] == 2L,
                                                                 des$contrasts))) {
            # Treatment contrasts or indicators of one factor: the cells their
            # columns pick, without the levels x levels matrix of contrasts.
            factors[[length(factors) + 1L]] <- list(columns = as.integer(kinds[[fv]]$column),
                                                    levels = kinds[[fv]]$cells, carrier = carrier)
            factorVariables[[length(factors)]] <- fv
            codings[[length(codings) + 1L]] <- list(select = cells)
            at[[j]] <- list(kind = "factor", index = length(factors), width = length(cells))
            next
        }
        K <- matrix(1, 1L, 1L)
        for (v in fv) {
            k <- factorCoding(kinds[[v]], v, fac[v, j] == 2L, des$contrasts)
            if (is.null(k)) return(NULL)
            K <- kronecker(k, K)
        }
        factors[[length(factors) + 1L]] <- list(
            columns = vapply(kinds[fv], function(k) as.integer(k$column), 1L),
            levels = vapply(kinds[fv], function(k) k$cells, 1L), carrier = carrier)
        factorVariables[[length(factors)]] <- fv
        codings[[length(codings) + 1L]] <- codingOf(K)
        at[[j]] <- list(kind = "factor", index = length(factors), width = ncol(K))
    }
    # The per-row rules and the offset. A rule reading a text column
    # compares its values, not its codes: model.matrix's road.
    text <- names(des$sources[[1L]]$text)
    if (length(text) && any(vapply(des$exprs, function(e) length(columnsRead(e, text)) > 0L, NA)))
        return(NULL)
    rules <- lapply(des$exprs, rowRuleProgram, des = des)
    values <- list()
    for (rule in c("weights", "subset")) if (!rules[[rule]]$ok) {
        values[[rule]] <- callerRowValues(des, rule)
        if (is.null(values[[rule]])) return(NULL)
        rules[[rule]] <- list(ok = TRUE, program = NULL)
    }
    if (!all(vapply(rules, `[[`, NA, "ok"))) return(NULL)
    offset <- rules$offset$program
    for (i in offsets) offset <- if (is.null(offset)) kinds[[i]]$program else
        list(op = c(offset$op, kinds[[i]]$program$op, 3L), arg = c(offset$arg, kinds[[i]]$program$arg, 0))
    terms <- list(intercept = intercept, dense = dense, response = kinds[[1L]]$program,
                  offset = offset, weights = rules$weights$program, subset = rules$subset$program,
                  factors = factors, dropIncomplete = TRUE, weightValues = values$weights,
                  maskValues = values$subset)
    # model.matrix's order of the engine's columns [ones, dense, factor blocks].
    widths <- vapply(codings, function(k) if (is.null(k$select)) ncol(k$matrix) else length(k$select), 1L)
    nDense <- as.integer(intercept) + length(dense)
    start <- nDense + cumsum(c(0L, widths))
    order <- if (intercept) 1L else integer()
    for (a in at) order <- c(order, if (a$kind == "dense") as.integer(intercept) + a$index else
        start[a$index] + seq_len(a$width))
    # What the fit keeps: terms with data classes, levels, names, assign
    # and contrasts, from model.matrix of the first row.
    xlev <- lapply(kinds[isFactor], `[[`, "levels")
    src <- des$sources[[1L]]
    if (!src$n) return(NULL)
    head <- readRows(src, 1L, des$vars)
    mf <- keptFrame(tt, head, xlev, names(attr(des$levels, "keptLevels")))
    classes <- attr(attr(mf, "terms"), "dataClasses")
    want <- vapply(kinds, function(k) switch(k$kind, factor = "factor", poly = "nmatrix",
                                             "numeric"), "")
    got <- sub("\\..*$", "", classes[labels])
    if (any(got[-1L] != want[-1L]) || got[1L] != "numeric") return(NULL)
    X <- selectionColumns(tt, fac, kinds, des$contrasts, intercept)
    if (is.null(X)) {
        X <- stats::model.matrix(tt, mf, contrasts.arg = des$contrasts)
        X <- list(names = colnames(X), assign = attr(X, "assign"), contrasts = attr(X, "contrasts"))
    }
    if (length(order) != length(X$names)) return(NULL)
    list(terms = terms, codings = codings, order = order, names = X$names,
         assign = X$assign, contrasts = X$contrasts,
         modelTerms = attr(mf, "terms"), xlev = if (length(xlev)) xlev,
         intercept = intercept, nDense = nDense,
         factorVariables = factorVariables, levelCodes = lapply(kinds[isFactor], `[[`, "codes"))
}

# model.matrix's column names, assign and contrasts for a design with a
# factor of many levels (`wide` or more; the internal option
# kestrova.wideFactor, so that the tests name small designs both ways), when every factor is coded by
# treatment contrasts or indicators and every other variable is one numeric
# column: the names are the factors' levels pasted as model.matrix pastes
# them (the first variable of a term varying fastest), without the dense
# contrasts model.matrix would build to name them (a 5000-level factor's
# are 5000 x 4999 doubles, 200 MB). NULL for any other design, which
# model.matrix of one row names.
selectionColumns <- function(tt, fac, kinds, contrasts, intercept,
                             wide = getOption("kestrova.wideFactor", 256L)) {
    isFactor <- vapply(kinds, function(k) k$kind == "factor", NA)
    if (!any(isFactor) || max(vapply(kinds[isFactor], function(k) length(k$levels), 1L)) < wide)
        return(NULL)
    opt <- getOption("contrasts")
    if (length(contrasts) || !length(opt) || !identical(opt[[1L]], "contr.treatment")) return(NULL)
    if (any(vapply(kinds, function(k) k$kind == "poly", NA))) return(NULL)
    names <- character()
    assign <- integer()
    for (j in seq_len(ncol(fac))) {
        inTerm <- rownames(fac)[fac[, j] > 0]
        parts <- lapply(inTerm, function(v) {
            if (!isFactor[[v]]) return(v)
            lv <- kinds[[v]]$levels
            paste0(v, if (fac[v, j] == 2L) lv else lv[-1L])
        })
        cols <- Reduce(function(a, b) as.vector(outer(a, b, paste, sep = ":")), parts)
        names <- c(names, cols)
        assign <- c(assign, rep(j, length(cols)))
    }
    if (intercept) {
        names <- c("(Intercept)", names)
        assign <- c(0L, assign)
    }
    used <- intersect(rownames(fac)[rowSums(fac) > 0], names(kinds)[isFactor])
    list(names = names, assign = assign,
         contrasts = if (length(used)) stats::setNames(rep(list("contr.treatment"), length(used)), used))
}

# K' M for a coding (M one row per cell).
codingProduct <- function(k, M) {
    M <- as.matrix(M)
    if (!is.null(k$select)) M[k$select, , drop = FALSE] else crossprod(k$matrix, M)
}

# [X y]'W[X y], the column sums and counts of the model from the terms
# blocks, in model.matrix's order: the factor blocks are K'(blocks)K, with
# a selection of cells in place of the multiply for treatment and
# indicator codings.
designGram <- function(blocks, layout) {
    q <- ncol(blocks$gram)
    dense <- seq_len(q - 1L)
    codings <- layout$codings
    widths <- c(length(dense), vapply(codings, function(k)
        if (is.null(k$select)) ncol(k$matrix) else length(k$select), 1L))
    at <- split(seq_len(sum(widths)), rep(seq_along(widths), widths))
    p <- sum(widths)
    G <- matrix(0, p + 1L, p + 1L)
    sums <- numeric(p + 1L)
    y <- p + 1L
    G[at[[1L]], at[[1L]]] <- blocks$gram[dense, dense]
    G[at[[1L]], y] <- G[y, at[[1L]]] <- blocks$gram[dense, q]
    G[y, y] <- blocks$gram[q, q]
    sums[at[[1L]]] <- blocks$sums[dense]
    sums[y] <- blocks$sums[q]
    for (t in seq_along(codings)) {
        f <- blocks$factors[[t]]
        k <- codings[[t]]
        i <- at[[t + 1L]]
        if (!is.null(k$select)) G[cbind(i, i)] <- f$diag[k$select]  # no levels x levels diag()
        else G[i, i] <- crossprod(k$matrix, f$diag * k$matrix)
        cross <- codingProduct(k, f$cross)
        G[i, at[[1L]]] <- cross[, dense]
        G[at[[1L]], i] <- t(cross[, dense, drop = FALSE])
        G[i, y] <- G[y, i] <- cross[, q]
        sums[i] <- codingProduct(k, f$sums)
    }
    for (pair in blocks$pairs) {
        s <- pair$terms[[1L]]
        t <- pair$terms[[2L]]
        st <- codingProduct(codings[[s]], t(codingProduct(codings[[t]], t(pair$table))))
        G[at[[s + 1L]], at[[t + 1L]]] <- st
        G[at[[t + 1L]], at[[s + 1L]]] <- t(st)
    }
    o <- c(layout$order, y)
    # The widest factor term coded by a selection of cells has a diagonal
    # block: the solve eliminates it (see solveBlockwise).
    selected <- vapply(codings, function(k) if (is.null(k$select)) 0L else length(k$select), 1L)
    diagonal <- if (length(selected) && max(selected) > 1L)
        layout$names[match(at[[which.max(selected) + 1L]], layout$order)]
    if (!identical(o, seq_along(o))) G <- G[o, o, drop = FALSE]
    list(gram = G, sums = sums[o], count = blocks$count,
         weight.sum = blocks$weight.sum, dropped = blocks$dropped, diagonal = diagonal,
         negative.weights = blocks$negative.weights %||% 0, zero.weights = blocks$zero.weights %||% 0,
         cellRows = lapply(blocks$factors, `[[`, "rows"))
}

# The statistics of a design over all its sources, by the terms engine,
# summed in source order.
# With `offsetColumn`, the layout's offset is read as one more dense column
# of the same pass, and `offsetPass` holds the statistics of [X o]
# (offset_statistics.R).
termsStatistics <- function(des, layout, threads, offsetColumn = FALSE) {
    pass <- NULL
    offset <- NULL
    start <- 0
    tl <- layout$terms
    if (offsetColumn) tl$dense <- c(tl$dense, list(tl$offset))
    add <- function(pass, one) if (is.null(pass)) one else {
        pass$gram <- pass$gram + one$gram
        pass$sums <- pass$sums + one$sums
        for (f in c("count", "weight.sum", "dropped", "negative.weights", "zero.weights")) pass[[f]] <- pass[[f]] + one[[f]]
        pass$cellRows <- Map(`+`, pass$cellRows, one$cellRows)
        pass
    }
    for (s in des$sources) {
        blocks <- termsGram(s$data, sourceTerms(tl, start, s$n), threads = threads)
        start <- start + s$n
        if (offsetColumn) {
            offset <- add(offset, designGram(offsetBlocks(blocks, TRUE), layout))
            blocks <- offsetBlocks(blocks, FALSE)
        }
        pass <- add(pass, designGram(blocks, layout))
    }
    if (pass$negative.weights > 0) stop("'weights' must not be negative", call. = FALSE)
    if (offsetColumn) pass$offsetPass <- offset
    pass
}

# A program over every row of one source, as a double vector (NA where it
# is not defined).
programValues <- function(src, program, threads) {
    termsRowProduct(src$data, list(dense = list(program)), 1, threads = threads)
}

# The per-row vectors of a terms design, evaluated by the engine: the
# mask of the subset, the weights, the offset (formula terms included) and
# the response, over all sources in order.
termsRows <- function(des, layout, threads) {
    tl <- layout$terms
    each <- function(p) if (!is.null(p)) {
        v <- lapply(des$sources, programValues, program = p, threads = threads)
        if (length(v) == 1L) v[[1L]] else unlist(v, use.names = FALSE)
    }
    subset <- each(tl$subset)
    # == 1 rather than %in% 1, which hashes n doubles; NA and NaN are out.
    isOne <- function(v) !is.na(v) & v == 1
    mask <- if (!is.null(subset)) isOne(subset)
    if (!is.null(tl$maskValues)) mask <- (if (is.null(mask)) TRUE else mask) & isOne(tl$maskValues)
    weights <- each(tl$weights)
    if (!is.null(tl$weightValues))
        weights <- if (is.null(weights)) tl$weightValues else weights * tl$weightValues
    list(mask = mask, weights = weights, offset = each(tl$offset), y = each(tl$response))
}

# The predictor of a layout's terms from coefficients `b` in model.matrix's
# order, as terms_rowprod_big and terms_irls_big take it: the dense
# coefficients and each factor term's effects K_t b_t, one per cell.
# Aliased coefficients count as 0.
layoutEffects <- function(layout, b) {
    b[is.na(b)] <- 0
    engine <- numeric(length(b))
    engine[layout$order] <- b
    nd <- layout$nDense
    widths <- vapply(layout$codings, function(k) if (is.null(k$select)) ncol(k$matrix) else length(k$select), 1L)
    start <- nd + cumsum(c(0L, widths))
    effects <- lapply(seq_along(layout$codings), function(t) {
        k <- layout$codings[[t]]
        bt <- engine[start[t] + seq_len(widths[t])]
        if (!is.null(k$select)) {
            e <- numeric(prod(layout$terms$factors[[t]]$levels))
            e[k$select] <- bt
            e
        } else as.double(k$matrix %*% bt)
    })
    list(coefficients = as.double(engine[seq_len(nd)]), effects = effects)
}

# Several sources read as one, rows numbered through all of them in order:
# the chunks road reads a list of big.matrices or data.frames through it.
stackSources <- function(sources) {
    if (length(sources) == 1L) return(sources[[1L]])
    ns <- vapply(sources, function(s) as.double(s$n), 0)
    list(kind = "stack", sources = sources, starts = cumsum(c(0, ns)), n = sum(ns),
         names = sources[[1L]]$names, rownames = NULL)
}

stackRows <- function(src, rows, vars) {
    parts <- list()
    for (i in seq_along(src$sources)) {
        local <- rows[rows > src$starts[i] & rows <= src$starts[i + 1L]] - src$starts[i]
        if (length(local)) parts[[length(parts) + 1L]] <- readRows(src$sources[[i]], local, vars)
    }
    if (!length(parts)) return(readRows(src$sources[[1L]], integer(), vars))
    out <- do.call(rbind, c(parts, list(make.row.names = FALSE)))
    out
}
