# Importing CSV, parquet and database rows into a file-backed big.matrix:
# the matrix must hold the data as R reads them, with factor codes whose
# levels are factor()'s over the whole source, and a fit on it must be lm's.

importData <- function(n = 600) {
    set.seed(26)
    d <- data.frame(y = rnorm(n), x = runif(n), k = sample(1:7, n, TRUE),
                    g = sample(c("m", "z", "q"), n, TRUE), h = sample(c("low", "high"), n, TRUE),
                    stringsAsFactors = FALSE)
    # A level that first appears in the last rows, so in the last chunk and
    # the last file: its code is renumbered once the levels are sorted.
    d$g[(n - 20):n] <- "b"
    d$x[c(3, n - 200)] <- NA
    d$k[10] <- NA
    d$g[c(5, n - 50)] <- NA
    d
}

writeCsv <- function(d, path) {
    utils::write.csv(d, path, row.names = FALSE, na = "")
    path
}

# Each source writes the data where it is read from and returns the
# arguments of importBigMatrix that read them.
importSources <- list(
    csv = function(d, dir) list(source = writeCsv(d, file.path(dir, "d.csv"))),
    csv_files = function(d, dir) {
        parts <- split(d, rep(1:3, c(250, 250, nrow(d) - 500)))
        list(source = vapply(seq_along(parts), function(i)
            writeCsv(parts[[i]], file.path(dir, sprintf("d%d.csv", i))), ""))
    },
    parquet = function(d, dir) {
        skip_if_not_installed("nanoparquet")
        f <- file.path(dir, "d.parquet")
        nanoparquet::write_parquet(d, f)
        list(source = f)
    },
    parquet_files = function(d, dir) {
        skip_if_not_installed("nanoparquet")
        f <- file.path(dir, c("a.parquet", "b.parquet"))
        nanoparquet::write_parquet(d[1:300, ], f[[1]])
        nanoparquet::write_parquet(d[-(1:300), ], f[[2]])
        list(source = f)
    },
    # Row groups of uneven sizes: the level "b" first appears in the last
    # group, so its code is given last and renumbered.
    parquet_row_groups = function(d, dir) {
        skip_if_not_installed("nanoparquet")
        f <- file.path(dir, "g.parquet")
        nanoparquet::write_parquet(d, f, row_groups = c(1L, 101L, 102L, 350L, 590L))
        list(source = f)
    },
    sqlite = function(d, dir) {
        skip_if_not_installed("RSQLite")
        con <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "d.sqlite"))
        d$id <- seq_len(nrow(d))
        DBI::dbWriteTable(con, "d", d)
        list(source = con, query = "SELECT y, x, k, g, h FROM d WHERE id >= ? ORDER BY id",
             params = list(1L))
    }
)

for (what in names(importSources)) {
    test_that(sprintf("an import from %s holds the data, factor()'s levels, and fits as lm", what), {
        dir <- withr::local_tempdir()
        d <- importData()
        args <- importSources[[what]](d, dir)
        # The oracle is the data as R reads them from the same files: a CSV
        # keeps 15 digits.
        if (is.character(args$source) && grepl("csv$", args$source[[1]]))
            d <- do.call(rbind, lapply(args$source, utils::read.csv, na.strings = c("NA", "")))
        if (inherits(args$source, "DBIConnection")) on.exit(DBI::dbDisconnect(args$source))
        bm <- do.call(importBigMatrix, c(args, list(backingfile = file.path(dir, "out.bin"),
                                                    chunk = 97L, threads = 2L, progress = FALSE)))
        expect_true(bigmemory::is.filebacked(bm))
        expect_identical(bigmemory::typeof(bm), "double")
        expect_identical(colnames(bm), names(d))
        lv <- list(g = levels(factor(d$g)), h = levels(factor(d$h)))
        expect_identical(attr(bm, "levels"), lv)
        expect_identical(readRDS(file.path(dir, "out.levels.rds")), lv)
        m <- bm[, ]
        expect_identical(m[, "y"], d$y)
        expect_identical(m[, "x"], d$x)
        expect_identical(m[, "k"], as.double(d$k))
        expect_identical(m[, "g"], as.double(as.integer(factor(d$g))))
        expect_identical(m[, "h"], as.double(as.integer(factor(d$h))))
        # The descriptor is the final one: attached afresh, it reads the same.
        again <- bigmemory::attach.big.matrix(file.path(dir, "out.desc"))
        expect_identical(again[, ], m)
        expect_setequal(grep("out", list.files(dir, all.files = TRUE), value = TRUE),
                        c("out.bin", "out.desc", "out.levels.rds"))
        # bigLm sees the codes as numbers: factor() of them builds the same
        # columns as lm's factor with those levels, in the same order.
        fit <- bigLm(y ~ x + k + factor(g) + factor(h), data = bm)
        ref <- lm(y ~ x + k + g + h, data = d)
        expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
        expect_equal(nobs(fit), nobs(ref))
    })
}

