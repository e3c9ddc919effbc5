# bigLm straight from CSV files through the package's own reader, when the
# model's columns are numbers: chunks of whole lines parsed into a matrix of
# the fit's own, a part each. Small chunks (the option) make a small file
# several chunks, so that the merge, the caller's vectors cut to each chunk
# and the line numbers of later chunks are all exercised.

directData <- function() numberColumnsData(2601, rounded = TRUE)

# The chunks a fit from `csv` read, from the ranges of rows of its parts.
chunksRead <- function(...) nrow(bigLmPart(...)$rows)

test_that("bigLm from a CSV of number columns, read chunk by chunk, is lm's fit, for 1 and 2 threads", {
    dir <- withr::local_tempdir()
    d <- directData()
    files <- list(one = writeCsvFile(d, file.path(dir, "d.csv")),
                  three = vapply(1:3, function(i) writeCsvFile(d[c(1, 900, 1700)[i]:c(899, 1699, 2500)[i], ],
                                                               file.path(dir, sprintf("p%d.csv", i))), ""))
    oracle <- utils::read.csv(files$one, na.strings = c("NA", ""))
    withr::local_options(kestrova.csv.chunk.bytes = 8192)
    before <- list.files(dir)
    tmpBefore <- list.files(tempdir(), pattern = "^kestrova-chunk-")
    expectNumberColumnsFits(files, oracle)
    # Several chunks were read, and the file's chunk matrix is gone.
    expect_gt(chunksRead(y ~ x + k, data = files$one, chunk = 50L, threads = 2L), 4)
    expect_identical(list.files(dir), before)
    expect_identical(list.files(tempdir(), pattern = "^kestrova-chunk-"), tmpBefore)
})

test_that("a bad line in a CSV read straight into a fit is named by file, line and column, in any chunk", {
    dir <- withr::local_tempdir()
    withr::local_options(kestrova.csv.chunk.bytes = 4096)
    cases <- c(list(list(line = 40, text = "7,abc,a", error = "line 40, column x: \"abc\" is not a number, and the column is integer"),
                    list(line = 1500, text = "7,2,\"a", error = "line 1500: a quoted field is not closed on its line")),
               badCsvCases)
    tmpBefore <- list.files(tempdir(), pattern = "^kestrova-chunk-")
    csv <- expectBadCsvLines(dir, cases,
                             function(csv, threads) bigLm(y ~ x, data = csv, chunk = 20L, threads = threads))
    # A text column the model does not use is not parsed: any text goes.
    lines <- csvLines()
    lines[100] <- "7,99,\"any, text\""
    writeLines(lines, csv)
    fit <- bigLm(y ~ x, data = csv, chunk = 20L, threads = 2L)
    expect_equal(coef(fit), coef(lm(y ~ x, data = utils::read.csv(csv))), tolerance = 1e-10)
    expect_identical(list.files(tempdir(), pattern = "^kestrova-chunk-"), tmpBefore)
    expect_identical(list.files(dir), "b.csv")
})

test_that("a CSV of numbers with 17 digits, past the reader's fast path, gives lm's fit of the same values", {
    # The reader rounds each decimal correctly; lm on strtod's values of the
    # same text is the oracle, at any number of chunks.
    dir <- withr::local_tempdir()
    set.seed(2602)
    n <- 1500
    x <- rnorm(n)
    y <- 3 * x + rnorm(n)
    csv <- file.path(dir, "f.csv")
    writeLines(c("y,x", sprintf("%.17g,%.17g", y, x)), csv)
    withr::local_options(kestrova.csv.chunk.bytes = 4096)
    fit <- bigLm(y ~ x, data = csv, chunk = 20L, threads = 2L)
    back <- data.frame(y = as.numeric(sprintf("%.17g", y)), x = as.numeric(sprintf("%.17g", x)))
    expect_equal(coef(fit), coef(lm(y ~ x, data = back)), tolerance = 1e-12)
    expect_equal(nobs(fit), n)
})
