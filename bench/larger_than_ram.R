# A least-squares fit on a file-backed big.matrix larger than the machine's
# RAM: the fill, the fit with the file's pages dropped from the page cache
# (cold) and the same fit right after (warm), their peak resident memory, and
# the coefficients' error against the ones the response was made from.
# Run by hand from the package root, with Kestrova installed in the library
# path (not part of CI: it writes tens of GB and takes several minutes):
#
#   Rscript bench/larger_than_ram.R [--rows=7e7] [--cols=50] [--threads=8]
#
# Options:
#   --rows=N --cols=P  size of X, the model matrix; its first column is ones
#                      (the intercept), the others N(0, 1) (default 7e7 x 50,
#                      28 GB of doubles)
#   --threads=T        threads of the fits (default 8), when bigLm takes them
#   --method=M         bigLm's method (default "llt")
#   --dir=DIR          where the backing file goes (default bench/bigdata,
#                      which git and R CMD build ignore); it needs room for X
#                      plus 10 GB, or the script stops before writing anything
#   --keep             keep the backing file, its descriptor and y (y.rds)
#   --out=FILE         the report whose "Larger than RAM" section is written or
#                      replaced (default bench/report.md; the rest of the file
#                      is kept). When X fits in RAM and --out is not given,
#                      the section is printed only: a small trial run does not
#                      replace the committed figures.
#   --seed=S           seed of the data (default 20240913)

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
source(file.path(bench_dir, "options.R"))
known <- c("rows", "cols", "threads", "method", "dir", "keep", "out", "seed")
refuseUnknownOptions(known)
whole <- function(name, default, lo) {
    v <- suppressWarnings(as.numeric(opt(name, default)))
    if (length(v) != 1L || is.na(v) || v < lo || v != trunc(v))
        stop(sprintf("--%s must be a whole number of at least %g, not \"%s\"", name, lo, opt(name)), call. = FALSE)
    v
}
n <- whole("rows", 7e7, 2)
p <- whole("cols", 50, 2)
threads <- as.integer(whole("threads", 8, 1))
seed <- as.integer(whole("seed", 20240913, 0))
method <- opt("method", "llt")
keep <- isTRUE(opt("keep", FALSE))
if (n >= 2^31) stop("--rows must be below 2^31: y is an R vector and n an R integer", call. = FALSE)
if (n <= p) stop("--rows must exceed --cols", call. = FALSE)

pkg_dir <- dirname(bench_dir)
data_dir <- opt("dir", file.path(bench_dir, "bigdata"))
dir.create(data_dir, recursive = TRUE, showWarnings = FALSE)
data_dir <- normalizePath(data_dir, mustWork = TRUE)
name <- sprintf("X_%.0fx%.0f", n, p)
bin_file <- file.path(data_dir, paste0(name, ".bin"))
desc_file <- file.path(data_dir, paste0(name, ".desc"))
y_file <- file.path(data_dir, paste0(name, ".y.rds"))
if (file.exists(bin_file) || file.exists(desc_file))
    stop(sprintf("%s already exists (kept by an earlier --keep run?): delete it, or give another --dir",
                 bin_file), call. = FALSE)
out_given <- !is.null(opt("out"))
out_file <- opt("out", file.path(bench_dir, "report.md"))

say <- function(...) cat(sprintf(...), "\n", sep = "")
sh <- function(cmd, args = character()) {
    out <- suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE))
    paste(out, collapse = "\n")
}
gb <- function(bytes) bytes / 1e9
`%||%` <- function(a, b) if (is.null(a)) b else a
now <- function() as.numeric(Sys.time())

suppressPackageStartupMessages({
    library(bigmemory)
    library(Kestrova)
})

## ---- the machine and the room on the disk ------------------------------------

meminfo_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/meminfo"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
}
ram <- meminfo_kb("MemTotal") * 1024
x_bytes <- n * p * 8
y_bytes <- n * 8
df_line <- strsplit(tail(system2("df", c("-P", "-B1", shQuote(data_dir)), stdout = TRUE), 1), "[[:space:]]+")[[1]]
disk <- list(device = df_line[1], size = as.numeric(df_line[2]), avail = as.numeric(df_line[4]),
             mount = df_line[6])
