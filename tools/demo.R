# The demo: a model matrix of a few GB on disk, built a column at a time and
# never held in R, fitted in place; the time against lm() on a subset that
# fits in memory; the fit's peak memory against the size of the matrix.
#
# Environment:
#   KESTROVA_DEMO_GB    size of the matrix in GB (default 2.5); smaller when
#                       the disk of the temporary directory is short
#   KESTROVA_DEMO_COLS  columns, the intercept included (default 20)
suppressPackageStartupMessages({
    library(bigmemory)
    library(Kestrova)
})

start <- proc.time()[["elapsed"]]
say <- function(...) {
    at <- proc.time()[["elapsed"]] - start
    cat(sprintf("[%02d:%02d] ", as.integer(at %/% 60), as.integer(at %% 60)), sprintf(...), "\n", sep = "")
    flush.console()
}
mb <- function(bytes) sprintf("%.0f MB", bytes / 2^20)

# Memory figures of this process from the kernel, in bytes.
status <- function() {
    lines <- readLines("/proc/self/status")
    field <- function(name) {
        line <- grep(paste0("^", name, ":"), lines, value = TRUE)
        if (!length(line)) return(NA_real_)
        as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    c(hwm = field("VmHWM"), rss = field("VmRSS"), anon = field("RssAnon"),
      file = field("RssFile") + field("RssShmem"))
}
# Writing 5 to clear_refs makes VmHWM start again from the current RSS.
reset_peak <- function() {
    ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                   warning = function(w) FALSE)
    invisible(ok)
}

# The fit whose memory is measured runs in an R process of its own: in this
# one, memory that the build freed stays with the allocator and would be
# reused unseen.
args <- commandArgs(TRUE)
if (length(args) == 3L && args[[1L]] == "--fit") {
    x <- attach.big.matrix(args[[2L]])
    y <- readBin(args[[3L]], "double", nrow(x))
    # Every page of the file is made resident first, so that the pages the
    # fit reads do not count as memory of the fit.
    invisible(colSums(x))
    invisible(gc())
    before <- status()
    measured <- reset_peak()
    seconds <- system.time(fit <- bigLm(x, y))[["elapsed"]]
    after <- status()
    saveRDS(list(before = before, after = after, measured = measured, seconds = seconds),
            paste0(args[[3L]], ".rds"))
    quit(save = "no")
}

gb <- as.numeric(Sys.getenv("KESTROVA_DEMO_GB", "2.5"))
p <- as.integer(Sys.getenv("KESTROVA_DEMO_COLS", "20"))
if (is.na(gb) || gb <= 0) stop("KESTROVA_DEMO_GB must be a positive number of GB")
if (is.na(p) || p < 2) stop("KESTROVA_DEMO_COLS must be a whole number of at least 2")

dir <- tempfile("kestrova-demo-")
dir.create(dir)
free <- tryCatch({
    df <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)
    as.numeric(strsplit(df[length(df)], "[[:space:]]+")[[1]][4]) * 1024
}, error = function(e) NA_real_)
wanted <- gb * 1e9
# Leave half of the free disk, and a GB, to everyone else.
room <- if (is.na(free)) wanted else max(0, (free - 1e9) / 2)
if (room < wanted) {
    say("only %s free in %s: the matrix shrinks from %.1f GB to %.2f GB", mb(free), dir, gb, room / 1e9)
    wanted <- room
}
n <- floor(wanted / (8 * p))
if (n < 10 * p) stop("not enough free disk in ", dir, " for the demo")
chunk <- 2^20

say("Building a file-backed %.0f x %d big.matrix of doubles (%s) in %s,", n, p, mb(8 * n * p), dir)
say("a column at a time in blocks of %d rows; y is accumulated block by block, X is never in R", chunk)
x <- filebacked.big.matrix(n, p, type = "double", backingpath = dir,
                           backingfile = "x.bin", descriptorfile = "x.desc",
                           dimnames = list(NULL, c("(Intercept)", paste0("x", seq_len(p - 1)))))
