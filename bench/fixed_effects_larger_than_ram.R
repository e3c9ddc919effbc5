# A fit with absorbed fixed effects on a file-backed panel larger than the
# machine's RAM: y ~ x1 + ... + x5 | g and | g + h, g of 1e5 levels and h of
# 1e3, whose dummy columns alone would need n x 1e5 doubles. The panel is
# written chunk by chunk into a new backing file, then each fit runs in a
# child process that only attaches its descriptor, while this process reads
# the child's /proc/<pid>/status four times a second for its peak anonymous
# memory (what the fit allocates: the per-level sums, the Gram, R's heap)
# apart from the pages of the mapped file (which the kernel gives back under
# pressure). Run by hand from the package root, with Kestrova installed in
# the library path (not part of CI: it writes tens of GB):
#
#   Rscript bench/fixed_effects_larger_than_ram.R [--rows=4.2e8] [--threads=8]
#
#   --rows=N      rows of the panel (default 4.2e8: 8 columns of doubles, 26.9 GB)
#   --threads=T   threads of the fits (default 8)
#   --dir=DIR     where the backing file goes (default bench/bigdata, which git
#                 and R CMD build ignore); it needs room for the file plus 5 GB,
#                 or the script stops before writing anything
#   --keep        keep the backing file and its descriptor
#   --out=FILE    the report (default bench/fixed_effects_larger_than_ram.md)

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
source(file.path(bench_dir, "options.R"))
known <- c("rows", "threads", "dir", "keep", "out")
refuseUnknownOptions(known)
n <- as.numeric(opt("rows", 4.2e8))
threads <- as.integer(opt("threads", 8L))
if (is.na(n) || n < 1e5 || n != trunc(n)) stop("--rows must be a whole number of at least 1e5", call. = FALSE)
if (is.na(threads) || threads < 1L) stop("--threads must be a whole number of at least 1", call. = FALSE)
dir <- opt("dir", file.path("bench", "bigdata"))
out <- opt("out", file.path("bench", "fixed_effects_larger_than_ram.md"))
keep <- isTRUE(opt("keep", FALSE))
suppressPackageStartupMessages({ library(bigmemory); library(Kestrova) })
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }
gb <- function(bytes) bytes / 1e9
loadAvg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
memTotal <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) * 1024

cols <- c("y", paste0("x", 1:5), "g", "h")
bytes <- n * length(cols) * 8
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
dir <- normalizePath(dir)
free <- as.numeric(system2("df", c("-B1", "--output=avail", shQuote(dir)), stdout = TRUE)[2L])
if (!is.finite(free) || free < bytes + 5e9)
    stop(sprintf("%s has %.1f GB free; the panel needs %.1f GB plus 5 GB", dir, gb(free), gb(bytes)), call. = FALSE)
backing <- "fe-panel.bin"
descriptor <- "fe-panel.desc"
if (file.exists(file.path(dir, backing)) || file.exists(file.path(dir, descriptor)))
    stop(sprintf("%s already holds %s or %s: remove them first", dir, backing, descriptor), call. = FALSE)
# Removed at exit, also when a step fails (on.exit does not run at a script's top level).
cleaner <- new.env()
if (!keep) invisible(reg.finalizer(cleaner, function(e) unlink(file.path(dir, c(backing, descriptor))), onexit = TRUE))
startLoad <- loadAvg()
say("panel: %.3g rows x %d doubles, %.1f GB (%.2f times the RAM, %.1f GB)", n, length(cols), gb(bytes),
    bytes / memTotal, gb(memTotal))

# The panel, chunk by chunk: x ~ N(0, 1), g and h uniform over their levels,
# y = x b + g / 1e4 + h / 100 + N(0, 1), each chunk from a seed of its own.
b <- c(1, -1, 0.5, 2, 0)
fill <- system.time({
    x <- filebacked.big.matrix(n, length(cols), type = "double", backingfile = backing,
                               descriptorfile = descriptor, backingpath = dir,
                               dimnames = list(NULL, cols))
    chunk <- 5e6
    for (k in seq_len(ceiling(n / chunk))) {
        rows <- ((k - 1) * chunk + 1):min(n, k * chunk)
        set.seed(k)
        X <- matrix(rnorm(length(rows) * 5), ncol = 5)
        g <- sample.int(1e5, length(rows), TRUE)
        h <- sample.int(1e3, length(rows), TRUE)
        y <- drop(X %*% b) + g / 1e4 + h / 100 + rnorm(length(rows))
        x[rows, ] <- cbind(y, X, g, h)
        if (k %% 10 == 0) say("  filled %.3g rows", max(rows))
    }
    flush(x)
    rm(x, X, g, h, y)
    invisible(gc())
})[["elapsed"]]
say("fill: %.1f s", fill)

