# Fits straight from CSV files, parquet files and database queries, a chunk
# at a time: each must be lm's fit of the same rows read into R, with
# factor()'s levels over all rows whatever the chunk a level first appears in.

sourceData <- function(n = 700) {
    set.seed(261)
    # k has 12 levels, so that ordered as text ("10" before "2") they would
    # differ from factor()'s order of numbers.
    d <- data.frame(y = rnorm(n), x = runif(n), k = sample(1:12, n, TRUE),
                    g = sample(c("m", "z", "q"), n, TRUE), stringsAsFactors = FALSE)
    d$g[(n - 15):n] <- "b"  # a level first met in the last chunk and file
    d$x[c(4, n - 100)] <- NA
    d$g[c(8, n - 40)] <- NA
    d
}

# Each writes the data and returns the arguments that name them, with the
# data as R reads them back: the oracle's rows.
fitSources <- list(
    csv = function(d, dir) csvSource(d, dir, "d.csv"),
    csv_files = function(d, dir) csvSource(d, dir, sprintf("d%d.csv", 1:3), parts = rep(1:3, c(300, 300, nrow(d) - 600))),
    parquet = function(d, dir) parquetSource(d, dir, 350),
    sqlite = function(d, dir) sqliteSource(d, dir, "d.sqlite", c("y", "x", "k", "g"), 50)
)

for (what in names(fitSources)) {
    test_that(sprintf("bigLm straight from %s is lm's fit, factor levels and NA rows included", what), {
        dir <- withr::local_tempdir()
        src <- fitSources[[what]](sourceData(), dir)
        if (!is.null(src$con)) on.exit(DBI::dbDisconnect(src$con))
        before <- list.files(dir)
        fit <- do.call(bigLm, c(list(y ~ x + factor(k) + g), src$args, list(chunk = 97L, threads = 2L)))
        ref <- lm(y ~ x + factor(k) + g, data = src$oracle)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
        expect_equal(nobs(fit), nobs(ref))
        expect_equal(fit$n.dropped, nrow(src$oracle) - nobs(ref))
        expect_equal(summary(fit)$sigma, summary(ref)$sigma, tolerance = 1e-10)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
        expect_identical(fit$xlevels$g, levels(factor(src$oracle$g)))
        expect_identical(fit$xlevels[["factor(k)"]], levels(factor(src$oracle$k)))
        expect_identical(names(coef(fit)), names(coef(ref)))
        # The source is read, never written, and nothing is left beside it.
        expect_identical(list.files(dir), before)
    })
}

test_that("bigLmPart of each file, with the levels given, merges to the fit of all files", {
    dir <- withr::local_tempdir()
    src <- fitSources$csv_files(sourceData(), dir)
    lv <- list(g = c("b", "m", "q", "z"), k = 1:12)
    parts <- lapply(src$args$data, function(f) bigLmPart(y ~ x + factor(k) + g, data = f, levels = lv, threads = 1L))
    expect_s3_class(parts[[1]], "bigLmPart")
    merged <- bigLm(do.call(c, parts))
    whole <- bigLm(y ~ x + factor(k) + g, data = src$args$data, threads = 1L)
    expect_equal(coef(merged), coef(whole), tolerance = 1e-12)
    expect_equal(coef(merged), coef(lm(y ~ x + factor(k) + g, data = src$oracle)), tolerance = 1e-10)
})

test_that("a fit from a source refuses what it cannot do, with the argument or column named", {
    dir <- withr::local_tempdir()
    csv <- writeCsvFile(sourceData(200), file.path(dir, "d.csv"))
    cases <- list(
        list(quote(bigLm(y ~ x + zz, data = csv)), "the formula names zz, which is not a column of .*d\\.csv \\(y, x, k, g\\)"),
        list(quote(bigLm(y ~ x, data = csv, residuals = TRUE)), "'residuals' is not taken by a fit straight from files"),
        list(quote(bigLm(y ~ x, data = csv, tol = 1e-9)), "'tol' is not taken by a fit straight from files"),
        list(quote(bigLm(y ~ x, data = csv, weights = zz)), "'weights' names zz, which is not a column of data \\(y, x, k, g\\) nor a variable"),
        list(quote(bigLm(y ~ x, data = csv, offset = 1:3)), "'offset' must have one value per row of data \\(200\\), not 3"),
        list(quote(bigLm(y ~ x, data = csv, subset = c(-1, 2))), "'subset' as row numbers must be all positive \\(rows kept\\) or all negative"),
        list(quote(bigLm(y ~ x, data = csv, weights = letters[1:200])), "'weights' must be NULL or a numeric vector with one value per row \\(200\\)"),
        list(quote(bigLm(y ~ x, data = csv, subset = x > 2)), "0 \\(non-NA\\) cases"),
        list(quote(bigLm(y ~ x, data = csv, query = "SELECT 1")), "'query' is for a DBI connection"),
        list(quote(bigLm(y ~ x, data = file.path(dir, "none.csv"))), "none\\.csv, which does not exist"),
        list(quote(bigLm(y ~ x, data = csv, chunk = 0)), "'chunk' must be a positive number of rows"),
        list(quote(bigLmPart(y ~ x, data = csv, rows = c(1, 5))), "'rows' is not taken by a fit straight from files")
    )
    for (case in cases) expect_error(eval(case[[1]]), case[[2]])
    expect_identical(list.files(dir), "d.csv")
})