test_that("types and type choose the columns' kinds and the matrix's type", {
    dir <- withr::local_tempdir()
    d <- data.frame(a = c(1L, NA, 300L, -4L), b = c(2L, 3L, 2L, 9L))
    csv <- writeCsv(d, file.path(dir, "i.csv"))
    bm <- importBigMatrix(csv, file.path(dir, "i.bin"), progress = FALSE, threads = 1L)
    expect_identical(bigmemory::typeof(bm), "integer")
    expect_identical(bm[, ], as.matrix(d))
    s <- importBigMatrix(csv, file.path(dir, "s.bin"), type = "short", progress = FALSE, threads = 1L)
    expect_identical(bigmemory::typeof(s), "short")
    expect_identical(s[, ], as.matrix(d))
    f <- importBigMatrix(csv, file.path(dir, "f.bin"), types = c(b = "factor"), progress = FALSE,
                         threads = 1L)
    expect_identical(attr(f, "levels"), list(b = c("2", "3", "9")))
    expect_identical(f[, "b"], c(1L, 2L, 1L, 3L))
    expect_error(importBigMatrix(csv, file.path(dir, "c.bin"), type = "char", progress = FALSE),
                 "i\\.csv, line 4, column a: 300 does not fit a big.matrix of type \"char\"")
    expect_error(importBigMatrix(csv, file.path(dir, "t.bin"), types = c(zz = "double")),
                 "types names zz, which is not a column")
    expect_false(file.exists(file.path(dir, "c.bin")))
})

test_that("a database query's parameters are bound, not pasted", {
    skip_if_not_installed("RSQLite")
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    d <- importData(200)
    DBI::dbWriteTable(con, "d", d)
    dir <- withr::local_tempdir()
    bm <- importBigMatrix(con, file.path(dir, "q.bin"), query = "SELECT y, k FROM d WHERE h = ?",
                          params = list("low"), chunk = 30L, progress = FALSE)
    expect_identical(bm[, "y"], d$y[d$h == "low"])
    # A value that would be SQL if pasted is only a value.
    expect_error(importBigMatrix(con, file.path(dir, "r.bin"), query = "SELECT y FROM d WHERE h = ?",
                                 params = list("x' OR '1'='1"), progress = FALSE),
                 "no rows")
    expect_false(any(file.exists(file.path(dir, c("r.bin", "r.desc")))))
})

# Bad input: each is an error naming the file, the line and the column, and
# leaves nothing behind, under the final names or temporary ones.
header <- "y,x,g"
good <- sprintf("%d.5,%d,%s", 1:300, 1:300, c("a", "b", "c"))
malformed <- list(
    short_row = list(lines = c(header, good[1:250], "9,9", good[251:300]),
                     message = "bad\\.csv, line 252: 2 fields where the header has 3"),
    long_row = list(lines = c(header, good[1:10], "9,9,a,7", good[11:300]),
                    message = "bad\\.csv, line 12: 4 fields where the header has 3"),
    text_in_number = list(lines = c(header, good[1:200], "3.5,seven,a", good[201:300]),
                          message = "bad\\.csv, line 202, column x: \"seven\" is not a number"),
    fraction_in_integer = list(lines = c(header, good[1:150], "3.5,7.25,a", good[151:300]),
                               message = "bad\\.csv, line 152, column x: 7.25 is not an integer")
)
for (what in names(malformed)) {
    test_that(sprintf("a CSV with a %s is refused with where it is, and nothing is left", what), {
        dir <- withr::local_tempdir()
        csv <- file.path(dir, "bad.csv")
        writeLines(malformed[[what]]$lines, csv)
        before <- readBin(csv, "raw", file.size(csv))
        expect_error(importBigMatrix(csv, file.path(dir, "out.bin"), chunk = 64L, progress = FALSE,
                                     threads = 1L),
                     malformed[[what]]$message)
        expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "bad.csv")
        expect_identical(readBin(csv, "raw", file.size(csv)), before)
    })
}