# One fit in a child process that attaches the descriptor; its memory read
# from /proc while it runs.
status <- function(pid) {
    s <- tryCatch(readLines(sprintf("/proc/%d/status", pid)), error = function(e) character())
    kb <- function(key) {
        v <- grep(paste0("^", key, ":"), s, value = TRUE)
        if (length(v)) as.numeric(gsub("[^0-9]", "", v)) * 1024 else NA
    }
    c(anon = kb("RssAnon"), file = kb("RssFile"), hwm = kb("VmHWM"))
}
fitChild <- function(formula) {
    res <- tempfile(fileext = ".rds")
    code <- sprintf(paste(
        "suppressPackageStartupMessages({library(bigmemory); library(Kestrova)})",
        "x <- attach.big.matrix(file.path('%s', '%s'))",
        "t <- system.time(f <- bigLm(%s, data = x, threads = %d))[['elapsed']]",
        "saveRDS(list(seconds = t, coef = coef(f), se = sqrt(diag(vcov(f))), sweeps = f$sweeps, nobs = nobs(f)), '%s')",
        sep = "; "), dir, descriptor, formula, threads, res)
    script <- tempfile(fileext = ".R")
    writeLines(code, script)
    pid <- sys::exec_background(file.path(R.home("bin"), "Rscript"), script)
    peak <- c(anon = 0, file = 0, hwm = 0)
    repeat {
        st <- status(pid)
        if (all(is.na(st))) break
        peak <- pmax(peak, st, na.rm = TRUE)
        if (!is.na(sys::exec_status(pid, wait = FALSE))) break
        Sys.sleep(0.25)
    }
    rc <- sys::exec_status(pid)
    if (rc != 0 || !file.exists(res)) stop(sprintf("the fit of %s failed (status %d)", formula, rc), call. = FALSE)
    r <- readRDS(res)
    r$peak <- peak
    r
}
if (!requireNamespace("sys", quietly = TRUE)) stop("this script needs the sys package", call. = FALSE)
fits <- list(
    one = fitChild("y ~ x1 + x2 + x3 + x4 + x5 | g"),
    two = fitChild("y ~ x1 + x2 + x3 + x4 + x5 | g + h"))
endLoad <- loadAvg()
for (k in names(fits)) say("%s: %.1f s, sweeps %s, peak RssAnon %.0f MB, RssFile %.0f MB, max |b - truth| %.2g",
                           k, fits[[k]]$seconds, fits[[k]]$sweeps, fits[[k]]$peak[["anon"]] / 1e6,
                           fits[[k]]$peak[["file"]] / 1e6, max(abs(fits[[k]]$coef - b)))

row <- function(model, f) sprintf("| `%s` | %.1f | %s | %.0f | %.0f | %.0f | %.2g | %.2g |",
                                  gsub("|", "\\|", model, fixed = TRUE), f$seconds,
                                  f$sweeps, f$peak[["anon"]] / 1e6, f$peak[["file"]] / 1e6, f$peak[["hwm"]] / 1e6,
                                  max(abs(f$coef - b)), max(f$se))
lines <- c(
    "# Fixed effects absorbed on a panel larger than RAM",
    "",
    sprintf("Written by `Rscript bench/fixed_effects_larger_than_ram.R --rows=%.3g --threads=%d` on %s UTC, Kestrova %s, %s.",
            n, threads, format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), utils::packageVersion("Kestrova"),
            R.version.string),
    "",
    sprintf(paste("- Panel: %.3g rows of y, x1..x5, g (1e5 levels) and h (1e3 levels), doubles, file-backed:",
                  "%.1f GB, %.2f times this machine's RAM (%.1f GB). The dummy columns of g alone would",
                  "need %.3g TB."), n, gb(bytes), bytes / memTotal, gb(memTotal), n * 1e5 * 8 / 1e12),
    sprintf("- Fill (written chunk by chunk of 5e6 rows, then flushed): %.0f s.", fill),
    sprintf("- Load average %s at the start, %s at the end (the machine is shared).", startLoad, endLoad),
    sprintf("- Each fit: a child process that attaches the descriptor and calls `bigLm(formula, data = x, threads = %d)`,",
            threads),
    "  with the default vcov (clustered by g). Its memory is read from /proc four times a second.",
    "",
    "| model | seconds | sweeps | peak RssAnon MB | peak RssFile MB | VmHWM MB | max abs(b - truth) | max se |",
    "|---|---:|---:|---:|---:|---:|---:|---:|",
    row("y ~ x1..x5 | g", fits$one),
    row("y ~ x1..x5 | g + h", fits$two),
    "",
    paste("RssAnon is the memory the fit process allocated: R itself, the per-level sums of each factor,",
          "the Gram, the engine's tiles. RssFile and VmHWM count the pages of the mapped panel while",
          "they are resident; the kernel reclaims them under pressure, so they are bounded by the page",
          "cache the machine can give, not by the panel. The coefficients' error is the noise's size",
          "(the truth is b = (1, -1, 0.5, 2, 0)).")
)
writeLines(lines, out)
say("wrote %s", out)
