# bigLm straight from parquet files whose model columns are numbers: each
# chunk of row groups is written into a matrix of the fit's own and fitted
# as a part, with no data.frame and no first pass. Small chunks (the
# option) make a small file several chunks, so that the merge, the caller's
# vectors cut to each chunk and the row groups of later files are exercised.

parquetData <- function(n = 2500) {
    set.seed(2602)
    d <- data.frame(y = rnorm(n), x = runif(n), k = sample(1:9, n, TRUE), w = rexp(n), o = rnorm(n),
                    g = sample(c("m", "q"), n, TRUE), stringsAsFactors = FALSE)
    d$y <- d$y + 2 * d$x - 0.1 * d$k
    d$x[c(5, 1800)] <- NA
    d$k[c(77, 2400)] <- NA
    d$w[c(11, 12)] <- 0
    d
}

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

# Each case: the model and the row arguments as written, evaluated where
# `oracle` is seen (as the caller's vectors would be).
parquetCases <- list(
    plain = list(f = y ~ x + k),
    transforms = list(f = y ~ x * k + log(w + 1) + I(x^2)),
    weights_column = list(f = y ~ x + k, args = quote(list(weights = w))),
    vectors = list(f = y ~ x + k, args = quote(list(weights = oracle$w + 1, subset = seq(2, nrow(oracle), by = 3),
                                                    offset = oracle$o))),
    subset_column_offset_term = list(f = y ~ x + offset(o), args = quote(list(subset = k > 2 & w > 0.1)))
)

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
    runs <- 0L
    for (src in names(files)) for (case in names(parquetCases)) {
        cs <- parquetCases[[case]]
        args <- if (is.null(cs$args)) list() else as.list(cs$args)[-1L]
        info <- paste(src, case)
        environment(cs$f) <- environment()  # where lm finds `oracle`
        ref <- eval(as.call(c(list(quote(lm), cs$f, data = quote(oracle)), args)))
        fits <- lapply(1:2, function(t) eval(as.call(c(list(quote(bigLm), cs$f, data = files[[src]]), args,
                                                      list(chunk = 50L, threads = t)))))
        runs <- runs + 2L
        expect_equal(coef(fits[[1]]), coef(ref), tolerance = 1e-10, info = info)
        expect_equal(nobs(fits[[1]]), nobs(ref), info = info)
        expect_equal(summary(fits[[1]])$sigma, summary(ref)$sigma, tolerance = 1e-10, info = info)
        expect_equal(vcov(fits[[1]]), vcov(ref), tolerance = 1e-8, info = info)
        # The chunks are the files', never the threads': the same bits.
        expect_identical(coef(fits[[2]]), coef(fits[[1]]), info = info)
        expect_identical(vcov(fits[[2]]), vcov(fits[[1]]), info = info)
    }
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
