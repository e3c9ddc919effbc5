# What bench/engine.R and bench/engine_changes.R share: the timer, a child
# process to run a case in, OpenBLAS unpacked into a folder of the run, and
# the machine's limits measured at each thread count. Sourced by both; it
# needs `work` (a folder of the run) and `bench_dir` set first.
#
# Conventions. A timing is the median of 5 samples, each a loop of the call
# repeated until it has run at least 0.25 s, divided by its repeats. The
# read bandwidth at t threads is an eight-accumulator OpenMP sum over 2 GB
# (bench/src/bandwidth8.c); the DGEMM rate at t threads is OpenBLAS's
# 4000 x 4000 product on t threads (its Debian package unpacked into a
# folder of the run, so that the system's BLAS is never changed; R finds it
# only when both LD_LIBRARY_PATH and R_LD_LIBRARY_PATH point at that folder).

rscript <- file.path(R.home("bin"), "Rscript")
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush(stdout()) }

timer <- c(
    "timed <- function(f) { f(); one <- function() { k <- 0; t0 <- proc.time()[[3]];",
    "  repeat { f(); k <- k + 1; t <- proc.time()[[3]] - t0; if (t >= 0.25) return(t / k) } }",
    "  median(vapply(1:5, function(i) one(), 0)) }")
eval(parse(text = timer))

# Runs `code` (which ends by printing one number per line) in a child
# process with library `lib` first, and `env`; returns the numbers.
child <- function(code, lib = NULL, env = character()) {
    script <- tempfile(fileext = ".R")
    writeLines(c(timer, code), script)
    if (!is.null(lib)) env <- c(env, sprintf("R_LIBS=%s", lib))
    for (attempt in 1:2) {  # once more if the child failed (the machine's memory is shared)
        out <- suppressWarnings(system2(rscript, script, stdout = TRUE, stderr = FALSE, env = env))
        values <- as.numeric(out[grepl("^[-0-9.eE+ ]+$", out)])
        if (length(values)) return(values)
    }
    NA_real_
}

# The folder of OpenBLAS's libblas.so.3, unpacked once per run; NA when
# its package cannot be had.
openblasFolder <- function() {
    dir <- file.path(work, "openblas")
    lib <- list.files(dir, pattern = "^libblas\\.so\\.3$", recursive = TRUE, full.names = TRUE)
    if (!length(lib)) {
        dir.create(dir, showWarnings = FALSE)
        old <- setwd(dir)
        system("apt-get download libopenblas0-pthread >/dev/null 2>&1")
        for (deb in list.files(dir, pattern = "\\.deb$")) system2("dpkg", c("-x", deb, "."))
        setwd(old)
        lib <- list.files(dir, pattern = "^libblas\\.so\\.3$", recursive = TRUE, full.names = TRUE)
    }
    if (length(lib)) dirname(lib[1]) else NA_character_
}
blasEnv <- function(t) {
    dir <- openblasFolder()
    c(sprintf("LD_LIBRARY_PATH=%s", dir), sprintf("R_LD_LIBRARY_PATH=%s", dir), sprintf("OPENBLAS_NUM_THREADS=%d", t))
}

# data.frame(threads, bandwidth (GB/s), dgemm (GFLOP/s)), each measured in a
# child process of its own.
machineLimits <- function(threads) {
    shlib <- file.path(work, paste0("bandwidth8", .Platform$dynlib.ext))
    file.copy(file.path(bench_dir, "src", "bandwidth8.c"), work, overwrite = TRUE)
    system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(shlib), shQuote(file.path(work, "bandwidth8.c"))),
            stdout = FALSE, stderr = FALSE, env = c("PKG_CFLAGS=-fopenmp", "PKG_LIBS=-fopenmp"))
    bandwidth <- vapply(threads, function(t) {
        child(c(sprintf("dyn.load('%s'); a <- rnorm(2e9 / 8)", shlib),
                sprintf("cat(length(a) * 8 / timed(function() .Call('bench_sum8', a, %dL)) / 1e9, '\\n')", t)))
    }, 0)
    dgemm <- vapply(threads, function(t) {
        if (is.na(openblasFolder())) return(NA_real_)
        child(c("set.seed(1); A <- matrix(rnorm(4000^2), 4000)",
                "cat(2 * 4000^3 / timed(function() A %*% A) / 1e9, '\\n')"), env = blasEnv(t))
    }, 0)
    for (i in seq_along(threads))
        say("%d threads: read bandwidth %.1f GB/s, OpenBLAS DGEMM %.1f GFLOP/s", threads[i], bandwidth[i], dgemm[i])
    data.frame(threads = threads, bandwidth = bandwidth, dgemm = dgemm)
}