# The disk is shared: leave 10 GB to the others, and y.rds its room when kept.
need <- x_bytes + 10e9 + if (keep) y_bytes else 0
if (disk$avail < need)
    stop(sprintf(paste("not enough room in %s: X needs %.1f GB and 10 GB are left free for others,",
                       "so %.1f GB are needed, but %s has %.1f GB free; give another --dir or fewer --rows"),
                 data_dir, gb(x_bytes), gb(need), disk$mount, gb(disk$avail)), call. = FALSE)
dev <- basename(disk$device)
rota <- suppressWarnings(readLines(file.path("/sys/block", sub("[0-9]+$", "", dev), "queue/rotational")))
cpu <- sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
machine <- list(cpu = cpu, cores = parallel::detectCores(), ram = ram,
                disk = sprintf("%s (%s, %.0f GB, %.0f GB free before the run, %s)", disk$device, disk$mount,
                               gb(disk$size), gb(disk$avail),
                               if (length(rota) && rota == "1") "reported as rotational" else
                                   if (length(rota)) "reported as non-rotational" else "kind unknown"))
say("X: %.0f x %.0f doubles, %.1f GB, against %.1f GB of RAM (%s); backing file in %s",
    n, p, gb(x_bytes), gb(ram), if (x_bytes > ram) "larger" else "NOT larger", data_dir)
load0 <- scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)

## ---- measuring aids -------------------------------------------------------------

# The page-cache helpers, compiled with R's own flags into a temporary folder.
build_dir <- tempfile("ltr-build-")
dir.create(build_dir)
invisible(file.copy(file.path(bench_dir, "src", "helpers.c"), build_dir))
rc <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(file.path(build_dir, "helpers.so")),
                                               shQuote(file.path(build_dir, "helpers.c"))),
              stdout = file.path(build_dir, "shlib.log"), stderr = file.path(build_dir, "shlib.log"))
if (rc != 0) stop("bench/src/helpers.c did not compile: ", paste(readLines(file.path(build_dir, "shlib.log")),
                                                                 collapse = "\n"), call. = FALSE)
dyn.load(file.path(build_dir, "helpers.so"))

status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    if (!length(line)) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", line))
}
# Writing 5 to clear_refs sets VmHWM back to the current resident size, so
# that each phase's peak is its own.
reset_hwm <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)

# VmHWM is the peak of the sum only; a sampler process reads RssAnon and
# RssFile of this process four times a second, so that the peak of each over
# a phase can be told apart. It ends by itself when this process does.
samples_file <- file.path(build_dir, "rss.txt")
sampler_pid <- as.integer(system(sprintf(paste(
    "sh -c 'while kill -0 %d 2>/dev/null; do",
    "echo \"$(date +%%s.%%N) $(grep -E \"^(RssAnon|RssFile)\" /proc/%d/status | tr -s \" \\t\\n\" \" \")\";",
    "sleep 0.25; done' > %s 2>/dev/null & echo $!"), Sys.getpid(), Sys.getpid(), shQuote(samples_file)),
    intern = TRUE))
