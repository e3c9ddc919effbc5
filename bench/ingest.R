# Getting data in: importBigMatrix against bigmemory::read.big.matrix and
# data.table::fread (CSV), and nanoparquet::read_parquet (parquet), with the
# time of a fit on the imported matrix for scale. Run by hand from the
# package root, with Kestrova installed in the library R_LIBS names:
#     Rscript bench/ingest.R                               # 2e6 x 10, under 2 minutes
#     KESTROVA_INGEST_ROWS=2e7 Rscript bench/ingest.R      # the 4 GB file
# KESTROVA_INGEST_THREADS sets the threads (default 4); KESTROVA_INGEST_DIGITS=full
# writes the doubles with all their digits (the 4 GB file at 2e7 rows) where the
# default rounds them to 6 decimals; KESTROVA_INGEST_CASES, a regular expression,
# picks the cases; KESTROVA_INGEST_PARQUET=0 leaves parquet out. Each case runs in
# an R process of its own, after one untimed read of the file in another process
# to warm the page cache (in the same process, the read would raise R's
# collection threshold to the size of the file, and the heap peak of the case
# with it), and reports its elapsed time, the peak of R's heap over the case
# (gc(reset = TRUE) then gc()'s max used) and the process's peak resident size
# (VmHWM). Writes bench/ingest.md.
suppressPackageStartupMessages({ library(data.table); library(bigmemory); library(Kestrova) })
n <- as.numeric(Sys.getenv("KESTROVA_INGEST_ROWS", "2e6"))
threads <- as.integer(Sys.getenv("KESTROVA_INGEST_THREADS", "4"))
p <- 10L
dir <- tempfile("kestrova-ingest-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
csv <- file.path(dir, "d.csv")
parquet <- file.path(dir, "d.parquet")
hasParquet <- requireNamespace("nanoparquet", quietly = TRUE) && Sys.getenv("KESTROVA_INGEST_PARQUET") != "0"
fullDigits <- Sys.getenv("KESTROVA_INGEST_DIGITS") == "full"

# Nine doubles and an integer column, written a million rows at a time.
set.seed(26)
block <- 1e6
for (a in seq(1, n, by = block)) {
    k <- min(block, n - a + 1)
    x <- rnorm(k * (p - 1))
    d <- as.data.table(matrix(if (fullDigits) x else round(x, 6), ncol = p - 1,
                              dimnames = list(NULL, c("y", paste0("x", seq_len(p - 2))))))
    d[, k := sample.int(100L, k, TRUE)]
    d[, y := y + x1 - 0.5 * x2]
    fwrite(d, csv, append = a > 1)
    if (hasParquet) {
        if (a == 1) nanoparquet::write_parquet(d, parquet) else nanoparquet::append_parquet(d, parquet)
    }
}
rm(d)
invisible(gc())
# Written to the disk before the cases, as a user's file is: dirty pages of
# the files being written back while a case writes its own output made the
# parquet import's system time 2 to 4 times what it is on a file written
# long before.
invisible(system2("sync", c(csv, if (hasParquet) parquet)))

case <- function(setup, timed) {
    # The warm-up, a process of its own: only the page cache carries over.
    if (nzchar(setup[[1L]])) system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(sprintf('
        suppressPackageStartupMessages(library(data.table))
        csv <- "%s"; parquet <- "%s"; threads <- %d
        %s', csv, parquet, threads, setup[[1L]]))))
    code <- sprintf('
        suppressPackageStartupMessages({ library(data.table); library(bigmemory); library(Kestrova) })
        hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
            grep("VmHWM", readLines("/proc/self/status"), value = TRUE))) * 1024
        dir <- "%s"; csv <- "%s"; parquet <- "%s"; threads <- %d
        %s
        gc(reset = TRUE); used0 <- sum(gc()[, 2])
        t <- system.time({ %s })[["elapsed"]]
        heap <- sum(gc()[, 6]) - used0
        cat(t, heap, hwm(), "\\n")', dir, csv, parquet, threads, setup[[2L]], timed)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
    unlink(list.files(dir, pattern = "^(out|rbm)", full.names = TRUE))
    v
}
# Reads the file once, in a process of its own, so that every timed case
# starts from a warm cache. Each case: the warm-up, the untimed setup in the
# case's process, and the timed code.
warm <- 'invisible(readBin(csv, "raw", 1)); invisible(fread(csv, nThread = threads, showProgress = FALSE))'
warmParquet <- 'invisible(nanoparquet::read_parquet(parquet))'
cases <- list(
    "data.table::fread into RAM" = c(warm, "", 'x <- fread(csv, nThread = threads, showProgress = FALSE)'),
    "bigmemory::read.big.matrix (file-backed)" = c(warm, "",
        'x <- read.big.matrix(csv, header = TRUE, sep = ",", type = "double", backingfile = "rbm.bin",
                              descriptorfile = "rbm.desc", backingpath = dir)'),
    "importBigMatrix, CSV" = c(warm, "",
        'x <- importBigMatrix(csv, file.path(dir, "out.bin"), threads = threads, progress = FALSE)'),
    "importBigMatrix, CSV, 1 thread" = c(warm, "",
        'x <- importBigMatrix(csv, file.path(dir, "out.bin"), threads = 1L, progress = FALSE)'),
    "bigLm(y ~ ., data = csv), straight from the file" = c(warm, "",
        'fit <- bigLm(y ~ ., data = csv, threads = threads)'),
    "bigLm(y ~ .) on the imported matrix" = c(warm, paste(
        'x <- importBigMatrix(csv, file.path(dir, "out.bin"), threads = threads, progress = FALSE)',
        '; f <- as.formula(paste("y ~", paste(colnames(x)[-1], collapse = " + ")))',
        '; invisible(bigLm(f, data = x, threads = threads))'),
        'fit <- bigLm(f, data = x, threads = threads)')
)
if (hasParquet) cases <- c(cases, list(
    "nanoparquet::read_parquet into RAM" = c(warmParquet, "", 'x <- nanoparquet::read_parquet(parquet)'),
    "importBigMatrix, parquet" = c(warmParquet, "",
        'x <- importBigMatrix(parquet, file.path(dir, "out.bin"), progress = FALSE)'),
    "bigLm(y ~ ., data = parquet), straight from the file" = c(warmParquet, "",
        'fit <- bigLm(y ~ ., data = parquet, threads = threads)')
))
pick <- Sys.getenv("KESTROVA_INGEST_CASES")
if (nzchar(pick)) cases <- cases[grepl(pick, names(cases))]
# The median of 3 runs: the machine is shared, and one slow run is noise.
rounds <- as.integer(Sys.getenv("KESTROVA_INGEST_ROUNDS", "3"))
loadAverage <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
loadBefore <- loadAverage()
res <- lapply(cases, function(cs) do.call(rbind, lapply(seq_len(rounds), function(i) case(cs[1:2], cs[[3]]))))
best <- t(vapply(res, function(r) c(time = stats::median(r[, 1]), heap = max(r[, 2]), hwm = max(r[, 3])), numeric(3)))

mb <- function(b) sprintf("%.0f", b / 2^20)
tab <- data.frame(case = rownames(best), `seconds (median)` = sprintf("%.2f", best[, "time"]),
                  `R heap peak MB` = mb(best[, "heap"] * 2^20), `peak resident MB` = mb(best[, "hwm"]),
                  check.names = FALSE)
# Ratios of the cases that ran (KESTROVA_INGEST_CASES may leave some out).
time <- function(a) if (a %in% rownames(best)) best[a, "time"] else NA
ratio <- function(a, b) time(a) / time(b)
imp <- "importBigMatrix, CSV"
lines <- c(
    "# Getting data in: CSV and parquet into a big.matrix",
    "",
    sprintf("`Rscript bench/ingest.R` on %s, %s, R %s, %d threads; a CSV of %.0f rows x %d columns",
            Sys.Date(), Sys.info()[["nodename"]], getRversion(), threads, n, p),
    sprintf("(%.0f MB; nine doubles with %s and an integer column)%s.",
            file.size(csv) / 2^20, if (fullDigits) "all their digits" else "6 decimals",
            if (hasParquet) sprintf(" and the same data as parquet (%.0f MB)", file.size(parquet) / 2^20) else ""),
    sprintf(paste("Each case runs in a fresh R process on a page cache warmed by another process;",
                  "the time is the median of %d runs."), rounds),
    sprintf("Load average (1, 5, 15 min) before the cases: %s; after: %s.", loadBefore, loadAverage()),
    "R's heap peak is gc()'s max used over the case; the peak resident size counts",
    "the pages of the output file the process has mapped, so for a file-backed",
    "import it grows with the output, not with what R holds. R's heap peak counts",
    "garbage not yet collected: it follows R's collection threshold, not the file.",
    "",
    "The parquet import reads one row group at a time (nanoparquet's row-group reader) and",
    "writes each column of it into the backing file with pwrite; the fit straight from parquet",
    "writes the model's columns of a chunk of row groups into a matrix of its own and fits it.",
    "Both collect the young garbage of the row groups every 256 MB. nanoparquet's footer reader",
    "(read_parquet_metadata, which both need for the row groups' sizes) allocates a vector of",
    "about the file's size and touches a few MB of it: R's heap peak of a parquet case counts",
    "that allocation, which is never resident; the peak resident size is the memory used.",
    "",
    knitr::kable(tab, format = "pipe", align = "lrrr"),
    "",
    "| ratio | value |",
    "| --- | ---: |",
    sprintf("| read.big.matrix / importBigMatrix | %.2f |", ratio("bigmemory::read.big.matrix (file-backed)", imp)),
    sprintf("| importBigMatrix / fread into RAM | %.2f |", ratio(imp, "data.table::fread into RAM")),
    sprintf("| importBigMatrix / bigLm fit on it | %.2f |", ratio(imp, "bigLm(y ~ .) on the imported matrix")),
    sprintf("| bigLm straight from the CSV / importBigMatrix then bigLm | %.2f |",
            time("bigLm(y ~ ., data = csv), straight from the file") /
            (time(imp) + time("bigLm(y ~ .) on the imported matrix"))),
    if (hasParquet) sprintf("| importBigMatrix (parquet) / read_parquet | %.2f |",
                            ratio("importBigMatrix, parquet", "nanoparquet::read_parquet into RAM")),
    if (hasParquet) sprintf("| bigLm straight from the parquet / importBigMatrix (parquet) then bigLm | %.2f |",
                            time("bigLm(y ~ ., data = parquet), straight from the file") /
                            (time("importBigMatrix, parquet") + time("bigLm(y ~ .) on the imported matrix")))
)
# KESTROVA_INGEST_OUT: where the table goes (the 4 GB run keeps its own).
writeLines(lines, Sys.getenv("KESTROVA_INGEST_OUT", "bench/ingest.md"))
cat(lines, sep = "\n")
