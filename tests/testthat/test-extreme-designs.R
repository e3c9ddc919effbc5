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

# ---- no row left for the fit -----------------------------------------------------
extreme_data <- function(n = 20) {
    set.seed(23)
    cbind(y = rnorm(n), a = rnorm(n), none = NA_real_, zero = 0, w0 = 0,
          big = rnorm(n) * 1e300, tiny = rnorm(n) * 1e-300, one = 1)
}

test_that("designs with no usable row get lm's error, and zero weights say that they are the cause", {
    M <- extreme_data()
    D <- as.data.frame(M)
    bm <- as.big.matrix(M)
    x <- as.big.matrix(M[, c("one", "a", "none")])
    x2 <- as.big.matrix(M[, c("one", "a")])
    cases <- list(
        list(quote(lm(y ~ a + none, data = D)), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(y ~ a + none, data = bm)), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(y ~ a + none, data = bm, method = "qr")), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(none ~ a, data = bm)), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(y ~ a, data = bm, subset = a > 100)), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(x, M[, "y"])), "^0 \\(non-NA\\) cases"),
        list(quote(bigGlm(y ~ a + none, data = bm)), "^0 \\(non-NA\\) cases"),
        list(quote(bigGlm(y ~ a + none, data = bm, family = poisson())), "^0 \\(non-NA\\) cases"),
        list(quote(bigLm(y ~ a, data = bm, weights = w0)), "every weight is zero"),
        list(quote(bigLm(y ~ a, data = bm, weights = rep(0, 20), method = "qr")), "every weight is zero"),
        list(quote(bigLm(x2, M[, "y"], weights = rep(0, 20))), "every weight is zero"),
        list(quote(bigGlm(y ~ a, data = bm, weights = rep(0, 20))), "every prior weight is zero"))
    for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
})

test_that("a part with no usable row still merges: only the merged fit is judged", {
    M <- extreme_data()
    M[1:10, "a"] <- NA
    bm <- as.big.matrix(M)
    merged <- bigLm(bigLmPart(y ~ a, data = bm, rows = c(1, 10)) + bigLmPart(y ~ a, data = bm, rows = c(11, 20)))
    expect_equal(coef(merged), coef(lm(y ~ a, data = as.data.frame(M))))
    expect_error(bigLm(bigLmPart(y ~ a, data = bm, rows = c(1, 10))), "^0 \\(non-NA\\) cases")
})

test_that("the aliasing warning names the aliased columns, at rank 0 too", {
    M <- extreme_data()
    bm <- as.big.matrix(M)
    cases <- list(list(quote(bigLm(y ~ 0 + zero, data = bm)), "rank 0 of 1 columns\\): zero is aliased"),
                  list(quote(bigLm(y ~ a + zero + one, data = bm)), "rank 2 of 4 columns\\): zero, one are aliased"),
                  list(quote(bigLm(as.big.matrix(M[, c("zero", "w0")]), M[, "y"])),
                       "rank 0 of 2 columns\\): zero, w0 are aliased"))
    for (case in cases) {
        fit <- expect_warning(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
        expect_true(all(is.na(coef(fit)[grepl("zero|w0|one", names(coef(fit)))])))
    }
})

# ---- a p x p accumulator beyond the memory cap -----------------------------------
test_that("a fit too wide for the memory says what it could not allocate and how big", {
    # ASan reserves terabytes of shadow address space at start, so under a
    # virtual-memory limit the sanitized child dies before R runs.
    skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
            "ulimit -v leaves no room for the sanitizer's own shadow memory")
    skip_on_os("windows")
    code <- '
        suppressMessages({library(Kestrova); library(bigmemory)})
        x <- big.matrix(3, 40000, init = 1)
        x[, 1:3] <- diag(3)
        for (call in list(quote(bigLm(x, c(1, 2, 3), residuals = FALSE, threads = 2)),
                          quote(bigLm(x, c(1, 2, 3), residuals = FALSE, threads = 2, method = "qr")),
                          quote(bigGlm(x, c(1, 2, 3), threads = 2))))
            cat("MESSAGE:", tryCatch({ eval(call); "no error" }, error = conditionMessage), "\n")
        cat("ALIVE\n")'
    # 3 GB of address space: R starts in it, a 40001 x 40001 Gram (12.8 GB) does not fit.
    got <- run_child(code, prefix = "ulimit -v 3000000;")
    expect_identical(got$status, 0L, info = got$output)
    messages <- regmatches(got$output, gregexpr("MESSAGE: [^\n]*", got$output))[[1L]]
    expect_length(messages, 3L)
    expect_match(messages[1:2], "cannot allocate the (Gram matrix|triangular factor) of the model columns and the response: 40001 x 40001 doubles, 12.8 GB")
    expect_match(messages[3], "cannot allocate the Gram matrix .*40002 x 40002 doubles, 12.8 GB")
    expect_match(got$output, "ALIVE")
})