peak_of <- function(t0, t1) {
    s <- tryCatch(readLines(samples_file), error = function(e) character())
    if (!length(s)) return(c(anon = NA, file = NA))
    time <- as.numeric(sub(" .*", "", s))
    anon <- as.numeric(sub(".*RssAnon: ([0-9]+) kB.*", "\\1", s))
    filed <- as.numeric(sub(".*RssFile: ([0-9]+) kB.*", "\\1", s))
    in_phase <- time >= t0 & time <= t1
    # With the first sample after the phase: a short phase may hold none.
    after <- which(time > t1)[1]
    if (!is.na(after)) in_phase[after] <- TRUE
    if (!any(in_phase)) return(c(anon = NA, file = NA))
    c(anon = max(anon[in_phase], na.rm = TRUE), file = max(filed[in_phase], na.rm = TRUE)) * 1024
}
phase <- function(name, expr) {
    invisible(gc(FALSE))
    reset_hwm()
    t0 <- now()
    value <- force(expr)
    t1 <- now()
    Sys.sleep(0.3)  # one more sample after the phase's end
    pk <- peak_of(t0, t1)
    list(name = name, seconds = t1 - t0, hwm = status_kb("VmHWM") * 1024, anon = pk[["anon"]],
         file = pk[["file"]], value = value)
}
resident <- function() .Call("bench_resident", bin_file)
drop_pages <- function() {
    rc <- .Call("bench_drop_pages", bin_file)
    after <- resident()
    how <- "posix_fadvise(POSIX_FADV_DONTNEED)"
    if (rc != 0 || after > 0.05) {
        ok <- tryCatch({ cat("1", file = "/proc/sys/vm/drop_caches"); TRUE }, error = function(e) FALSE,
                       warning = function(w) FALSE)
        after2 <- resident()
        how <- sprintf("%s (rc %d) left %.0f%% resident; echo 1 > /proc/sys/vm/drop_caches %s, then %.0f%%",
                       how, rc, 100 * after, if (ok) "done" else "refused", 100 * after2)
        after <- after2
    }
    list(after = after, how = how)
}

## ---- the data -------------------------------------------------------------------

cleanup <- function() {
    if (!keep) unlink(c(bin_file, desc_file, y_file))
    tools::pskill(sampler_pid)
    unlink(build_dir, recursive = TRUE)
}

# The coefficients the response is made from, and its noise N(0, 1): the
# estimates differ from them by about 1 / sqrt(n) each, so the error is
# judged against the standard errors too.
beta <- c(1, seq(-2, 2, length.out = p - 1))
sigma <- 1

fill <- function() {
    x <- filebacked.big.matrix(n, p, type = "double", backingfile = basename(bin_file),
                               descriptorfile = basename(desc_file), backingpath = data_dir)
    # One column at a time, each written to the file in order: X is never
    # held in R, only one column and y.
    x[, 1] <- 1
    set.seed(seed)
    y <- rnorm(n, sd = sigma) + beta[1]
    for (j in 2:p) {
        set.seed(seed + j)
        column <- rnorm(n)
        x[, j] <- column
        y <- y + beta[j] * column
        rm(column)
        if (j %% 10 == 0 || j == p) say("  column %d of %d", j, p)
    }
    flush(x)
    y
}

fit_args <- names(formals(if (is.function(getS3method("bigLm", "big.matrix", optional = TRUE)))
    getS3method("bigLm", "big.matrix") else bigLm))
has_threads <- "threads" %in% fit_args
has_residuals <- "residuals" %in% fit_args
fit_once <- function(x, y) {
    args <- list(x, y, method = method)
    if (has_threads) args$threads <- threads
    # The residuals would take a second pass over X and 1.1 GB of R vectors;
    # the coefficients come from the first pass alone.
    if (has_residuals) args$residuals <- FALSE
    do.call(bigLm, args)
}
interface <- paste0("`bigLm(x, y, method = \"", method, "\"",
                    if (has_threads) sprintf(", threads = %d", threads), if (has_residuals) ", residuals = FALSE", ")`",
                    if (!has_threads) "; this bigLm takes no `threads` argument and fits on one thread",
                    if (!has_residuals) "; it takes no `residuals` argument and forms the residuals and fitted values too (two n-long R vectors, a second pass over X)")

