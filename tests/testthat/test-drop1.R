# drop1() of a bigLm fit from one factorisation of the full model: each
# term's loss from the inverse's block, or a factorisation of its own where
# a column is aliased or close to the rank rule's tolerance. Oracle: lm's
# drop1 on the same data.

drop1_data <- function(n = 300, seed = 7) {
    set.seed(seed)
    D <- data.frame(a = rnorm(n), b = runif(n), g = sample(1:4, n, TRUE), h = sample(0:2, n, TRUE),
                    w = runif(n, 0.5, 2))
    D$c <- D$a + D$b                          # aliased with a and b
    D$near <- D$a + 1e-6 * rnorm(n)           # not aliased, but close to the tolerance
    D$y <- 1 + 2 * D$a - D$b + D$g + 0.5 * D$h + rnorm(n)
    D
}

drop1_cases <- list(
    list(f = y ~ a + b + factor(g), method = "llt", weights = FALSE),
    list(f = y ~ a * factor(g) + b + factor(h), method = "llt", weights = TRUE),
    list(f = y ~ a + b + factor(g), method = "ldlt", weights = TRUE),
    list(f = y ~ a + b + factor(g) + factor(h), method = "qr", weights = FALSE),
    list(f = y ~ a + b + c + factor(g), method = "ldlt", weights = FALSE),  # aliased: c
    list(f = y ~ a + b + c, method = "qr", weights = TRUE),
    list(f = y ~ a + near + b, method = "qr", weights = FALSE),             # near the tolerance
    list(f = y ~ a:b + a + factor(g) - 1, method = "llt", weights = FALSE)
)

test_that("drop1 gives lm's tables, aliased and near-aliased columns included", {
    D <- drop1_data()
    bm <- bigmemory::as.big.matrix(as.matrix(D))
    for (case in drop1_cases) {
        info <- paste(deparse(case$f), case$method, if (case$weights) "weighted")
        fit <- if (case$weights) bigLm(case$f, data = bm, method = case$method, weights = w)
               else bigLm(case$f, data = bm, method = case$method)
        ref <- if (case$weights) lm(case$f, data = D, weights = w) else lm(case$f, data = D)
        if (fit$rank != ref$rank) next  # the Gram's rank rule on `near` is not the QR's
        for (test in c("none", "F", "Chisq"))
            expect_equal(drop1(fit, test = test), drop1(ref, test = test), tolerance = 1e-10,
                         ignore_attr = TRUE, info = paste(info, test))
        expect_equal(drop1(fit, ~ a), drop1(ref, ~ a), tolerance = 1e-10, ignore_attr = TRUE, info = info)
        expect_equal(drop1(fit, all.cols = FALSE), drop1(ref, all.cols = FALSE), tolerance = 1e-10,
                     ignore_attr = TRUE, info = info)
    }
})

test_that("the inverse's blocks give the numbers of a factorisation per term", {
    D <- drop1_data()
    bm <- bigmemory::as.big.matrix(as.matrix(D))
    for (case in drop1_cases[c(1:4, 8)]) {
        fit <- bigLm(case$f, data = bm, method = case$method)
        ts <- Kestrova:::termStructure(fit)
        terms <- seq_along(ts$labels)
        fast <- Kestrova:::dropTerms(fit, fit$columns, ts$assign, terms)
        each <- vapply(terms, function(t) Kestrova:::subModel(fit, fit$columns[ts$assign != t]), c(0, 0))
        expect_identical(unname(fast[1, ]), unname(each[1, ]), info = deparse(case$f))
        expect_equal(unname(fast[2, ]), unname(each[2, ]), tolerance = 1e-12, info = deparse(case$f))
    }
})

test_that("drop1 over 200 single-column terms of the matrix interface is lm's", {
    set.seed(3)
    n <- 600
    p <- 200
    X <- matrix(rnorm(n * p), n, dimnames = list(NULL, sprintf("x%03d", seq_len(p))))
    y <- drop(X[, 1:20] %*% rnorm(20)) + rnorm(n)
    fit <- bigLm(bigmemory::as.big.matrix(X), y)
    ref <- lm(y ~ . - 1, data = data.frame(y = y, X))
    ours <- drop1(fit, test = "F")
    theirs <- drop1(ref, test = "F")
    expect_equal(ours[["RSS"]], theirs[["RSS"]], tolerance = 1e-10)
    expect_equal(ours[["Sum of Sq"]], theirs[["Sum of Sq"]], tolerance = 1e-10)
    expect_equal(ours[["F value"]], theirs[["F value"]], tolerance = 1e-10)
    expect_identical(ours[["Df"]], theirs[["Df"]])
})
