# Checks of the fields of a fit or a part before a method uses them. A fit
# is a plain list that can be saved, edited and read back, and its methods
# size their allocations by its fields (the rank, the Gram's order): an
# edited field must be an R error naming it, not a crash or an allocation
# of gigabytes.

# Stops unless the fields of the bigLm fit `object` that its methods read
# agree with one another; returns it.
checkFitFields <- function(object) {
    bad <- function(field, want, value)
        stop(sprintf("this bigLm fit has been altered: its %s must be %s, not %s", field, want, describe(value)),
             call. = FALSE)
    b <- object$coefficients
    if (!is.numeric(b) || is.null(names(b))) bad("coefficients", "a named numeric vector", b)
    p <- length(b)
    whole <- function(v, hi = Inf) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= 0 && v <= hi &&
        v == trunc(v)
    if (!whole(object$rank, p)) bad("rank", sprintf("a whole number from 0 to %d", p), object$rank)
    rank <- object$rank
    if (!whole(object$df.residual)) bad("df.residual", "a non-negative whole number", object$df.residual)
    for (f in c("sigma", "rss"))
        if (!is.numeric(object[[f]]) || length(object[[f]]) != 1L) bad(f, "one number", object[[f]])
    if (!is.null(object$se) && (!is.numeric(object$se) || length(object$se) != p))
        bad("se", sprintf("%d numbers", p), object$se)
    sol <- object$solution
    if (!is.list(sol) || !identical(as.double(sol$rank), as.double(rank)))
        bad("solution", sprintf("the solution of rank %d", rank), sol$rank)
    if (!is.numeric(sol$pivot) || length(sol$pivot) != p || !setequal(sol$pivot, seq_len(p)))
        bad("solution$pivot", sprintf("an order of 1 to %d", p), sol$pivot)
    f <- sol$factor
    if (is.null(sol$blocks) && (!is.matrix(f) || !is.numeric(f) || nrow(f) != rank || ncol(f) != rank))
        bad("solution$factor", sprintf("a %d x %d matrix", rank, rank), f)
    if (!is.null(sol$blocks) && (!is.list(sol$blocks) || !is.matrix(sol$blocks$Sinv) ||
                                 length(sol$blocks$counts) + nrow(sol$blocks$Sinv) != rank))
        bad("solution$blocks", sprintf("the blocks of a solution of rank %d", rank), sol$blocks)
    checkStatisticsFields(object$statistics, "bigLm fit")
    for (v in c("residuals", "fitted.values", "weights", "offset"))
        if (!is.null(object[[v]]) && !is.numeric(object[[v]])) bad(v, "NULL or numbers", object[[v]])
    if (!is.null(object$residual.file) && !inherits(object$residual.file, "big.matrix.descriptor"))
        bad("residual.file", "the descriptor of a big.matrix", object$residual.file)
    invisible(object)
}

# The same of the statistics of a fit or a part (`what` names which).
checkStatisticsFields <- function(s, what) {
    bad <- function(field, want, value)
        stop(sprintf("this %s has been altered: its statistics$%s must be %s, not %s", what, field, want,
                     describe(value)), call. = FALSE)
    if (!is.list(s) || !identical(s$kind, "gram") && !identical(s$kind, "qr"))
        bad("kind", "\"gram\" or \"qr\"", if (is.list(s)) s$kind else s)
    if (!is.character(s$names)) bad("names", "the names of its columns", s$names)
    q <- length(s$names) + 1L
    for (f in c("count", "weight.sum"))
        if (!is.numeric(s[[f]]) || length(s[[f]]) != 1L || is.na(s[[f]]) || s[[f]] < 0)
            bad(f, "one non-negative number", s[[f]])
    if (!is.numeric(s$sums) || length(s$sums) != q) bad("sums", sprintf("%d numbers", q), s$sums)
    m <- if (s$kind == "gram") s$gram else s$R
    field <- if (s$kind == "gram") "gram" else "R"
    if (!is.matrix(m) || !is.numeric(m) || ncol(m) != q || (s$kind == "gram" && nrow(m) != q))
        bad(field, sprintf("a matrix of %d columns", q), m)
    invisible(s)
}