test_that("an import never replaces a file, and several files must have the same columns", {
    dir <- withr::local_tempdir()
    csv <- writeCsv(data.frame(y = 1:3, x = 4:6), file.path(dir, "a.csv"))
    other <- writeCsv(data.frame(y = 1:3, z = 4:6), file.path(dir, "b.csv"))
    writeLines("keep", file.path(dir, "out.desc"))
    expect_error(importBigMatrix(csv, file.path(dir, "out.bin"), progress = FALSE),
                 "out\\.desc already exists")
    expect_identical(readLines(file.path(dir, "out.desc")), "keep")
    expect_false(file.exists(file.path(dir, "out.bin")))
    expect_error(importBigMatrix(c(csv, other), file.path(dir, "two.bin"), progress = FALSE),
                 "b\\.csv has columns y, z where .*a\\.csv has y, x")
    expect_error(importBigMatrix(file.path(dir, "none.csv"), file.path(dir, "n.bin")),
                 "source .*none\\.csv does not exist")
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("a.csv", "b.csv", "out.desc"))
})

# An interrupt after the matrix was made and partly written: for CSV as the
# second of three files starts (the first is in the matrix), for a database
# while the third chunk is being stored.
interrupted <- list(
    csv = list(trace = "csvFillFile", at = 2L, source = function(d, dir) {
        parts <- split(d, rep(1:3, each = 200))
        list(source = vapply(1:3, function(i) writeCsv(parts[[i]], file.path(dir, sprintf("d%d.csv", i))), ""))
    }),
    parquet = list(trace = "writeColumn", at = 12L, source = importSources$parquet_row_groups),
    sqlite = list(trace = "importColumn", at = 12L, source = importSources$sqlite)
)
for (what in names(interrupted)) {
    test_that(sprintf("an interrupt during an import from %s leaves no file, under any name", what), {
        dir <- withr::local_tempdir()
        case <- interrupted[[what]]
        args <- case$source(importData(), dir)
        if (inherits(args$source, "DBIConnection")) on.exit(DBI::dbDisconnect(args$source), add = TRUE)
        before <- list.files(dir, all.files = TRUE, no.. = TRUE)
        calls <- new.env()
        calls$n <- 0L
        at <- case$at
        trace(case$trace, where = asNamespace("Kestrova"), print = FALSE,
              tracer = function() {
                  calls$n <- calls$n + 1L
                  if (calls$n == at)
                      signalCondition(structure(class = c("interrupt", "condition"),
                                                list(message = "", call = NULL)))
              })
        on.exit(untrace(case$trace, where = asNamespace("Kestrova")), add = TRUE)
        got <- tryCatch(do.call(importBigMatrix, c(args, list(backingfile = file.path(dir, "out.bin"),
                                                               chunk = 97L, progress = FALSE, threads = 2L))),
                        interrupt = function(e) "interrupted")
        expect_identical(got, "interrupted")
        expect_gte(calls$n, case$at)
        expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
    })
}

test_that("a CSV that grows or shrinks between the count of its lines and their reading is refused", {
    for (change in c("append", "truncate")) {
        dir <- withr::local_tempdir()
        csv <- writeCsv(importData(), file.path(dir, "d.csv"))
        trace("csvFillFile", where = asNamespace("Kestrova"), print = FALSE, tracer = function() {
            if (change == "append") cat("1,2,3,m,low\n", file = csv, append = TRUE)
            else writeLines(readLines(csv)[1:100], csv)
        })
        expect_error(importBigMatrix(csv, file.path(dir, "out.bin"), progress = FALSE, threads = 2L),
                     "d\\.csv changed while it was read")
        untrace("csvFillFile", where = asNamespace("Kestrova"))
        expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "d.csv")
    }
})

