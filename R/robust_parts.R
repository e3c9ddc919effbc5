# Parts that carry the meat of a robust covariance: the robust pass over a
# part's rows at the coefficients of the whole fit, whose sums (the meat
# and the per-cluster score sums, keyed by the clusters' codes) add up over
# parts as the Gram statistics do. A fit of the merged parts then answers
# vcov(type = "HC0"/"HC1") and vcov(cluster = ) from what they carry; HC2
# and HC3 need each row's hat value from the whole fit's bread, so they
# need the rows.

# The meat of `fit` (a fit of the part's rows) at meat$coefficients.
partMeat <- function(fit, meat, threads) {
    if (!is.list(meat) || is.object(meat) || !all(names(meat) %in% c("coefficients", "cluster")) ||
        is.null(meat$coefficients))
        stop("'meat' must be NULL or list(coefficients = , cluster = ): the coefficients of the whole fit ",
             "and the clusters as a formula or column names", call. = FALSE)
    b <- meat$coefficients
    if (!is.numeric(b) || !identical(names(b), names(fit$coefficients)))
        stop(sprintf("'meat$coefficients' must be the whole fit's coefficients, named %s",
                     paste(names(fit$coefficients), collapse = ", ")), call. = FALSE)
    if (any(!is.finite(b[!is.na(b)])))
        stop("'meat$coefficients' must be finite (NA where aliased)", call. = FALSE)
    cluster <- meat$cluster
    if (!is.null(cluster) && !inherits(cluster, "formula") && !is.character(cluster))
        stop("'meat$cluster' must be NULL, a formula of columns (~ g) or their names: a part reads ",
             "its clusters from its own rows", call. = FALSE)
    fit$coefficients <- b
    cl <- clusterVariables(fit, cluster)
    D <- length(cl$variables)
    ways <- if (D == 0L) list() else
        unlist(lapply(seq_len(D), function(i) utils::combn(D, i, simplify = FALSE)), recursive = FALSE)
    pass <- robustPassAll(fit, 0L, list(variables = cl$variables, ways = ways), threads)
    columns <- vapply(cl$variables, function(v) v$column, "")
    list(coefficients = b, columns = columns,
         ways = lapply(ways, function(w) columns[w]), pass = pass)
}

mergeMeat <- function(a, b) {
    if (is.null(a) && is.null(b)) return(NULL)
    if (is.null(a) || is.null(b))
        stop("parts with and without a robust meat do not merge: compute every part with the same 'meat'",
             call. = FALSE)
    if (!identical(a$coefficients, b$coefficients) || !identical(a$ways, b$ways))
        stop("parts whose meats are of different coefficients or clusters do not merge: compute every ",
             "part with the same 'meat'", call. = FALSE)
    a$pass <- mergeRobust(a$pass, b$pass)
    a
}

# What a fit of merged parts carries, for the robust pass of `power` over
# `clusters` (the ways of clusterVariables' columns), in robustPassAll's form.
carriedPass <- function(object, power, clusters) {
    carried <- object$robust.meat
    if (power > 0)
        stop("HC2 and HC3 need each row's hat value, which parts do not carry: use type \"HC0\" or ",
             "\"HC1\", or fit with bigLm on the rows", call. = FALSE)
    b <- object$coefficients
    same <- identical(is.na(b), is.na(carried$coefficients)) &&
        isTRUE(all.equal(unname(b[!is.na(b)]), unname(carried$coefficients[!is.na(b)]), tolerance = 1e-12))
    if (!same)
        stop("the parts carry the meat at other coefficients than this fit's: compute them with ",
             "meat = list(coefficients = coef(fit), ...) of the fit of all parts", call. = FALSE)
    pass <- carried$pass
    if (!length(clusters$ways)) {
        pass$clusters <- list()
        return(pass)
    }
    columns <- vapply(clusters$variables, function(v) if (is.null(v$column)) NA_character_ else v$column, "")
    key <- function(w) paste(sort(w), collapse = "\r")
    have <- vapply(carried$ways, key, "")
    want <- vapply(clusters$ways, function(w) key(columns[w]), "")
    if (anyNA(columns) || !all(want %in% have))
        stop(sprintf("the parts carry the score sums of clusters %s only: compute them with those in 'meat'",
                     if (length(carried$columns)) paste(carried$columns, collapse = ", ") else "(none)"),
             call. = FALSE)
    pass$clusters <- pass$clusters[match(want, have)]
    pass
}

# A fit of parallel = TRUE: one more round of its workers over the same
# ranges, each returning its part with the meat at the fit's coefficients.
meatRound <- function(object, power, clusters) {
    if (power > 0)
        stop("HC2 and HC3 need each row's hat value, which the workers of parallel = TRUE do not ",
             "return: use type \"HC0\" or \"HC1\", or fit without parallel", call. = FALSE)
    r <- object$meat.round
    # A task over an in-RAM big.matrix holds the matrix itself, whose memory
    # saveRDS() does not keep: a fit read back has nothing for its workers.
    for (task in r$tasks)
        if (!is.null(task$matrix) && !isTRUE(.Call("register_big_matrix", task$matrix, PACKAGE = "Kestrova")))
            stop("this fit of parallel = TRUE read an in-RAM big.matrix, which did not survive saveRDS() ",
                 "or serialize(): its robust covariance reads the rows again; fit again in this session, ",
                 "or fit a file-backed big.matrix, whose workers attach it from its descriptor",
                 call. = FALSE)
    columns <- vapply(clusters$variables, function(v) v$column, "")
    control <- r$control
    control$meat <- list(coefficients = object$coefficients, cluster = if (length(columns)) columns)
    shared <- serialize(list(formula = r$formula, control = control), NULL)
    parts <- engineRound(r$tasks, "partTask", shared, r$engine, r$hosts)
    Reduce(mergeMeat, lapply(parts, function(p) p$meat))
}
