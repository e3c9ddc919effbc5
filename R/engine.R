# The R side of the tile engine: one pass over a big.matrix accumulates the
# Gram statistics of a design (or the triangular factor of its QR), another
# multiplies its rows by a vector. Everything above (fits, summaries, model
# selection) works from what these return and never reads the matrix again.

# The Gram statistics of a design over the rows of x: a list with "gram"
# (the (q x q) matrix [Z y]'W[Z y], Z the columns `columns` of x after a
# column of ones when `intercept`), "sums" (weighted column sums), "count"
# (rows used), "weight.sum" and "dropped" (rows left out for NA when
# dropIncomplete). `response` is a column number of x or a double vector.
accumulateGram <- function(x, columns, intercept = FALSE, response = NULL, offset = NULL,
                           mask = NULL, weights = NULL, dropIncomplete = FALSE, rows = NULL,
                           threads = NULL) {
    passOverDesign("gram_big", x, columns, intercept, response, offset, mask, weights,
                   dropIncomplete, rows, threads)
}

# The .Call of a pass that accumulates statistics of a design (gram_big,
# qr_big), with its arguments in the types the entry point takes. The
# response is told apart by its type, never by its length: a single integer
# is a column number of x (the formula interface's), a double vector holds
# one value per row (the matrix interface's), even when x has one row.
passOverDesign <- function(entry, x, columns, intercept, response, offset, mask, weights,
                           dropIncomplete, rows, threads) {
    checkBigMatrix(x, "x")
    responseColumn <- 0L
    if (is.integer(response) && length(response) == 1L) {
        responseColumn <- as.integer(response)
        response <- NULL
    } else if (!is.null(response)) {
        response <- as.double(response)
    }
    if (!is.null(offset)) offset <- as.double(offset)
    if (!is.null(weights)) weights <- as.double(weights)
    if (!is.null(mask)) mask <- as.logical(mask)
    if (!is.null(rows)) rows <- as.double(rows)
    .Call(entry, x@address, as.integer(columns), isTRUE(intercept), responseColumn, response,
          offset, mask, weights, isTRUE(dropIncomplete), rows, kestrovaThreads(threads),
          PACKAGE = "Kestrova")
}

# (ones, x[, columns]) %*% b for every row of x, or for rows first..last
# when `rows` is c(first, last), as one double vector.
rowProducts <- function(x, columns, intercept, b, threads = NULL, rows = NULL) {
    checkBigMatrix(x, "x")
    if (!is.null(rows)) rows <- c(rows[1L] - 1, rows[2L])
    .Call("rowprod_big", x@address, as.integer(columns), isTRUE(intercept), as.double(b),
          if (!is.null(rows)) as.double(rows), kestrovaThreads(threads), PACKAGE = "Kestrova")
}

# v' x[, columns], one value per column.
columnProducts <- function(x, columns, v, threads = NULL) {
    checkBigMatrix(x, "x")
    .Call("colprod_big", x@address, as.integer(columns), as.double(v), kestrovaThreads(threads),
          PACKAGE = "Kestrova")
}

# The QR statistics of a design over the rows of x: a list with "R" (q x q
# upper triangular with a non-negative diagonal, R'R = [Z y]'W[Z y]), "sums",
# "count", "weight.sum" and "dropped", as accumulateGram() gives them.
# Arguments as accumulateGram()'s.
accumulateQR <- function(x, columns, intercept = FALSE, response = NULL, offset = NULL,
                         mask = NULL, weights = NULL, dropIncomplete = FALSE, rows = NULL,
                         threads = NULL) {
    passOverDesign("qr_big", x, columns, intercept, response, offset, mask, weights,
                   dropIncomplete, rows, threads)
}

# The QR statistics of the rows of both `a` and `b`, as accumulateQR() gives
# them: the two factors stacked and reduced, the rest added.
mergeQR <- function(a, b) {
    if (!identical(dim(a$R), dim(b$R)))
        stop("'a' and 'b' must be QR statistics of the same columns", call. = FALSE)
    list(R = .Call("qr_merge", a$R, b$R, PACKAGE = "Kestrova"), sums = a$sums + b$sums,
         count = a$count + b$count, weight.sum = a$weight.sum + b$weight.sum,
         dropped = a$dropped + b$dropped)
}