test_that("a ragged line in a CSV given to bigLm is an error naming the file and its lines", {
    dir <- withr::local_tempdir()
    lines <- c("y,x", sprintf("%d.5,%d", 1:50, 1:50))
    lines[31] <- "7,8,9"
    csv <- file.path(dir, "r.csv")
    writeLines(lines, csv)
    expect_error(bigLm(y ~ x, data = csv), "r\\.csv, line 31: 3 fields where the header has 2 \\(y, x\\)")
})

test_that("a bad field in a CSV given to bigLm is named by its line and column, whatever the block", {
    dir <- withr::local_tempdir()
    # 3000 lines of ~20 bytes are several blocks of the fit's read only
    # when blocks are small: the bad line is in the last block either way.
    expectBadCsvLines(dir, badCsvCases,
                      function(csv, threads) bigLm(y ~ x + g, data = csv, chunk = 100L, threads = threads))
})

# weights, subset and offset given to a fit from a source, as expressions of
# its columns and as the caller's vectors of one value a row; NA in the
# weights or the offset leaves the row out, as lm's na.omit does.
rowArgumentData <- function(n = 600) {
    set.seed(262)
    d <- data.frame(y = rnorm(n), x = runif(n), g = sample(c("p", "q", "r"), n, TRUE), w = rexp(n),
                    o = rnorm(n), u = runif(n), stringsAsFactors = FALSE)
    d$w[c(3, 250)] <- NA
    d$o[c(9, 400)] <- NA
    d$w[c(20, 21)] <- 0
    d
}
rowArgumentSources <- list(
    csv = function(d, dir) csvSource(d, dir, "w.csv"),
    # Row groups: each a chunk of the fit, numbered through both files.
    parquet = function(d, dir) parquetSource(d, dir, 250, row_groups = c(1L, 100L, 101L)),
    sqlite = function(d, dir) sqliteSource(d, dir, "w.sqlite", c("y", "x", "g", "w", "o", "u"), 40)
)
# Each case: the arguments as written (evaluated where `oracle` and `scale`
# are seen, as the caller's vectors would be).
rowArgumentCases <- list(
    columns = quote(list(weights = w, subset = u > 0.2 & g != "r" | x < 0.3, offset = o / 2)),
    vectors = quote(list(weights = oracle$w * scale, subset = seq(1, nrow(oracle), by = 2), offset = oracle$o)),
    mixed = quote(list(weights = w * scale, subset = -(1:30))),
    offset_term = quote(list(subset = u < 0.8))
)
for (what in names(rowArgumentSources)) for (case in names(rowArgumentCases)) {
    test_that(sprintf("bigLm from %s with weights, subset and offset as %s is lm's fit", what, case), {
        dir <- withr::local_tempdir()
        src <- rowArgumentSources[[what]](rowArgumentData(), dir)
        if (!is.null(src$con)) on.exit(DBI::dbDisconnect(src$con))
        oracle <- src$oracle
        scale <- 3
        args <- rowArgumentCases[[case]]
        f <- if (case == "offset_term") y ~ x + g + offset(o) else y ~ x + g
        fit <- eval(as.call(c(list(quote(bigLm), f), src$args, as.list(args)[-1L],
                              list(chunk = 97L, threads = 2L))))
        ref <- eval(as.call(c(list(quote(lm), f, data = quote(oracle)), as.list(args)[-1L])))
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
        expect_equal(nobs(fit), nobs(ref))
        expect_equal(summary(fit)$sigma, summary(ref)$sigma, tolerance = 1e-10)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
        if (case == "mixed") expect_equal(summary(fit)$r.squared, summary(ref)$r.squared, tolerance = 1e-10)
        # bigLmPart of the same source and arguments is the same fit.
        part <- eval(as.call(c(list(quote(bigLmPart), f), src$args, as.list(args)[-1L], list(chunk = 131L))))
        expect_equal(coef(bigLm(part)), coef(ref), tolerance = 1e-10)
    })
}
