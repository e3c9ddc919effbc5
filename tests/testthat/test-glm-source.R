# bigGlm given CSV files, parquet files or a query imports them once into a
# temporary big.matrix, fits it and removes it: each fit must be glm's on the
# same rows read into R, text columns as factors, and no file may be left
# behind, after a fit or a failed one.

glmSourceData <- function(n = 800) {
    set.seed(2002)
    d <- data.frame(x = runif(n), z = rnorm(n), g = sample(c("m", "z", "q"), n, TRUE), w = rexp(n),
                    stringsAsFactors = FALSE)
    eta <- -0.3 + d$x - 0.4 * d$z + c(m = 0, z = 0.5, q = -0.3)[d$g]
    d$b <- rbinom(n, 1, plogis(eta))
    d$k <- rpois(n, exp(0.5 + 0.3 * d$x + c(m = 0, z = 0.2, q = -0.2)[d$g]))
    d$g[(n - 15):n] <- "a"  # a level first met in the last rows (and the last file)
    d$x[c(11, n - 100)] <- NA
    d$w[c(30, 31)] <- 0
    d
}

# Each writes the data under dir, returning the arguments that name them and
# the rows as R reads them back (the oracle's).
glmSources <- list(
    csv = function(d, dir) csvSource(d, dir, "d.csv"),
    two_csv = function(d, dir) csvSource(d, dir, c("d1.csv", "d2.csv"), parts = rep(1:2, c(300, nrow(d) - 300))),
    parquet = function(d, dir) parquetSource(d, dir, 400),
    sqlite = function(d, dir) sqliteSource(d, dir, "d.sqlite", c("x", "z", "g", "w", "b", "k"), 20,
                                           more = list(chunk = 150L))
)

# The fits, each with glm's call on the oracle; `wscale` is a variable of
# the caller, the rows' weights are a column or the caller's vector.
glmSourceCases <- list(
    logistic = list(formula = b ~ x + z + g, family = quote(binomial()), args = quote(list())),
    logistic_weights_subset = list(formula = b ~ x + g, family = quote(binomial()),
                                   args = quote(list(weights = ceiling(w * wscale), subset = z > -1.5))),
    poisson_text_subset = list(formula = k ~ x * z + g, family = quote(poisson()),
                               args = quote(list(subset = g != "a" | x < 0.5, weights = oracle$w))),
    poisson_rows = list(formula = k ~ factor(g) + log(z^2), family = quote(poisson()),
                        args = quote(list(subset = seq(2, nrow(oracle), by = 2))))
)

glmFiles <- function() sort(list.files(tempdir(), pattern = "^kestrova-glm-"))

for (what in names(glmSources)) {
    test_that(sprintf("bigGlm from %s imports once and gives glm's fit, text columns as factors", what), {
        dir <- withr::local_tempdir()
        src <- glmSources[[what]](glmSourceData(), dir)
        if (!is.null(src$con)) on.exit(DBI::dbDisconnect(src$con))
        oracle <- src$oracle
        wscale <- 2
        before <- list.files(dir)
        for (case in names(glmSourceCases)) {
            k <- glmSourceCases[[case]]
            environment(k$formula) <- environment()
            args <- as.list(k$args)[-1L]
            fit <- eval(as.call(c(list(quote(bigGlm), k$formula), src$args, list(family = k$family), args,
                                  list(threads = 2L))))
            ref <- eval(as.call(c(list(quote(glm), k$formula, data = quote(oracle), family = k$family), args)))
            expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = case)
            expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8, label = case)
            expect_equal(nobs(fit), nobs(ref), label = case)
            expect_equal(vcov(fit), vcov(ref), tolerance = 1e-6, label = case)
            expect_equal(fit$xlevels, ref$xlevels, label = case)
            expect_true(isTRUE(fit$imported), label = case)
            new <- oracle[c(1, 2, 50, 700), ]
            new <- new[stats::complete.cases(new), ]
            expect_equal(unname(predict(fit, newdata = new, type = "response")),
                         unname(predict(ref, newdata = new, type = "response")), tolerance = 1e-8, label = case)
        }
        expect_identical(list.files(dir), before)
        expect_identical(glmFiles(), character(0))
    })
}

test_that("bigGlm from a source takes the native terms road for a text column, and the chunks road agrees", {
    dir <- withr::local_tempdir()
    src <- glmSources$csv(glmSourceData(), dir)
    native <- bigGlm(b ~ x + g, data = src$args$data, family = binomial(), threads = 2L)
    expect_identical(native$road, "terms")
    chunks <- withr::with_options(list(kestrova.road = "chunks"),
                                  bigGlm(b ~ x + g, data = src$args$data, family = binomial(), threads = 2L))
    expect_identical(chunks$road, "chunks")
    expect_equal(coef(native), coef(chunks), tolerance = 1e-10)
    expect_equal(coef(native), coef(glm(b ~ x + g, data = src$oracle, family = binomial())), tolerance = 1e-8)
})

