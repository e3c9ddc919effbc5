# bigGlm over future's workers: the passes of each iteration summed over
# ranges of rows give the fit of this process and glm's, and the plan that
# runs them changes no bit of the fit.

skip_if_not_installed("future")

glm_parallel_data <- function(n = 3000, seed = 11) {
    set.seed(seed)
    D <- data.frame(a = rnorm(n), b = rnorm(n), e = runif(n, 0.5, 2), w = runif(n, 0.5, 2))
    D$y <- rbinom(n, 1, plogis(0.3 + D$a - 0.5 * D$b))
    D$k <- rpois(n, D$e * exp(0.2 + 0.3 * D$a - 0.2 * D$b))
    D$le <- log(D$e)
    D$bn <- D$b
    D$bn[round(c(0.01, 0.4, 0.99) * n)] <- NA  # one missing value in each range of three
    D
}

# The models, each with the arguments it is fitted with by bigGlm and glm.
glm_parallel_cases <- function(D) list(
    logistic = list(f = y ~ a + b, family = binomial()),
    logistic_missing = list(f = y ~ a + bn, family = binomial(), subset = D$e > 0.7),
    poisson_offset = list(f = k ~ a + b + offset(le), family = poisson(), weights = D$w),
    poisson_vector_offset = list(f = k ~ a + b, family = poisson(), offset = D$le))

fit_case <- function(case, data, ...) {
    args <- c(list(case$f, data = data, family = case$family), case[setdiff(names(case), c("f", "family"))],
              list(...))
    do.call(bigGlm, args)
}

glm_case <- function(case, D) {
    args <- c(list(case$f, data = D, family = case$family), case[setdiff(names(case), c("f", "family"))])
    do.call(stats::glm, args)
}

# What a fit reports of itself, for comparisons to the bit and to an oracle.
glm_summary <- function(fit) {
    list(coefficients = coef(fit), se = summary(fit)$coefficients[, 2], deviance = deviance(fit),
         null.deviance = fit$null.deviance, aic = AIC(fit), iter = fit$iter, df.residual = df.residual(fit))
}

test_that("a fit over ranges of rows equals the fit in this process and glm, with the same bits under every plan", {
    D <- glm_parallel_data()
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    cases <- glm_parallel_cases(D)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    future::plan(future::sequential)
    set.seed(3)
    sequential <- lapply(cases, function(case) glm_summary(fit_case(case, bm, parallel = TRUE, chunks = 3,
                                                                    threads = 1)))
    # The caller's random numbers are left where they were.
    drawn <- runif(1)
    set.seed(3)
    expect_identical(drawn, runif(1))
    for (nm in names(cases)) {
        here <- glm_summary(fit_case(cases[[nm]], bm, threads = 1))
        ref <- glm_case(cases[[nm]], D)
        expect_equal(sequential[[nm]], here, tolerance = 1e-10, info = nm)
        oracle <- list(coefficients = coef(ref), se = summary(ref)$coefficients[, 2], deviance = deviance(ref),
                       null.deviance = ref$null.deviance, aic = AIC(ref), iter = ref$iter,
                       df.residual = df.residual(ref))
        expect_equal(sequential[[nm]], oracle, tolerance = 1e-8, info = nm)
    }
    # An uneven split: ranges of 428 and 429 rows.
    uneven <- fit_case(cases$poisson_offset, bm, parallel = TRUE, chunks = 7, threads = 1)
    expect_identical(uneven$chunks, 7L)
    expect_equal(glm_summary(uneven), glm_summary(fit_case(cases$poisson_offset, bm, threads = 1)),
                 tolerance = 1e-10)
    # A shared big.matrix in RAM serves a sequential plan.
    ram <- as_big(as.matrix(D))
    expect_identical(glm_summary(fit_case(cases$logistic, ram, parallel = TRUE, chunks = 3, threads = 1)),
                     sequential$logistic)
    desc <- file.path(bigmemory::describe(bm)@description$dirname, "x.desc")
    for (plan in c("multisession", "cluster")) {
        future::plan(plan, workers = 2)
        for (nm in names(cases)) {
            got <- fit_case(cases[[nm]], bm, parallel = TRUE, chunks = 3, threads = 1)
            expect_identical(glm_summary(got), sequential[[nm]], info = paste(plan, nm))
        }
        expect_identical(glm_summary(uneven), glm_summary(
            fit_case(cases$poisson_offset, bm, parallel = TRUE, chunks = 7, threads = 2)), info = plan)
        if (plan == "multisession") {
            # The descriptor, the path of its file and the matrix form name the same data.
            for (d in list(bigmemory::describe(bm), desc))
                expect_identical(glm_summary(fit_case(cases$logistic, d, parallel = TRUE, chunks = 3,
                                                      threads = 1)), sequential$logistic)
            matrixForm <- bigGlm(x = bm, y = "y", columns = c("a", "b"), family = binomial(),
                                 parallel = TRUE, chunks = 3, threads = 1)
            expect_identical(unname(coef(matrixForm)), unname(sequential$logistic$coefficients))
            expect_error(fit_case(cases$logistic, ram, parallel = TRUE), "file-backed big.matrix")
        }
    }
    # The fit keeps the attached matrix: the methods read it in this process.
    got <- fit_case(cases$logistic, desc, parallel = TRUE, chunks = 3, threads = 1)
    expect_equal(unname(fitted(got)), unname(fitted(glm_case(cases$logistic, D))), tolerance = 1e-8)
})

