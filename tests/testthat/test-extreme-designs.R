# Designs at the edges of what a fit can be given: one to three rows, columns
# with no usable value, weights of zero, columns whose squares overflow or
# underflow a double, a backing file cut short, and a p x p accumulator that
# does not fit in memory. Each is checked against lm (or glm) on the same
# data, or for a clear error; whatever could take R down runs in a child.

library(bigmemory)

# A child R process running `code` (a string) with this suite's library
# path; its exit status and everything it printed.
run_child <- function(code, prefix = "") {
    script <- tempfile(fileext = ".R")
    writeLines(code, script)
    out <- tempfile()
    status <- system2("/bin/sh", c("-c", shQuote(paste(prefix, shQuote(file.path(R.home("bin"), "Rscript")),
                                                       "--vanilla", shQuote(script), ">", shQuote(out),
                                                       "2>&1"))),
                      env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    list(status = status, output = paste(readLines(out, warn = FALSE), collapse = "\n"))
}

# ---- one to three rows --------------------------------------------------------
# The columns are small whole numbers, exact in every element type; the
# response of a formula is not the first column, so that a response read
# from the wrong column cannot agree with lm.
one_row_data <- cbind(y = c(3, 5, 4), a = c(2, 1, 6), b = c(7, 9, 8))
one_row_formulas <- list(b ~ 1, b ~ a, b ~ a - 1, a ~ b + y, y ~ 0 + b)

test_that("fits of 1, 2 and 3 rows are lm's, in both interfaces, for every element type", {
    old <- options(bigmemory.typecast.warning = FALSE)
    on.exit(options(old))
    for (n in 1:3) for (type in c("double", "integer", "short", "char", "float")) {
        M <- one_row_data[seq_len(n), , drop = FALSE]
        D <- as.data.frame(M)
        bm <- as.big.matrix(M, type = type)
        for (f in one_row_formulas) {
            label <- sprintf("%s on %d rows of type %s", deparse(f), n, type)
            ref <- unname(coef(lm(f, data = D)))
            for (method in c("llt", "qr")) {
                fit <- suppressWarnings(bigLm(f, data = bm, method = method))
                expect_equal(unname(coef(fit)), ref, info = paste(label, method))
                expect_equal(unname(fitted(fit)), unname(fitted(lm(f, data = D))),
                             info = paste(label, method))
            }
            expect_equal(unname(coef(suppressWarnings(bigGlm(f, data = bm)))), ref,
                         info = paste(label, "bigGlm"))
        }
        # The matrix interface: x holds the model matrix, y is an R vector.
        for (intercept in c(TRUE, FALSE)) {
            X <- if (intercept) cbind(one = 1, a = M[, "a"]) else M[, "a", drop = FALSE]
            x <- as.big.matrix(X, type = type)
            ref <- unname(coef(lm(M[, "b"] ~ 0 + X)))
            label <- sprintf("bigLm(x, y) on %d rows of type %s, intercept %s", n, type, intercept)
            for (method in c("llt", "qr"))
                expect_equal(unname(coef(suppressWarnings(bigLm(x, M[, "b"], method = method)))), ref,
                             info = paste(label, method))
            expect_equal(unname(coef(suppressWarnings(bigGlm(x, M[, "b"], intercept = FALSE)))), ref,
                         info = paste(label, "bigGlm"))
        }
    }
})