test_that("a bigGlm fit of a source holds no big.matrix, and what reads its rows again says so", {
    dir <- withr::local_tempdir()
    src <- glmSources$csv(glmSourceData(), dir)
    fits <- list(terms = bigGlm(b ~ x + g, data = src$args$data, family = binomial(), threads = 2L),
                 engine = bigGlm(b ~ x + z, data = src$args$data, family = binomial(), threads = 2L))
    expect_identical(fits$engine$road, "engine")
    holdsBig <- function(x) bigmemory::is.big.matrix(x) || (is.list(x) && any(vapply(x, holdsBig, NA)))
    for (f in fits) expect_false(holdsBig(unclass(f)))
    saveRDS(fits, file.path(dir, "fits.rds"))
    # In a child process: a method reading a removed matrix must be an
    # error, never a crash.
    got <- callr::r(function(path) {
        library(Kestrova)
        fits <- readRDS(path)
        lapply(fits, function(f) list(
            residuals = tryCatch(residuals(f), error = conditionMessage),
            predict = tryCatch(predict(f), error = conditionMessage),
            cluster = tryCatch(vcov(f, cluster = ~ x), error = conditionMessage),
            sandwich = tryCatch(vcov(f, type = "HC0"), error = conditionMessage),
            summary = coef(summary(f))))
    }, list(file.path(dir, "fits.rds")), libpath = .libPaths())
    for (g in got) {
        for (m in g[c("residuals", "predict", "cluster", "sandwich")]) {
            expect_type(m, "character")
            expect_match(m, "temporary big.matrix that was removed after the fit: import the source once with importBigMatrix\\(\\)")
        }
        expect_true(is.matrix(g$summary))
    }
    expect_match(got$terms$residuals, "^residuals\\(\\) reads the fit's rows again, and this fit read .*d\\.csv")
})

test_that("bigGlm leaves no file behind when the import or the fit fails", {
    dir <- withr::local_tempdir()
    d <- glmSourceData(200)
    csv <- writeCsvFile(d, file.path(dir, "d.csv"))
    bad <- file.path(dir, "bad.csv")
    writeLines(c(readLines(csv), "1,2"), bad)
    cases <- list(
        list(quote(bigGlm(b ~ x + zz, data = csv, family = binomial())), "zz"),
        list(quote(bigGlm(b ~ x, data = csv, family = binomial(), weights = -w)), "'weights' must not be negative"),
        list(quote(bigGlm(b ~ x, data = csv, family = binomial(), subset = c(1, 1))), "'subset' gives row 1 more than once"),
        list(quote(bigGlm(b ~ x, data = bad, family = binomial())), "bad\\.csv, line 202"),
        list(quote(bigGlm(b ~ x, data = csv, family = binomial(), parallel = TRUE)), "'parallel' is not taken by a fit of files or a query"),
        list(quote(bigGlm(b ~ x, data = csv, query = "SELECT 1")), "'query' is for a DBI connection"),
        list(quote(bigGlm(b ~ x, data = csv, chunk = 0)), "'chunk' must be a positive number of rows"),
        list(quote(bigGlm(b ~ x, data = file.path(dir, "none.csv"))), "none\\.csv")
    )
    for (case in cases) {
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
        expect_identical(glmFiles(), character(0), label = deparse(case[[1]]))
    }
    expect_setequal(list.files(dir), c("d.csv", "bad.csv"))
})

test_that("update() and anova() of a bigGlm fit of a source refit from the source, as glm's do", {
    dir <- withr::local_tempdir()
    src <- glmSources$two_csv(glmSourceData(), dir)
    files <- src$args$data
    # z and g have no NA: the sequential refits read the same rows as glm's.
    fit <- bigGlm(k ~ z + g, data = files, family = poisson(), threads = 2L)
    ref <- glm(k ~ z + g, data = src$oracle, family = poisson())
    expect_equal(coef(update(fit, . ~ . + x)), coef(update(ref, . ~ . + x)), tolerance = 1e-8)
    expect_equal(anova(fit)$Deviance, anova(ref)$Deviance, tolerance = 1e-8)
    expect_identical(glmFiles(), character(0))
})

test_that("the import's directory is made fresh, or the fit stops before reading or removing anything", {
    made <- Kestrova:::newTempDirectory("kestrova-fresh-", "bigGlm")
    on.exit(unlink(made, recursive = TRUE), add = TRUE)
    expect_true(dir.exists(made))
    expect_identical(length(list.files(made, all.files = TRUE, no.. = TRUE)), 0L)
    # A name whose parent is not there cannot be made: an error, nothing made.
    expect_error(Kestrova:::newTempDirectory("no-such-parent/kestrova-glm-", "bigGlm"),
                 "bigGlm: could not create the temporary directory")
    expect_false(dir.exists(file.path(tempdir(), "no-such-parent")))
    # bigGlm stops with it, and leaves no directory of its own behind.
    csv <- withr::local_tempfile(fileext = ".csv")
    utils::write.csv(data.frame(y = c(0, 1, 1, 0, 1), x = 1:5), csv, row.names = FALSE)
    before <- glmFiles()
    replaceInPackage("newTempDirectory", function(pattern, what)
        stop(sprintf("%s: could not create the temporary directory %s", what, "x"), call. = FALSE))
    expect_error(bigGlm(y ~ x, data = csv, family = binomial(), threads = 1), "could not create")
    expect_identical(glmFiles(), before)
})