# ---- columns whose squares overflow or underflow -----------------------------------
test_that("columns of 1e300 and 1e-300 are fitted as lm fits them, by every method and interface", {
    M <- extreme_data()
    D <- as.data.frame(M)
    bm <- as.big.matrix(M)

    formulas <- list(y ~ a + big, y ~ a + tiny, big ~ a, tiny ~ a, y ~ big + tiny, y ~ 0 + big)
    for (f in formulas) {
        ref <- lm(f, data = D)
        for (method in c("llt", "ldlt", "qr")) {
            label <- paste(deparse(f), method)
            fit <- expect_silent(bigLm(f, data = bm, method = method))
            expect_equal(coef(fit), coef(ref), tolerance = 1e-12, info = label)
            expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-12, info = label)
            expect_identical(fit$rank, ref$rank, info = label)
            expect_equal(summary(fit)$coefficients[, 1:2], summary(ref)$coefficients[, 1:2],
                         tolerance = 1e-10, info = label)
            expect_equal(sigma(fit), sigma(ref), tolerance = 1e-12, info = label)
        }
    }
    # The matrix interface, with weights, and a fit of more rows merged to it.
    X <- M[, c("one", "a", "big", "tiny")]
    x <- as.big.matrix(X)
    w <- seq(0.5, 10, length.out = 20)
    ref <- lm(M[, "y"] ~ 0 + X, weights = w)
    for (method in c("llt", "qr")) {
        fit <- bigLm(x, M[, "y"], weights = w, method = method)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-12, info = method)
        half <- bigLm(as.big.matrix(X[1:10, ]), M[1:10, "y"], weights = w[1:10], method = method)
        more <- update(half, as.big.matrix(X[11:20, ]), y = M[11:20, "y"], weights = w[11:20])
        expect_equal(unname(coef(more)), unname(coef(ref)), tolerance = 1e-12, info = method)
    }
})

# ---- a backing file truncated ----------------------------------------------------
# In a child: a file-backed matrix is fitted and summed over and over while
# another process cuts its backing file to 64 kB. Whether the cut falls
# between two calls or inside a pass (between groups, or under a read of a
# page past the new end) depends on timing; each must end in an R error
# naming the file, and the process must live on with the big.matrix still
# the mapping of its file.
test_that("a backing file truncated between calls or during a pass is an R error naming the file", {
    skip_on_os("windows")
    skip_if(Sys.which("truncate") == "", "no truncate(1)")
    code <- '
        suppressMessages({library(Kestrova); library(bigmemory)})
        dir <- tempfile("kestrova-cut-"); dir.create(dir)
        n <- 4e6
        x <- filebacked.big.matrix(n, 3, type = "double", backingfile = "cut.bin", backingpath = dir,
                                   descriptorfile = "cut.desc", dimnames = list(NULL, c("y", "a", "b")))
        x[, 1] <- 1; x[, 2] <- 2; x[, 3] <- 3
        flush(x)
        path <- file.path(dir, "cut.bin")
        calls <- list(function() colSums(x), function() bigLm(y ~ a, data = x, residuals = FALSE, threads = 2),
                      function() crossprod(x))
        for (round in 1:2) {
            system(sprintf("(sleep 0.5; truncate -s 65536 %s)", shQuote(path)), wait = FALSE)
            t0 <- Sys.time(); k <- 0
            repeat {
                k <- k + 1
                r <- tryCatch({ suppressWarnings(calls[[1 + k %% 3]]()); "ok" }, error = conditionMessage)
                if (r != "ok") { cat("MESSAGE:", r, "\n"); break }
                if (Sys.time() - t0 > 30) { cat("MESSAGE: never cut\n"); break }
            }
            cat("AGAIN:", tryCatch({ colSums(x); "ok" }, error = conditionMessage), "\n")
            # Grown back to its size, the file is read through the mapping again.
            system(sprintf("truncate -s %.0f %s", n * 3 * 8, shQuote(path)))
            x[n, 3] <- 5
            cat("VALUES:", x[1, 1], x[n, 3], "\n")
            x[, 1] <- 1; x[, 2] <- 2; x[, 3] <- 3
            flush(x)
        }
        cat("ALIVE\n")'
    got <- run_child(code)
    expect_identical(got$status, 0L, info = got$output)
    out <- got$output
    messages <- regmatches(out, gregexpr("MESSAGE: [^\n]*", out))[[1L]]
    expect_length(messages, 2L)
    expect_match(messages, paste0("the backing file .*cut\\.bin of the big\\.matrix (holds 65536 bytes|",
                                  "was truncated while it was being read \\(it is 65536 bytes)"))
    again <- regmatches(out, gregexpr("AGAIN: [^\n]*", out))[[1L]]
    expect_match(again, "cut\\.bin of the big\\.matrix holds 65536 bytes, fewer than")
    expect_match(out, "VALUES: 1 5 \n.*VALUES: 1 5 ")
    expect_match(out, "ALIVE")
})

test_that("bigGlm refuses a column whose squares leave the range of a double, and fits its tame version", {
    set.seed(7)
    n <- 200
    x <- rnorm(n)
    y <- rpois(n, exp(0.3 + 0.2 * x))
    for (s in c(1e300, 1e-300)) for (method in c("llt", "qr")) {
        bm <- bigmemory::as.big.matrix(cbind(y = y, x = x * s))
        expect_error(bigGlm(y ~ x, data = bm, family = poisson(), method = method, threads = 1),
                     "leave the range of a double", info = paste(s, method))
    }
    bm <- bigmemory::as.big.matrix(cbind(y = y, x = x, zero = 0))
    expect_equal(unname(coef(bigGlm(y ~ x, data = bm, family = poisson(), threads = 1))),
                 unname(coef(glm(y ~ x, family = poisson()))), tolerance = 1e-8)
    # A column of zeros is aliased, as glm has it, not a lost range.
    expect_true(is.na(coef(suppressWarnings(bigGlm(y ~ x + zero, data = bm, family = poisson(),
                                                   threads = 1)))[["zero"]]))
})