set.seed(42)
beta <- c(2, seq(-1, 1, length.out = p - 1))
y <- numeric(n)
for (j in seq_len(p)) {
    for (first in seq(1, n, by = chunk)) {
        rows <- first:min(n, first + chunk - 1)
        column <- if (j == 1) rep(1, length(rows)) else rnorm(length(rows))
        x[rows, j] <- column
        y[rows] <- y[rows] + beta[j] * column
    }
    if (j == 1 || j == p || j %% 5 == 0) say("  column %d of %d written", j, p)
}
for (first in seq(1, n, by = chunk)) {
    rows <- first:min(n, first + chunk - 1)
    y[rows] <- y[rows] + rnorm(length(rows))
}
flush(x)
size <- file.size(file.path(dir, "x.bin"))
say("The backing file holds %s; y, in R, %s", mb(size), mb(8 * n))

say("Fitting y ~ X in place by Cholesky (bigLm, method = \"llt\") ...")
fit_time <- system.time(fit <- bigLm(x, y))[["elapsed"]]
say("  done in %.1f s", fit_time)
print(summary(fit))

say("Fitting the same by QR of row tiles (method = \"qr\"), which keeps the digits of lm's QR ...")
qr_time <- system.time(fit_qr <- bigLm(x, y, method = "qr"))[["elapsed"]]
say("  done in %.1f s; largest difference from the Cholesky coefficients %.2g",
    qr_time, max(abs(coef(fit_qr) - coef(fit))))
rm(fit_qr)

m <- min(n, 1e6)
say("Against lm() on the first %.0f rows, which fit in RAM ...", m)
head_rows <- sub.big.matrix(x, firstRow = 1, lastRow = m)
small_time <- system.time(small <- bigLm(head_rows, y[1:m]))[["elapsed"]]
copy_time <- system.time(X <- x[1:m, ])[["elapsed"]]
ym <- y[1:m]
lm_time <- system.time(base <- stats::lm(ym ~ 0 + X))[["elapsed"]]
say("  bigLm on a view of those rows, in place: %.2f s", small_time)
say("  copy of those rows into R, x[1:%.0f, ]: %.2f s (%s); lm() on the copy: %.2f s",
    m, copy_time, mb(8 * m * p), lm_time)
say("  lm() with its copy, on one thread, takes %.1f x as long as bigLm on %d threads; largest difference of the coefficients %.2g",
    (copy_time + lm_time) / small_time, kestrovaThreads(), max(abs(coef(small) - unname(coef(base)))))
rm(X, base, small)

say("The same fit again, in a fresh R process that attaches the file, to measure its memory ...")
yfile <- file.path(dir, "y.bin")
writeBin(y, yfile)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
status_child <- system2(file.path(R.home("bin"), "Rscript"),
                        c(shQuote(script), "--fit", shQuote(file.path(dir, "x.desc")), shQuote(yfile)))
child <- if (status_child == 0 && file.exists(paste0(yfile, ".rds"))) readRDS(paste0(yfile, ".rds"))
if (is.null(child) || !child$measured || anyNA(c(child$before, child$after))) {
    say("  not measured: the child process failed, or this system lacks /proc/self/clear_refs or RssFile")
} else {
    b <- child$before
    a <- child$after
    # VmHWM counts the resident pages of the backing file too; they were all
    # resident before the fit, so the peak less them is the fit's own.
    own_peak <- a[["hwm"]] - max(b[["file"]], a[["file"]])
    extra <- own_peak - b[["anon"]]
    say("  fit in %.1f s; file-backed pages resident %s before, %s after (the file is %s)",
        child$seconds, mb(b[["file"]]), mb(a[["file"]]), mb(size))
    say("  memory of the process besides those pages: %s before the fit (R, y), peak %s during it",
        mb(b[["anon"]]), mb(own_peak))
    say("  so the fit needed %s beyond that, %.2f%% of the matrix's %s;", mb(extra), 100 * extra / size, mb(size))
    say("  of it, %s are the fitted values and residuals it returns (2 vectors of n doubles)", mb(2 * 8 * n))
}
cores <- kestrovaThreads()
say("Threads: the same fit on 1 and on %d threads (kestrovaThreads()), without residuals ...", cores)
one <- system.time(f1 <- bigLm(x, y, threads = 1, residuals = FALSE))[["elapsed"]]
many <- system.time(fk <- bigLm(x, y, threads = cores, residuals = FALSE))[["elapsed"]]
say("  1 thread %.2f s, %d threads %.2f s: %.1f x faster; the coefficients are identical: %s",
    one, cores, many, one / max(many, 1e-3), identical(coef(f1), coef(fk)))
rm(fit, x)
invisible(gc())
unlink(dir, recursive = TRUE)
say("Done; the backing file is removed.")
