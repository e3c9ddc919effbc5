# Parts that carry the robust meat at the whole fit's coefficients: merged,
# they give sandwich's covariances on the lm of all their rows.

parts_data <- function(n = 3000, seed = 11) {
    set.seed(seed)
    d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:40, n, TRUE), h = sample(1:7, n, TRUE),
                    w = rpois(n, 2))  # weights with zeros
    d$y <- 1 + d$x + rnorm(40)[d$g] + rnorm(n) * (1 + abs(d$x))
    d$y[c(17, 2500)] <- NA
    d
}

# The parts over `cuts` (first rows of each part), first without and then
# with the meat at the merged fit's coefficients.
meat_fit <- function(d, bm, cuts, cluster, weighted) {
    n <- nrow(d)
    ranges <- Map(c, cuts, c(cuts[-1] - 1, n))
    part <- function(r, meat = NULL) {
        if (weighted) bigLmPart(y ~ x + z, bm, rows = r, weights = w, meat = meat)
        else bigLmPart(y ~ x + z, bm, rows = r, meat = meat)
    }
    fit <- bigLm(do.call(c, lapply(ranges, part)))
    meat <- list(coefficients = coef(fit), cluster = cluster)
    # A part may be saved and read elsewhere before the merge.
    parts <- lapply(ranges, function(r) {
        f <- tempfile(fileext = ".rds")
        saveRDS(part(r, meat), f)
        readRDS(f)
    })
    bigLm(do.call(c, parts))
}

test_that("merged parts carrying the meat give sandwich's covariances on the whole lm", {
    skip_if_not_installed("sandwich")
    d <- parts_data()
    bm <- as_big(as.matrix(d))
    for (weighted in c(FALSE, TRUE)) {
        ref <- if (weighted) lm(y ~ x + z, d, weights = w) else lm(y ~ x + z, d)
        fit <- meat_fit(d, bm, c(1, 1001, 2222), ~ g + h, weighted)
        cases <- list(
            list(list(type = "HC0"), sandwich::vcovHC(ref, type = "HC0")),
            list(list(type = "HC1"), sandwich::vcovHC(ref, type = "HC1")),
            list(list(cluster = ~ g), sandwich::vcovCL(ref, cluster = ~ g)),
            list(list(cluster = ~ h, type = "HC0", cadjust = FALSE),
                 sandwich::vcovCL(ref, cluster = ~ h, type = "HC0", cadjust = FALSE)),
            list(list(cluster = ~ h + g), sandwich::vcovCL(ref, cluster = ~ h + g)),
            list(list(cluster = ~ g + h, multi0 = TRUE), sandwich::vcovCL(ref, cluster = ~ g + h, multi0 = TRUE)))
        for (case in cases)
            expect_equal(do.call(vcov, c(list(fit), case[[1]], complete = FALSE)), case[[2]], tolerance = 1e-10,
                         label = paste(weighted, deparse(case[[1]])))
    }
})

test_that("parts refuse a meat they do not carry, or of other coefficients, with clear errors", {
    d <- parts_data()
    bm <- as_big(as.matrix(d))
    fit <- meat_fit(d, bm, c(1, 1500), ~ g, FALSE)
    expect_error(vcov(fit, type = "HC3"), "HC2 and HC3 need each row's hat value")
    expect_error(vcov(fit, cluster = ~ h), "carry the score sums of clusters g only")
    expect_error(vcov(fit, cluster = d$g), "takes its clusters as the columns its parts carry")
    b <- coef(fit)
    m <- list(coefficients = b, cluster = ~ g)
    q1 <- bigLmPart(y ~ x + z, bm, rows = c(1, 1500), meat = m)
    q2 <- bigLmPart(y ~ x + z, bm, rows = c(1501, 3000), meat = list(coefficients = b + 1, cluster = ~ g))
    expect_error(c(q1, q2), "meats are of different coefficients or clusters")
    expect_error(c(q1, bigLmPart(y ~ x + z, bm, rows = c(1501, 3000))), "with and without a robust meat")
    # The coefficients of another fit: the merged fit's are not those the meat was taken at.
    q2 <- bigLmPart(y ~ x + z, bm, rows = c(1501, 3000), meat = m)
    wrong <- list(coefficients = b * 2, cluster = ~ g)
    w1 <- bigLmPart(y ~ x + z, bm, rows = c(1, 1500), meat = wrong)
    w2 <- bigLmPart(y ~ x + z, bm, rows = c(1501, 3000), meat = wrong)
    expect_error(vcov(bigLm(w1 + w2), type = "HC1"), "meat at other coefficients")
    bad <- list(
        list(list(coefficients = unname(b)), "'meat\\$coefficients' must be the whole fit's coefficients"),
        list(list(coefficients = b, cluster = d$g), "'meat\\$cluster' must be NULL, a formula"),
        list(list(cluster = ~ g), "'meat' must be NULL or list"),
        list("HC1", "'meat' must be NULL or list"),
        list(list(coefficients = b, cluster = ~ nope), "names no column"))
    for (case in bad)
        expect_error(bigLmPart(y ~ x + z, bm, rows = c(1, 100), meat = case[[1]]), case[[2]])
})