test_that("a worker that has not seen a range answers NULL, and then takes the range in full", {
    D <- glm_parallel_data()
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    task <- Kestrova:::glmPassTask
    message <- serialize(list(beta = NULL, previous = FALSE), NULL)
    expect_null(task(list(fit = "other fit", key = "other fit:fit:1"), message))
    des <- Kestrova:::bigGlmDesign(bm, "y", c(2L, 1L), TRUE, NULL, NULL, NULL, NULL)
    payload <- serialize(list(data = bigmemory::describe(bm), first = 101, last = 300, columns = c(2L, 1L),
                              intercept = TRUE, responseColumn = des$responseColumn, response = NULL,
                              offset = NULL, mask = NULL, weights = NULL, family = "binomial",
                              link = "logit", threads = 1L), NULL)
    full <- task(list(fit = "other fit", key = "other fit:fit:1", payload = payload), message)
    expect_identical(task(list(fit = "other fit", key = "other fit:fit:1"), message), full)
    # The pass of the view is that of the same rows held on their own.
    rows <- as_big(as.matrix(D[101:300, ]))
    alone <- Kestrova:::nativePasser(Kestrova:::bigGlmDesign(rows, "y", c(2L, 1L), TRUE, NULL, NULL, NULL, NULL),
                                     binomial(), 1L)(NULL, FALSE)
    expect_equal(full, alone, tolerance = 1e-13)
    expect_identical(full$rows, 200)
    # Tasks with the rows' slices of an offset travel in full once; a range
    # whose worker has lost them is sent again, to the same statistics.
    des$offset <- D$le
    passer <- Kestrova:::parallelPasser(des, binomial(), 1L, 3, "lost rows", "fit")
    first <- passer(NULL, FALSE)
    cache <- Kestrova:::glmWorkerCache
    expect_identical(cache$fit, "lost rows")
    cache$ranges[[1]] <- NULL
    expect_identical(passer(NULL, FALSE), first)
    expect_length(cache$ranges, 3)
})

test_that("parallel = TRUE refuses what it does not fit, naming what it fits", {
    D <- glm_parallel_data(300)
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    refused <- list(
        terms = list(list(y ~ a + I(b^2), data = bm, family = binomial()), "not all plain columns"),
        offset_term = list(list(k ~ a + offset(log(e)), data = bm, family = poisson()), "not all plain columns"),
        qr = list(list(y ~ a, data = bm, family = binomial(), method = "qr"), "method = \"qr\""),
        family = list(list(k ~ a, data = bm, family = inverse.gaussian()), "inverse.gaussian"),
        list_data = list(list(y ~ a, data = list(bm, bm), family = binomial()), "not a list"),
        not_data = list(list(y ~ a, data = as.matrix(D), family = binomial()), "file-backed big.matrix"),
        no_file = list(list(y ~ a, data = "no/such.desc", family = binomial()), "no descriptor file"),
        chunks = list(list(y ~ a, data = bm, family = binomial(), chunks = 0), "'chunks'"),
        flag = list(list(y ~ a, data = bm, family = binomial(), parallel = NA), "'parallel' must be TRUE or FALSE"))
    for (nm in names(refused)) {
        args <- refused[[nm]][[1]]
        if (is.null(args$parallel)) args$parallel <- TRUE
        expect_error(do.call(bigGlm, args), refused[[nm]][[2]], fixed = TRUE, info = nm)
    }
    expect_error(bigGlm(y ~ a, data = bm, family = binomial(), chunks = 2), "parallel = TRUE")
    unshared <- as_big(as.matrix(D), shared = FALSE)
    expect_error(bigGlm(y ~ a, data = unshared, family = binomial(), parallel = TRUE, chunks = 2),
                 "shared or file-backed")
})