test_that("a CSV of many blocks reads the same on 1 and 4 threads, with factor()'s levels, and fits as lm", {
    # About 14 MB: several of the reader's blocks, so that threads share the
    # file, and factor levels first met in different blocks.
    dir <- withr::local_tempdir()
    set.seed(7)
    n <- 3e5
    d <- data.frame(y = round(rnorm(n), 6), x = round(runif(n) * 100, 3), k = sample(-5:5, n, TRUE),
                    g = sample(c("pear", "fig", "apple", "kiwi"), n, TRUE), stringsAsFactors = FALSE)
    d$g[n] <- "zucchini"
    d$g[2] <- "banana"
    d$x[c(7, n - 3)] <- NA
    csv <- file.path(dir, "big.csv")
    data.table::fwrite(d, csv, na = "NA")
    one <- importBigMatrix(csv, file.path(dir, "one.bin"), threads = 1L, progress = FALSE)
    four <- importBigMatrix(csv, file.path(dir, "four.bin"), threads = 4L, progress = FALSE)
    expect_identical(four[, ], one[, ])
    expect_identical(attr(four, "levels"), list(g = levels(factor(d$g))))
    ref <- utils::read.csv(csv)
    m <- four[, ]
    expect_equal(m[, "y"], ref$y, tolerance = 1e-15)
    expect_identical(m[, "k"], as.double(ref$k))
    expect_identical(m[, "g"], as.double(as.integer(factor(ref$g))))
    expect_identical(which(is.na(m[, "x"])), c(7L, as.integer(n) - 3L))
    fit <- bigLm(y ~ x + k + factor(g), data = four)
    expect_equal(unname(coef(fit)), unname(coef(lm(y ~ x + k + g, data = ref))), tolerance = 1e-10)
})

# Spellings of numbers and of missing values, against R reading the text.
test_that("the CSV reader reads every spelling of a number as R does, and NA or empty as NA", {
    dir <- withr::local_tempdir()
    values <- c("1", "-2.5", "+3", ".25", "7.", "1e3", "-1.5E-2", "0.000123", "123456789012345678901",
                "1e-300", "  4.5 ", "\"6.25\"", "Inf", "-Inf", "NA", "", "0", "-0.0", "9007199254740993")
    csv <- file.path(dir, "n.csv")
    writeLines(c("v,w", paste0(values, ",1")), csv)
    bm <- importBigMatrix(csv, file.path(dir, "n.bin"), types = c(v = "double"), progress = FALSE)
    expect_identical(bm[, "v"], suppressWarnings(as.numeric(gsub("[\" ]", "", values))))
    expect_identical(1 / bm[values == "-0.0", "v"], -Inf)
})


test_that("mangled CSV files are read or refused with an error, never a crash, in a child process", {
    # Byte flips, cut lines, stray quotes, NUL bytes, bare carriage returns
    # and one very long field: the native reader must end every one of them
    # with a value or an importBigMatrix error, and leave no file.
    dir <- withr::local_tempdir()
    set.seed(2601)
    good <- c("y,x,g", sprintf("%.6f,%d,%s", rnorm(400), 1:400, sample(c("a", "b"), 400, TRUE)))
    base <- charToRaw(paste0(paste(good, collapse = "\n"), "\n"))
    specials <- c(charToRaw("\",\r\ne.-+ 9NA"), as.raw(0L))
    for (i in 1:30) {
        b <- base
        at <- sample(length(b), sample(1:6, 1))
        b[at] <- sample(specials, length(at), TRUE)
        if (i %% 5 == 0) b <- b[seq_len(sample(length(b), 1))]
        writeBin(b, file.path(dir, sprintf("m%02d.csv", i)))
    }
    writeLines(c("y,x", paste0(strrep("7", 3e5), ",1"), "1,2"), file.path(dir, "m31.csv"))
    out <- file.path(dir, "out")
    dir.create(out)
    code <- sprintf('
        library(Kestrova)
        for (f in list.files("%s", pattern = "^m.*csv$", full.names = TRUE)) {
            r <- tryCatch({ importBigMatrix(f, file.path("%s", "o.bin"), progress = FALSE, threads = 2L); "read" },
                          error = function(e) if (startsWith(conditionMessage(e), "importBigMatrix: ")) "refused"
                                              else paste("other:", conditionMessage(e)))
            cat(basename(f), r, "\\n")
            unlink(list.files("%s", full.names = TRUE))
        }', dir, out, out)
    log <- file.path(dir, "log.txt")
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = log, stderr = log)
    lines <- readLines(log)
    expect_identical(status, 0L, info = paste(tail(lines, 5), collapse = "\n"))
    results <- grep("^m[0-9]+\\.csv ", lines, value = TRUE)
    expect_length(results, 31L)
    expect_false(any(grepl("other:", results)), info = paste(grep("other:", results, value = TRUE), collapse = "\n"))
    expect_length(list.files(out, all.files = TRUE, no.. = TRUE), 0L)
})

