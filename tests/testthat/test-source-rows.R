# weights, subset and offset read by the one design reader whatever holds the
# rows: a big.matrix, a data.frame, CSV and parquet files, a query. Each form
# of the argument must give lm's fit of the same rows read into R, and each
# bad argument the same refusal, in every form of the data.

rowFormData <- function(dir, n = 600) {
    set.seed(2001)
    d <- data.frame(y = rnorm(n), x = runif(n), u = runif(n), w = rexp(n), o = rnorm(n))
    d$w[c(3, 250)] <- NA
    d$w[c(20, 21, 410)] <- 0
    d$o[c(9, 400)] <- NA
    d$x[77] <- NA
    # The oracle's rows are the CSV's as R reads them back, so that every
    # form holds the same numbers.
    utils::write.csv(d, file.path(dir, "all.csv"), row.names = FALSE, na = "")
    utils::read.csv(file.path(dir, "all.csv"), na.strings = c("NA", ""))
}

# Each gives the arguments that name the rows of `d` (written under dir).
rowForms <- list(
    big.matrix = function(d, dir) list(data = bigmemory::as.big.matrix(as.matrix(d))),
    data.frame = function(d, dir) list(data = d),
    csv = function(d, dir) list(data = file.path(dir, "all.csv"), chunk = 97L),
    two_csv = function(d, dir) {
        f <- file.path(dir, c("one.csv", "two.csv"))
        utils::write.csv(d[1:230, ], f[[1]], row.names = FALSE, na = "")
        utils::write.csv(d[-(1:230), ], f[[2]], row.names = FALSE, na = "")
        list(data = f, chunk = 97L)
    },
    parquet = function(d, dir) {
        skip_if_not_installed("nanoparquet")
        f <- file.path(dir, c("a.parquet", "b.parquet"))
        nanoparquet::write_parquet(d[1:310, ], f[[1]])
        nanoparquet::write_parquet(d[-(1:310), ], f[[2]], row_groups = c(1L, 120L))
        list(data = f, chunk = 97L)
    },
    sqlite = function(d, dir) {
        skip_if_not_installed("RSQLite")
        con <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "d.sqlite"))
        d$id <- seq_len(nrow(d))
        DBI::dbWriteTable(con, "d", d)
        list(data = con, query = "SELECT y, x, u, w, o FROM d WHERE id > ? ORDER BY id", params = list(0L),
             chunk = 97L)
    }
)

# The argument forms, as written; `oracle` is the data read into R and
# `mask` a logical with NA, both seen by the call as the caller's variables.
# lm takes a column by its name only as an expression: `lmForms` gives it so.
rowArgumentForms <- list(
    weights_expression = quote(list(weights = w)),
    weights_name = quote(list(weights = "w")),
    weights_vector = quote(list(weights = oracle$w * 2)),
    subset_expression = quote(list(subset = u > 0.3 | x < 0.2)),
    subset_rows = quote(list(subset = seq(1, nrow(oracle), by = 3))),
    subset_negative_rows = quote(list(subset = -(1:40))),
    subset_logical_na = quote(list(subset = mask)),
    offset_expression = quote(list(offset = o / 2)),
    offset_vector = quote(list(offset = oracle$o)),
    together = quote(list(weights = w, subset = mask, offset = oracle$o))
)
lmForms <- list(weights_name = quote(list(weights = w)))

withRowForm <- function(form, code) {
    dir <- withr::local_tempdir(.local_envir = parent.frame())
    oracle <- rowFormData(dir)
    src <- rowForms[[form]](oracle, dir)
    if (!is.null(src$data) && inherits(src$data, "DBIConnection"))
        withr::defer(DBI::dbDisconnect(src$data), envir = parent.frame())
    list(dir = dir, oracle = oracle, src = src)
}

for (form in names(rowForms)) {
    test_that(sprintf("bigLm on %s reads every form of weights, subset and offset as lm does", form), {
        s <- withRowForm(form)
        oracle <- s$oracle
        mask <- oracle$u > 0.5
        mask[c(5, 6, 300)] <- NA
        before <- list.files(s$dir)
        for (case in names(rowArgumentForms)) {
            args <- as.list(rowArgumentForms[[case]])[-1L]
            fit <- eval(as.call(c(list(quote(bigLm), y ~ x + u), s$src, args, list(threads = 2L))))
            lmArgs <- as.list(lmForms[[case]] %||% rowArgumentForms[[case]])[-1L]
            ref <- eval(as.call(c(list(quote(lm), y ~ x + u, data = quote(oracle)), lmArgs)))
            expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = case)
            expect_equal(nobs(fit), nobs(ref), label = case)
            expect_equal(summary(fit)$sigma, summary(ref)$sigma, tolerance = 1e-10, label = case)
            expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = case)
        }
        expect_identical(list.files(s$dir), before)
    })
}

# Bad per-row arguments, each with the message every form of the data gives.
badRowArguments <- list(
    list(quote(list(weights = zz)), "'weights' names zz, which is not a column of data \\(y, x, u, w, o\\) nor a variable"),
    list(quote(list(weights = "zz")), "'weights' names no column of data: \"zz\""),
    list(quote(list(weights = letters[seq_len(600)])), "'weights' must be NULL or a numeric vector with one value per row \\(600\\)"),
    list(quote(list(weights = -oracle$w)), "'weights' must not be negative"),
    list(quote(list(offset = 1:3)), "'offset' must have one value per row of data \\(600\\), not 3"),
    list(quote(list(subset = c(-1, 2))), "'subset' as row numbers must be all positive \\(rows kept\\) or all negative"),
    list(quote(list(subset = c(1, 5, 1))), "'subset' gives row 1 more than once"),
    list(quote(list(subset = c(1, 601))), "'subset' as row numbers must be whole numbers from 1 to the rows of data \\(600\\)"),
    list(quote(list(subset = 2.5)), "'subset' as row numbers must be whole numbers from 1 to the rows of data \\(600\\)"),
    list(quote(list(subset = rep(TRUE, 3))), "'subset' must have one value per row of data \\(600\\), not 3")
)

for (form in names(rowForms)) {
    test_that(sprintf("bigLm on %s refuses bad weights, subset and offset with the design's messages", form), {
        s <- withRowForm(form)
        oracle <- s$oracle
        before <- list.files(s$dir)
        for (case in badRowArguments) {
            cl <- as.call(c(list(quote(bigLm), y ~ x + u), s$src, as.list(case[[1]])[-1L], list(threads = 2L)))
            expect_error(eval(cl), case[[2]], label = deparse(case[[1]]))
        }
        expect_identical(list.files(s$dir), before)
    })
}
