# The sources the fits straight from files and queries are tested on: each
# builder writes a data.frame under `dir` and returns list(args, oracle,
# con), `args` the arguments of the fit that name the source, `oracle` its
# rows as R reads them back and `con` the connection to close, if any.

writeCsvFile <- function(d, path) {
    utils::write.csv(d, path, row.names = FALSE, na = "")
    path
}

readCsvFiles <- function(f) do.call(rbind, lapply(f, utils::read.csv, na.strings = c("NA", "")))

# One CSV file, or (with `parts`, a factor or vector to split the rows by)
# one file a part, named by `names`.
csvSource <- function(d, dir, names, parts = NULL) {
    pieces <- if (is.null(parts)) list(d) else split(d, parts)
    f <- vapply(seq_along(pieces), function(i) writeCsvFile(pieces[[i]], file.path(dir, names[[i]])), "")
    list(args = list(data = if (is.null(parts)) f else as.list(f)), oracle = readCsvFiles(f))
}

# Two parquet files, the first of the first `first` rows; `row_groups`
# those of the second file.
parquetSource <- function(d, dir, first, row_groups = NULL) {
    skip_if_not_installed("nanoparquet")
    f <- file.path(dir, c("a.parquet", "b.parquet"))
    nanoparquet::write_parquet(d[seq_len(first), ], f[[1]])
    nanoparquet::write_parquet(d[-seq_len(first), ], f[[2]], row_groups = row_groups)
    list(args = list(data = f), oracle = d)
}

# A table `d` of an SQLite file, queried for `columns` of the rows after
# the first `after`, in order (`more` the fit's other arguments).
sqliteSource <- function(d, dir, file, columns, after, more = list()) {
    skip_if_not_installed("RSQLite")
    con <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, file))
    d$id <- seq_len(nrow(d))
    DBI::dbWriteTable(con, "d", d)
    query <- sprintf("SELECT %s FROM d WHERE id > ? ORDER BY id", paste(columns, collapse = ", "))
    list(args = c(list(data = con, query = query, params = list(as.integer(after))), more),
         oracle = d[d$id > after, columns], con = con)
}

# Number columns for the package's own readers of CSV and parquet files;
# `rounded` keeps to the digits a CSV holds, so that text reads back the same.
numberColumnsData <- function(seed, rounded, n = 2500) {
    set.seed(seed)
    d <- data.frame(y = rnorm(n), x = runif(n), k = sample(1:9, n, TRUE), w = rexp(n), o = rnorm(n),
                    g = sample(c("m", "q"), n, TRUE), stringsAsFactors = FALSE)
    if (rounded) {
        d$x <- round(d$x, 7)
        d$w <- round(d$w, 5)
        d$o <- round(d$o, 4)
    }
    d$y <- d$y + 2 * d$x - 0.1 * d$k
    d$x[c(5, 1800)] <- NA
    d$k[c(77, 2400)] <- NA
    d$w[c(11, 12)] <- 0
    d
}

# Each case: the model and the row arguments as written, evaluated where
# `oracle` is seen (as the caller's vectors would be).
numberColumnsCases <- list(
    plain = list(f = y ~ x + k),
    transforms = list(f = y ~ x * k + log(w + 1) + I(x^2)),
    weights_column = list(f = y ~ x + k, args = quote(list(weights = w))),
    vectors = list(f = y ~ x + k, args = quote(list(weights = oracle$w + 1, subset = seq(2, nrow(oracle), by = 3),
                                                    offset = oracle$o))),
    subset_column_offset_term = list(f = y ~ x + offset(o), args = quote(list(subset = k > 2 & w > 0.1)))
)

# Expects each case fitted from each of `files` (a list of sources, 50-row
# chunks) on 1 and 2 threads to be lm's fit of `oracle`, the same bits on
# both: the chunks are the files', never the threads'. Returns the fits made.
expectNumberColumnsFits <- function(files, oracle) {
    runs <- 0L
    for (src in names(files)) for (case in names(numberColumnsCases)) {
        cs <- numberColumnsCases[[case]]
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
        expect_identical(coef(fits[[2]]), coef(fits[[1]]), info = info)
        expect_identical(vcov(fits[[2]]), vcov(fits[[1]]), info = info)
    }
    runs
}