result <- tryCatch({
    say("filling %s", bin_file)
    filled <- phase("fill", fill())
    y <- filled$value
    filled$value <- NULL
    say("  fill: %.0f s, peak RSS %.1f GB", filled$seconds, gb(filled$hwm))
    if (keep) saveRDS(list(y = y, beta = beta, seed = seed), y_file, compress = FALSE)
    # The fill's mapping is gone before the drop: pages a process maps are
    # not dropped.
    invisible(gc(FALSE))
    dropped <- drop_pages()
    say("  pages dropped: %.1f%% of the file resident (%s)", 100 * dropped$after, dropped$how)
    cold <- phase("cold", {
        x <- attach.big.matrix(desc_file)
        fit_once(x, y)
    })
    say("  cold fit: %.1f s, peak RSS %.1f GB", cold$seconds, gb(cold$hwm))
    resident_warm <- resident()
    # The cold fit's mapping: a second one would count the same pages twice.
    warm <- phase("warm", fit_once(x, y))
    say("  warm fit: %.1f s, peak RSS %.1f GB (%.0f%% of the file was in the page cache before it)",
        warm$seconds, gb(warm$hwm), 100 * resident_warm)
    rm(x)
    fit <- cold$value
    err <- abs(coef(fit) - beta)
    z <- err / fit$se
    same <- identical(unname(coef(cold$value)), unname(coef(warm$value)))
    cold$value <- warm$value <- NULL
    list(phases = list(filled, cold, warm), resident_cold = dropped$after, drop_how = dropped$how,
         resident_warm = resident_warm, max_err = max(err), max_z = max(z), which_err = which.max(err),
         rms_z = sqrt(mean(z^2)), max_se = max(fit$se), same = same, sigma = fit$s %||% fit$sigma, rank = fit$rank)
}, finally = {
    # The fits hold the matrix: unmapped first, so that the disk's room comes
    # back when the file is deleted.
    suppressWarnings(rm(x, fit, cold, warm))
    invisible(gc(FALSE))
    cleanup()
})
load1 <- scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)
say("coefficients: max |error| %.2e (coefficient %d), max |error| / se %.2f, root mean square of error / se %.2f; cold and warm fits %s",
    result$max_err, result$which_err, result$max_z, result$rms_z, if (result$same) "identical" else "DIFFER")

## ---- the report section -----------------------------------------------------------