test_that("a parquet import reads one row group at a time, never the whole file, and reads the same without row groups", {
    skip_if_not_installed("nanoparquet")
    dir <- withr::local_tempdir()
    d <- importData()
    f <- importSources$parquet_row_groups(d, dir)$source
    read <- get0("read_parquet_row_group", envir = asNamespace("nanoparquet"), inherits = FALSE)
    skip_if(!is.function(read), "this nanoparquet has no row-group reader")
    groups <- integer(0)
    replaceInPackage("parquetGroupReader", function() function(file, g) {
        groups <<- c(groups, g)
        read(file, g)
    })
    trace("read_parquet", tracer = quote(stop("the whole file was read")), print = FALSE,
          where = asNamespace("nanoparquet"))
    traced <- TRUE
    on.exit(if (traced) untrace("read_parquet", where = asNamespace("nanoparquet")), add = TRUE)
    bm <- importBigMatrix(f, file.path(dir, "g.bin"), progress = FALSE)
    expect_identical(groups, 0:4)
    untrace("read_parquet", where = asNamespace("nanoparquet"))
    traced <- FALSE
    # A nanoparquet without the row-group reader: a column of the file at a time.
    replaceInPackage("parquetGroupReader", function() NULL)
    byColumn <- importBigMatrix(f, file.path(dir, "c.bin"), progress = FALSE)
    expect_identical(byColumn[, ], bm[, ])
    expect_identical(attr(byColumn, "levels"), attr(bm, "levels"))
    expect_identical(bm[, "g"], as.double(as.integer(factor(d$g))))
    expect_identical(bm[, "x"], d$x)
})

# A real Ctrl-C (SIGINT to a child R process) at each step of the import's
# naming of its files: R handles it at its next check, between any two R
# calls, so it is raised here just after a file took its final name. The
# import must end with no temporary file and either none of its final names
# or all of them, whole.
test_that("an interrupt while an import's files take their names leaves none of them or a whole import", {
    for (at in 1:3) {
        dir <- withr::local_tempdir()
        d <- importData()
        writeCsv(d, file.path(dir, "d.csv"))
        saveRDS(d, file.path(dir, "d.rds"))
        got <- interruptAtCall(dir, "placeFile", at,
                               "m <- importBigMatrix('d.csv', 'out.bin', progress = FALSE, threads = 1L)", c(
            "final <- file.exists(c('out.bin', 'out.levels.rds', 'out.desc'))",
            "whole <- all(final) && {",
            "  x <- attach.big.matrix('out.desc'); d <- readRDS('d.rds')",
            "  isTRUE(all.equal(unname(x[, 'y']), d$y))}",
            "saveRDS(list(r = r, calls = calls, final = final, whole = whole,",
            "             files = setdiff(list.files(all.files = TRUE, no.. = TRUE),",
            "                             c('d.csv', 'd.rds', 'moment.R', 'case.log'))), 'result.rds')"))
        label <- sprintf("an interrupt after the %d. file took its name", at)
        if (is.null(got$result)) {
            fail(paste(label, ": the child process died\n", got$log))
            next
        }
        res <- got$result
        expect_identical(res$r, "interrupted", label = label, info = got$log)
        expect_gte(res$calls, at)
        expect_true(!any(res$final) || res$whole, label = paste(label, ": none of the names, or a whole import"))
        expect_identical(sort(res$files), sort(c("out.bin", "out.levels.rds", "out.desc")[res$final]),
                         label = paste(label, ": no other file"))
    }
})
