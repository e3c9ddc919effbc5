# NIST's certified values for the well-conditioned StRD datasets. R CMD check
# runs the tests from a copy of the package, so the data are found through
# KESTROVA_NIST_DIR, or else beside the source tree; without them, skip.
nist_dir <- function() nist_data_dir()

nist_problem <- function(dir, name) {
    cert <- read.csv(file.path(dir, "certified.csv"))
    cert <- cert[cert$dataset == name, ]
    summary <- read.csv(file.path(dir, "certified_summary.csv"))
    data <- read.csv(file.path(dir, paste0(name, ".csv")))
    list(X = unname(model.matrix(as.formula(cert$model[1]), data)), y = data$y,
         coef = cert$certified_estimate, sd = cert$certified_sd,
         s = summary$resid_sd[summary$dataset == name])
}

# The relative error of the worst entry: all.equal's mean would let the small
# coefficients of a polynomial hide behind the large ones.
worst_error <- function(estimate, certified) max(abs(estimate - certified) / abs(certified))

test_that("the solvers reach NIST's certified values where the data allow it", {
    dir <- nist_dir()
    native <- compile_native("solver_family_caller.cpp")
    # These reach 12 or more digits on the coefficients and 14 on the
    # standard errors; 10 and 11 leave room for other platforms' rounding.
    # Pontius's condition number of 1e13 leaves the normal equations about
    # 11 digits and SymmEigen none: its threshold drops a direction.
    cases <- list(Norris = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  NoInt1 = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  NoInt2 = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  Pontius = c("qr", "colpivqr", "svd"))
    for (name in names(cases)) {
        d <- nist_problem(dir, name)
        for (method in cases[[name]]) {
            fit <- native$fitNative(d$X, d$y, method)
            info <- paste(name, method)
            expect_lt(worst_error(fit$coef, d$coef), 1e-10, label = info)
            expect_lt(worst_error(d$s * fit$se, d$sd), 1e-11, label = info)
        }
    }
})

# The fewest correct digits (the LRE of the worst coefficient, as
# tools/nist_accuracy.R prints it) that each solver must keep on each dataset,
# about a digit below what it reaches here. "r" marks a design that the
# solver must report as rank deficient, where its digits mean nothing; "-" a
# solver that reports no rank and cannot be held to anything there. The
# normal equations square the condition number, so Longley and the Wamplers
# keep about 7 digits there and 10 or more through a QR.
nist_minimum_digits <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
dataset  llt ldlt qr colpivqr svd symmeigen bm_llt bm_ldlt bm_qr
Norris    12  12  11   12     12    11        12     12     11
Pontius   10  10  11   11     11    r         10     10     11
NoInt1    13  13  13   13     13    13        13     13     13
NoInt2    14  14  14   14     14    14        14     14     14
Filip     -   r   6    r      r     r         r      r      r
Longley   6   6   11   10     10    r         6      6      12
Wampler1  5   5   8    8      8     1         5      5      8
Wampler2  8   9   12   11     8     1         8      8      12
Wampler3  5   5   9    8      8     1         5      5      8
Wampler4  5   5   7    7      7     1         5      5      8
Wampler5  5   5   5    5      5     1         5      5      6
")

nist_digits <- function(estimate, certified) {
    err <- abs(estimate - certified) / ifelse(certified == 0, 1, abs(certified))
    out <- ifelse(err == 0, 15, pmin(15, pmax(0, -log10(err))))
    out[!is.finite(estimate)] <- 0
    min(out)
}