test_that("a fit of parallel = TRUE gets the meat from one more round of its workers", {
    skip_if_not_installed("sandwich")
    skip_if_not_installed("future")
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    future::plan(future::sequential)
    d <- parts_data()
    ref <- lm(y ~ x + z, d, weights = w)
    fit <- bigLm(y ~ x + z, data = as_big(as.matrix(d)), weights = w, parallel = TRUE, chunks = 3, threads = 1)
    expect_equal(vcov(fit, cluster = ~ g + h, complete = FALSE), sandwich::vcovCL(ref, cluster = ~ g + h),
                 tolerance = 1e-10)
    expect_equal(vcov(fit, type = "HC1", complete = FALSE), sandwich::vcovHC(ref, type = "HC1"), tolerance = 1e-10)
    expect_equal(vcov(fit, cluster = ~ g, complete = FALSE), sandwich::vcovCL(ref, cluster = ~ g), tolerance = 1e-10)
    expect_error(vcov(fit, type = "HC3"), "HC2 and HC3 need each row's hat value")
    expect_error(vcov(fit, cluster = d$g), "takes its clusters as the columns")
})

test_that("a fit of parallel = TRUE read back by readRDS() works on a file-backed matrix and says what to do on one in RAM", {
    skip_if_not_installed("future")
    skip_if_not_installed("callr")
    dir <- tempfile("saved-fit")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    # Each fit is saved in one child process and read back in another: the
    # in-RAM matrix's memory does not outlive the first.
    fitted <- callr::r(function(dir) {
        library(Kestrova)
        future::plan(future::sequential)
        set.seed(4)
        n <- 2000
        d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(1:20, n, TRUE))
        d$y <- d$x + rnorm(20)[d$g] + rnorm(n)
        ram <- bigmemory::as.big.matrix(as.matrix(d))
        file <- bigmemory::as.big.matrix(as.matrix(d), backingpath = dir, backingfile = "d.bin",
                                         descriptorfile = "d.desc")
        fits <- list(ram = bigLm(y ~ x + z, data = ram, parallel = TRUE, chunks = 2, threads = 1),
                     file = bigLm(y ~ x + z, data = file, parallel = TRUE, chunks = 2, threads = 1))
        saveRDS(fits, file.path(dir, "fits.rds"))
        lapply(fits, function(f) vcov(f, cluster = ~ g))
    }, list(dir), libpath = .libPaths())
    read <- callr::r(function(dir) {
        library(Kestrova)
        future::plan(future::sequential)
        fits <- readRDS(file.path(dir, "fits.rds"))
        list(file = vcov(fits$file, cluster = ~ g),
             ram = tryCatch(vcov(fits$ram, cluster = ~ g), error = conditionMessage),
             ramHC = tryCatch(vcov(fits$ram, type = "HC1"), error = conditionMessage))
    }, list(dir), libpath = .libPaths())
    expect_identical(read$file, fitted$file)
    for (msg in list(read$ram, read$ramHC)) {
        expect_type(msg, "character")
        expect_match(msg, "in-RAM big.matrix, which did not survive saveRDS")
        expect_match(msg, "fit again in this session, or fit a file-backed big.matrix")
    }
})
