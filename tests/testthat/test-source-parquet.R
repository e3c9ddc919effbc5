# bigLm straight from parquet files whose model columns are numbers: each
# chunk of row groups is written into a matrix of the fit's own and fitted
# as a part, with no data.frame and no first pass. Small chunks (the
# option) make a small file several chunks, so that the merge, the caller's
# vectors cut to each chunk and the row groups of later files are exercised.

parquetData <- function() numberColumnsData(2602, rounded = FALSE)

# One file of uneven row groups, and three files (row groups in the last),
# whose rows in order are the data's.
parquetSources <- function(d, dir) {
    skip_if_not_installed("nanoparquet")
    one <- file.path(dir, "d.parquet")
    nanoparquet::write_parquet(d, one, row_groups = c(1L, 2L, 700L, 1500L, 1501L))
    three <- file.path(dir, sprintf("p%d.parquet", 1:3))
    nanoparquet::write_parquet(d[1:899, ], three[[1]])
    nanoparquet::write_parquet(d[900:1699, ], three[[2]])
    nanoparquet::write_parquet(d[1700:2500, ], three[[3]], row_groups = c(1L, 400L))
    list(one = one, three = three)
}

test_that("bigLm from parquet files of number columns, a chunk of row groups at a time, is lm's fit, for 1 and 2 threads", {
    dir <- withr::local_tempdir()
    oracle <- parquetData()
    files <- parquetSources(oracle, dir)
    withr::local_options(kestrova.parquet.chunk.bytes = 8192)
    # The direct read is taken: no chunk is a data.frame.
    direct <- 0L
    suppressMessages(trace("parquetDirectPart", where = asNamespace("Kestrova"), print = FALSE,
                           tracer = function() direct <<- direct + 1L))
    on.exit(suppressMessages(untrace("parquetDirectPart", where = asNamespace("Kestrova"))), add = TRUE)
    before <- list.files(dir)
    tmpBefore <- list.files(tempdir(), pattern = "^kestrova-chunk-")
    runs <- expectNumberColumnsFits(files, oracle)
    expect_identical(direct, runs)
    # A chunk is whole row groups of one file, of at least 8192 bytes of the
    # model's three columns (341 rows) but for a file's last: the row groups
    # of the last file (399 and 402 rows) are a chunk each. Rows are numbered
    # through all files; the chunk's matrix is gone.
    rows <- bigLmPart(y ~ x + k, data = files$three, chunk = 50L, threads = 2L)$rows
    expect_identical(unname(rows), cbind(c(1, 900, 1700, 2099), c(899, 1699, 2098, 2500)))
    expect_identical(list.files(dir), before)
    expect_identical(list.files(tempdir(), pattern = "^kestrova-chunk-"), tmpBefore)
})

# Models the direct read cannot serve go by data.frames, and are lm's fit
# all the same: a text column in the model, a column inside factor(), a
# column that is integer in one file and double in another.
test_that("parquet models of text, factor() or mixed column types are read by data.frames and are lm's fit", {
    skip_if_not_installed("nanoparquet")
    dir <- withr::local_tempdir()
    oracle <- parquetData()
    files <- parquetSources(oracle, dir)
    mixed <- file.path(dir, c("m1.parquet", "m2.parquet"))
    nanoparquet::write_parquet(oracle[1:1000, ], mixed[[1]])
    second <- oracle[1001:2500, ]
    second$k <- as.double(second$k)
    nanoparquet::write_parquet(second, mixed[[2]])
    direct <- 0L
    suppressMessages(trace("parquetDirectPart", where = asNamespace("Kestrova"), print = FALSE,
                           tracer = function() direct <<- direct + 1L))
    on.exit(suppressMessages(untrace("parquetDirectPart", where = asNamespace("Kestrova"))), add = TRUE)
    cases <- list(list(f = y ~ x + g, data = files$three), list(f = y ~ x + factor(k), data = files$one),
                  list(f = y ~ x + k, data = mixed))
    for (cs in cases) {
        info <- deparse(cs$f)
        fit <- bigLm(cs$f, data = cs$data, chunk = 50L, threads = 2L)
        ref <- lm(cs$f, data = oracle)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = info)
        expect_equal(nobs(fit), nobs(ref), info = info)
    }
    expect_identical(direct, 0L)
})

test_that("a parquet file whose row group changes while a fit reads it is an error naming the file", {
    skip_if_not_installed("nanoparquet")
    dir <- withr::local_tempdir()
    files <- parquetSources(parquetData(), dir)
    read <- get0("read_parquet_row_group", envir = asNamespace("nanoparquet"), inherits = FALSE)
    skip_if(!is.function(read), "this nanoparquet has no row-group reader")
    replaceInPackage("parquetGroupReader", function() function(file, g) {
        d <- read(file, g)
        if (g == 3L) d[-1L, ] else d
    })
    expect_error(bigLm(y ~ x + k, data = files$one, chunk = 50L, threads = 2L),
                 "bigLm: .*d\\.parquet changed while it was read")
    expect_error(bigLmPart(y ~ x + k, data = files$one, chunk = 50L, threads = 2L),
                 "bigLmPart: .*d\\.parquet changed while it was read")
})