test_that("every solver, native and bigLm's, keeps its digits on every NIST dataset", {
    dir <- nist_dir()
    native <- compile_native("solver_family_caller.cpp")
    fit_by <- function(solver, d) {
        if (startsWith(solver, "bm_")) {
            fit <- suppressWarnings(bigLm(as_big(d$X), d$y, method = sub("^bm_", "", solver)))
            list(coef = coef(fit), rank = fit$rank)
        } else native$fitNative(d$X, d$y, solver)
    }
    for (i in seq_len(nrow(nist_minimum_digits))) {
        name <- nist_minimum_digits$dataset[i]
        d <- nist_problem(dir, name)
        for (solver in names(nist_minimum_digits)[-1]) {
            want <- nist_minimum_digits[[solver]][i]
            if (want == "-") next
            fit <- fit_by(solver, d)
            info <- paste(name, solver)
            if (want == "r") {
                expect_lt(fit$rank, ncol(d$X), label = info)
            } else {
                expect_true(is.na(fit$rank) || fit$rank == ncol(d$X), label = info)
                expect_gte(nist_digits(fit$coef, d$coef), as.numeric(want), label = info)
            }
        }
    }
})

test_that("bigLm's tol = 1e-10 fits NIST Filip with a QR, as lm(tol = 1e-10) does", {
    dir <- nist_dir()
    d <- nist_problem(dir, "Filip")
    fit <- bigLm(as_big(d$X), d$y, method = "qr", tol = 1e-10)
    ref <- lm.fit(d$X, d$y, tol = 1e-10)
    expect_equal(fit$rank, 11L)
    expect_gte(nist_digits(coef(fit), d$coef), 6)
    expect_equal(unname(coef(fit)), unname(ref$coefficients), tolerance = 1e-6)
})

test_that("the LDLT drops the column of a truly collinear design, and no other, whatever the columns' scale", {
    native <- compile_native("solver_family_caller.cpp")
    set.seed(3)
    x1 <- rnorm(40); x2 <- rnorm(40)
    y <- 1 + x1 - x2 + rnorm(40)
    cases <- list(
        collinear = list(X = cbind(1, x1, x2, x1 + 2 * x2), rank = 3L),
        collinear_scaled = list(X = cbind(1, x1 * 1e8, x2 * 1e-6, (x1 + 2 * x2) * 1e3), rank = 3L),
        zero_column = list(X = cbind(1, x1, 0, x2), rank = 3L),
        full_scaled = list(X = cbind(1e9, x1 * 1e-7, x2 * 1e6), rank = 3L))
    for (name in names(cases)) {
        X <- cases[[name]]$X
        fit <- native$fitNative(X, y, "ldlt")
        expect_identical(fit$rank, cases[[name]]$rank, label = name)
        # Whatever it drops, the fitted values are lm's projection.
        expect_equal(fit$fitted, unname(fitted(lm(y ~ X - 1))), tolerance = 1e-8, label = name)
    }
    # A zero column keeps coefficient and standard error exactly 0.
    fit <- native$fitNative(cases$zero_column$X, y, "ldlt")
    expect_identical(c(fit$coef[3], fit$se[3]), c(0, 0))
    # Scaling a column by a power of two scales its coefficient and nothing else.
    X <- cases$full_scaled$X
    a <- native$fitNative(X, y, "ldlt")
    b <- native$fitNative(X %*% diag(c(2^-30, 2^20, 2^3)), y, "ldlt")
    expect_identical(b$coef * c(2^-30, 2^20, 2^3), a$coef)
    expect_identical(b$fitted, a$fitted)
})

test_that("the LDLT fit of bigLm_Impl gives Pontius and Longley their certified df and s", {
    dir <- nist_dir()
    for (case in list(list("Pontius", 37L), list("Longley", 9L))) {
        d <- nist_problem(dir, case[[1]])
        bm <- as_big(d$X)
        Kestrova:::checkBigMatrix(bm)
        fit <- .Call("bigLm_Impl", bm@address, d$y, 1L, 1L, PACKAGE = "Kestrova")
        expect_identical(fit$rank, ncol(d$X), label = case[[1]])
        expect_identical(fit$df.residual, case[[2]], label = case[[1]])
        expect_equal(fit$s, d$s, tolerance = 1e-6, label = case[[1]])
    }
})