commit <- sh("git", c("-C", shQuote(pkg_dir), "rev-parse", "--short", "HEAD"))
dirty <- nzchar(sh("git", c("-C", shQuote(pkg_dir), "status", "--porcelain", "--untracked-files=no")))
cmd <- paste(c("Rscript bench/larger_than_ram.R", argv), collapse = " ")
# The mean of the largest |z| of p independent standard normals.
expected_max_z <- function(p) {
    f <- function(t) 1 - (2 * pnorm(t) - 1)^p
    integrate(f, 0, Inf)$value
}
fmt_gb <- function(b) if (is.na(b)) "n/a" else sprintf("%.1f GB", gb(b))
rows <- vapply(result$phases, function(ph) {
    what <- switch(ph$name,
                   fill = sprintf("fill: write X column by column, build y (then msync)"),
                   cold = sprintf("fit, cold cache (%.0f%% of the file resident before): attach + %s",
                                  100 * result$resident_cold, method),
                   warm = sprintf("fit, warm cache (%.0f%% of the file resident before), right after",
                                  100 * result$resident_warm))
    sprintf("| %s | %.1f | %.0f | %s | %s | %s |", what, ph$seconds, x_bytes / ph$seconds / 1e6, fmt_gb(ph$hwm),
            fmt_gb(ph$anon), fmt_gb(ph$file))
}, "")
section <- c(
    "## Larger than RAM",
    "",
    sprintf("Written by `%s` (script `bench/larger_than_ram.R`) on %s, from commit %s%s, Kestrova %s, R %s.",
            cmd, format(Sys.time(), "%Y-%m-%d %H:%M %Z"), commit, if (dirty) " with uncommitted changes" else "",
            as.character(packageVersion("Kestrova")), paste(R.version$major, R.version$minor, sep = ".")),
    "",
    sprintf("- Machine: %s, %d cores, %.1f GB of RAM (%.1f GiB), no swap%s; disk %s. Load average %s at the start, %s at the end (the machine is shared).",
            machine$cpu, machine$cores, gb(ram), ram / 2^30,
            if (meminfo_kb("SwapTotal") > 0) " (swap present)" else "", machine$disk,
            paste(load0, collapse = " "), paste(load1, collapse = " ")),
    sprintf("- X: %s x %.0f doubles, file-backed, %.1f GB: %.2f times the RAM. Column 1 is ones, columns 2 to %.0f are N(0, 1); y = X b + N(0, %g) with b = (1, then %.0f values evenly from -2 to 2), built column by column beside the fill and held as an R vector (%.2f GB).",
            format(n, big.mark = ",", scientific = FALSE), p, gb(x_bytes), x_bytes / ram, p, sigma, p - 1, gb(y_bytes)),
    sprintf("- Fit: %s.", interface),
    sprintf("- Cold cache: the fill's mapping released, then %s on the backing file; %.0f%% of its pages were resident after (mincore).",
            result$drop_how, 100 * result$resident_cold),
    "",
    "| phase | seconds | MB/s of X | peak RSS (VmHWM) | peak RssAnon | peak RssFile |",
    "|---|---:|---:|---:|---:|---:|",
    rows,
    "",
    sprintf("Coefficients: the largest error against b is %.2e (coefficient %d); the largest error in standard errors is %.2f, and their root mean square %.2f (se up to %.2e, sigma %.4f, rank %s): %s (about 1 in se each when the fit is right; the largest of %.0f such is about %.1f on average). The cold and the warm fit give %s coefficients.",
            result$max_err, result$which_err, result$max_z, result$rms_z, result$max_se, result$sigma,
            if (is.null(result$rank) || is.na(result$rank)) "not reported by llt" else result$rank,
            if (result$rms_z < 2) "errors of the noise's size" else "**errors larger than the noise: the fit is wrong**",
            p, expected_max_z(p),
            if (result$same) "bit-identical" else "DIFFERENT"),
    "",
    "VmHWM (from /proc/self/status, reset through /proc/self/clear_refs at the start of each phase) counts the file's pages the process maps while they are resident; RssAnon and RssFile are the peaks over the phase of a sampler reading the same file four times a second, so their peaks need not fall at the same moment nor add up to VmHWM. Pages mapped from the file are reclaimed by the kernel under pressure, so RssFile is bounded by the page cache the machine can give, not by X. \"MB/s of X\" is X's size divided by the phase's time.",
    if (x_bytes > ram) c("", paste(
        "X is larger than the page cache can hold, so the warm fit finds only the pages read last by the cold",
        "one, and a scan from the first row evicts them before it reaches them: it is about as fast as the cold fit.")),
    if (grepl("^/dev/x?vd", disk$device)) c("", paste(
        "The disk is a virtual (virtio) one: a read that the guest sees as cold may come from the host's cache,",
        "so the cold fit's time is a lower bound of what a local disk of its kind would give.")),
    if (x_bytes <= ram) c("", "**X fits in RAM in this run: it is not larger than RAM.**")
)
cat("\n", paste(section, collapse = "\n"), "\n", sep = "")

if (x_bytes > ram || out_given) {
    old <- if (file.exists(out_file)) readLines(out_file) else character()
    heads <- grep("^## ", old)
    at <- grep("^## Larger than RAM\\s*$", old)
    if (length(at)) {
        # Replace the section in place, up to the next heading of its level.
        end <- c(heads[heads > at[1]], length(old) + 1L)[1] - 1L
        new <- c(old[seq_len(at[1] - 1L)], section, "", old[-seq_len(end)])
    } else {
        # Before the analysis of the committed run, which closes the report.
        fa <- grep("^## Findings", old)
        if (length(fa)) new <- c(old[seq_len(fa[1] - 1L)], section, "", old[-seq_len(fa[1] - 1L)])
        else new <- c(old, if (length(old)) "", section)
    }
    while (length(new) && !nzchar(new[length(new)])) new <- new[-length(new)]
    writeLines(new, out_file)
    say("section \"Larger than RAM\" written to %s", out_file)
} else {
    say("X fits in RAM and no --out was given: %s left as it is", out_file)
}
if (keep) say("kept %s, %s and %s", bin_file, desc_file, y_file)
