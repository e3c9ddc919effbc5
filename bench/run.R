# Kestrova benchmark: one command that installs what it needs, runs every
# case and writes a markdown report.
#
#   Rscript bench/run.R            full run, writes bench/report.md (~50 min)
#   Rscript bench/run.R --smoke    seconds-long check of the same code on tiny
#                                  sizes; installs nothing but Kestrova (into a
#                                  temporary library, when it is not installed
#                                  already) and writes its report to a temp file
#
# Options:
#   --out=FILE        where the report goes
#   --sizes=LIST      only these sizes, e.g. --sizes=1e6x40,4e6x40 (results of
#                     earlier runs of the other sizes are kept and reported)
#   --runs=N          at least N timed runs per case (default and minimum 5)
#   --paired-only     of the sizes chosen, run only the interleaved comparison of
#                     Kestrova's fits with fastLmPure's
#   --report-only     rebuild the report from the saved results
#   --no-install      install nothing; use what the library paths hold
#   --lib=DIR         library for Kestrova and the peers (default bench/lib)
#   --data=DIR        where the file-backed matrices go (default bench/data)

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
source(file.path(bench_dir, "options.R"))
pkg_dir <- dirname(bench_dir)
smoke <- isTRUE(opt("smoke", FALSE))
no_install <- smoke || isTRUE(opt("no-install", FALSE))
report_only <- isTRUE(opt("report-only", FALSE))
# Peers come from the repositories R is configured with, as any install does.
configured_repos <- function() {
    repos <- getOption("repos")
    if (is.null(repos) || !length(repos) || any(repos == "@CRAN@"))
        stop("no package repository is configured: set one with options(repos = ...) ",
             "(in ~/.Rprofile, say) and run this again", call. = FALSE)
    repos
}
PEERS <- c("biglm", "biganalytics", "speedglm", "bigstatsr")

work_dir <- if (smoke) file.path(dirname(tempdir()), sprintf("kestrova-bench-smoke-%d", Sys.getpid())) else bench_dir
lib <- opt("lib", file.path(work_dir, "lib"))
data_dir <- opt("data", file.path(work_dir, "data"))
results_dir <- file.path(work_dir, "results")
build_dir <- file.path(work_dir, "build")
out_file <- opt("out", if (smoke) file.path(work_dir, "report.md") else file.path(bench_dir, "report.md"))
for (d in c(lib, data_dir, results_dir, build_dir)) dir.create(d, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = "-j8")
# The system BLAS is held to one thread for every case (reference BLAS has
# one anyway; this holds OpenBLAS or BLIS if R is switched to them).
Sys.setenv(OPENBLAS_NUM_THREADS = "1", BLIS_NUM_THREADS = "1", MKL_NUM_THREADS = "1")

say <- function(...) cat(sprintf(...), "\n", sep = "")
sh <- function(cmd, args = character()) {
    out <- suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE))
    paste(out, collapse = "\n")
}

## ---- sizes -------------------------------------------------------------------

sizes <- if (smoke) {
    data.frame(label = c("2000x10", "3000x6"), n = c(2000, 3000), p = c(10, 6),
               all_fastlm = c(TRUE, FALSE), cold = c(FALSE, TRUE))
} else {
    data.frame(label = c("1e5x40", "1e5x10", "1e5x250", "1e6x10", "1e6x40", "1e6x100", "4e6x40"),
               n = c(1e5, 1e5, 1e5, 1e6, 1e6, 1e6, 4e6), p = c(40, 10, 250, 10, 40, 100, 40),
               all_fastlm = c(TRUE, rep(FALSE, 6)), cold = c(rep(FALSE, 6), TRUE))
}
sizes$seed <- 20240600 + seq_len(nrow(sizes))
sizes$name <- paste0("X_", sizes$label)
only <- opt("sizes")
todo <- if (report_only) sizes[0, ] else if (is.null(only)) sizes else
    sizes[sizes$label %in% strsplit(only, ",")[[1]], ]
mem_cases <- if (smoke) {
    data.frame(method = c("kestrova_llt", "kestrova_llt", "lm.fit"), n = c(2000, 4000, 2000), p = 10)
} else {
    data.frame(method = c("kestrova_llt", "kestrova_llt", "kestrova_llt", "kestrova_llt", "kestrova_ldlt",
                          "fastLmPure_llt", "lm.fit", ".lm.fit"),
               n = c(2.5e5, 5e5, 1e6, 2e6, 1e6, 1e6, 1e6, 1e6), p = 100)
}
runs <- if (smoke) 2L else max(5L, as.integer(opt("runs", 5L)))
min_total <- if (smoke) 0 else 0.5

## ---- installs ----------------------------------------------------------------

why <- setNames(rep("", length(PEERS)), PEERS)
installed <- function(pkg) nzchar(system.file(package = pkg, lib.loc = .libPaths()))
apt_has <- function(pkg) {
    if (Sys.which("apt-cache") == "" || Sys.info()[["user"]] != "root") return(FALSE)
    pol <- sh("apt-cache", c("policy", paste0("r-cran-", tolower(pkg))))
    grepl("Candidate: [0-9]", pol)
}
ensure <- function(pkg) {
    if (installed(pkg)) return(TRUE)
    if (no_install) {
        why[[pkg]] <<- "not installed (this run installs nothing)"
        return(FALSE)
    }
    if (apt_has(pkg)) {
        say("installing r-cran-%s from Debian", tolower(pkg))
        sh("apt-get", c("install", "-y", paste0("r-cran-", tolower(pkg))))
    }
    if (!installed(pkg)) {
        say("installing %s from R's repositories into %s", pkg, lib)
        log <- file.path(build_dir, paste0("install-", pkg, ".log"))
        # Warnings are kept, not fatal: install.packages() warns on its way
        # (e.g. when it falls back from PACKAGES.rds to PACKAGES.gz), and
        # whether the package is there afterwards is what counts.
        warned <- character()
        msg <- tryCatch({
            withCallingHandlers(
                utils::capture.output(utils::install.packages(pkg, lib = lib, repos = configured_repos(), Ncpus = 4L),
                                      file = log, type = "message"),
                warning = function(w) {
                    warned <<- c(warned, conditionMessage(w))
                    invokeRestart("muffleWarning")
                })
            ""
        }, error = function(e) conditionMessage(e))
        if (!installed(pkg)) {
            why[[pkg]] <<- sprintf("could not be installed from R's repositories: %s",
                                   paste(c(msg[nzchar(msg)], warned), collapse = "; "))
            return(FALSE)
        }
    }
    TRUE
}
if (!report_only) {
    if (!installed("bench") && !no_install) ensure("bench")
    # Kestrova from this work tree: always rebuilt for a full run; for the smoke
    # run the installed one is used, or it is built into the temporary library.
    if (!no_install || !installed("Kestrova")) {
        say("installing Kestrova from %s into %s", pkg_dir, lib)
        log <- file.path(build_dir, "install-Kestrova.log")
        rc <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib),
                                                       shQuote(pkg_dir)), stdout = log, stderr = log)
        if (rc != 0) stop("Kestrova did not install; see ", log)
    }
    peers <- PEERS[vapply(PEERS, ensure, logical(1))]
    # bigstatsr's cross product needs the whole peer to load.
    peers <- peers[vapply(peers, function(p) suppressWarnings(suppressMessages(
        requireNamespace(p, quietly = TRUE))), logical(1))]
    for (p in setdiff(PEERS, peers)) if (!nzchar(why[[p]])) why[[p]] <- "installed but does not load"
    saveRDS(list(peers = peers, why = why), file.path(results_dir, "peers.rds"))
} else {
    pw <- readRDS(file.path(results_dir, "peers.rds"))
    peers <- pw$peers
    why <- pw$why
}

## ---- helpers compiled at run time ---------------------------------------------

helpers <- file.path(build_dir, "helpers.so")
if (!report_only) {
    srcs <- c("helpers.c", "simd.cpp", "bigmatrix.cpp")
    file.copy(file.path(bench_dir, "src", srcs), build_dir, overwrite = TRUE)
    unlink(file.path(build_dir, c("*.o", "helpers.so")))
    incs <- vapply(c("RcppEigen", "bigmemory", "BH"), function(p) system.file("include", package = p), "")
    old <- setwd(build_dir)
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(incs[nzchar(incs)]), collapse = " "), PKG_CXXFLAGS = "-fPIC")
    rc <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "helpers.so", srcs),
                  stdout = "shlib.log", stderr = "shlib.log")
    Sys.unsetenv(c("PKG_CPPFLAGS", "PKG_CXXFLAGS"))
    setwd(old)
    if (rc != 0) stop("the helpers did not compile; see ", file.path(build_dir, "shlib.log"))
}

## ---- running the workers --------------------------------------------------------

rscript <- file.path(R.home("bin"), "Rscript")
worker <- function(task, tag) {
    tf <- file.path(results_dir, paste0("task-", tag, ".rds"))
    of <- file.path(results_dir, paste0(tag, ".rds"))
    task$helpers <- helpers
    task$data_dir <- data_dir
    saveRDS(task, tf)
    unlink(of)
    rc <- system2(rscript, c("--vanilla", shQuote(file.path(bench_dir, "worker.R")), shQuote(tf), shQuote(of)))
    if (rc != 0 || !file.exists(of)) {
        say("worker %s failed with status %s", tag, rc)
        failures <<- c(failures, tag)
        return(NULL)
    }
    readRDS(of)
}
ensure_data <- function(s) {
    files <- file.path(data_dir, paste0(s$name, c(".bin", ".desc", ".y.rds")))
    want <- s$n * s$p * 8
    if (all(file.exists(files)) && file.size(files[1]) == want) return(invisible(TRUE))
    say("generating %s (%.0f MB on disk)", s$label, want / 2^20)
    worker(list(kind = "gen", label = s$label, n = s$n, p = s$p, name = s$name, seed = s$seed), paste0("gen-", s$label))
}

failures <- character()
started <- Sys.time()
paired_only <- isTRUE(opt("paired-only", FALSE))
for (i in seq_len(nrow(todo))) {
    s <- todo[i, ]
    ensure_data(s)
    if (!paired_only) {
        say("== %s", s$label)
        worker(list(kind = "size", label = s$label, n = s$n, p = s$p, name = s$name, runs = runs,
                    min_total = min_total, all_fastlm = s$all_fastlm, cold = s$cold, peers = peers,
                    why = why, chunk = if (smoke) 1000 else 1e5), paste0("size-", s$label))
    }
    # The fits that the targets compare, once more, interleaved in rounds.
    say("== %s, paired rounds", s$label)
    worker(list(kind = "paired", label = s$label, n = s$n, p = s$p, name = s$name,
                rounds = if (smoke) 2L else max(9L, runs)), paste0("paired-", s$label))
}
if (!report_only && !paired_only && (is.null(only) || grepl("mem", only))) {
    say("== extra memory of one fit, a fresh process each")
    for (i in seq_len(nrow(mem_cases))) {
        m <- mem_cases[i, ]
        s <- data.frame(label = sprintf("mem%gx%g", m$n, m$p), n = m$n, p = m$p, seed = 20240700 + i)
        s$name <- paste0("X_", s$label)
        ensure_data(s)
        r <- worker(list(kind = "mem", label = s$label, n = m$n, p = m$p, name = s$name, method = m$method),
                    sprintf("mem-%s-%s", m$method, s$label))
        if (!is.null(r)) say("  %-15s n=%-8g extra %.1f MB", m$method, m$n, r$mem$extra_mb)
    }
}
elapsed_run <- if (report_only) NA_real_ else as.numeric(difftime(Sys.time(), started, units = "mins"))

## ---- the report ---------------------------------------------------------------

source(file.path(bench_dir, "report.R"))
write_report(out_file, results_dir = results_dir, sizes = sizes, mem_cases = mem_cases, peers = peers,
             why = why, helpers = helpers, smoke = smoke, elapsed_run = elapsed_run, lib = lib)
say("report written to %s", out_file)
if (smoke) {
    unlink(data_dir, recursive = TRUE)
    # The smoke run fails when a worker died or a case that it ran raised an
    # error, so that CI notices a benchmark that no longer runs.
    errs <- character()
    for (f in list.files(results_dir, "^size-.*\\.rds$", full.names = TRUE)) {
        r <- readRDS(f)$results
        errs <- c(errs, paste(r$size, r$case, r$error)[grepl("^error", r$error)])
    }
    n_cases <- sum(vapply(list.files(results_dir, "^size-.*\\.rds$", full.names = TRUE),
                          function(f) sum(readRDS(f)$results$runs > 0), 0))
    say("smoke: %d cases timed, %d errors, %d failed workers", n_cases, length(errs), length(failures))
    if (length(errs)) say("  %s", errs)
    if (length(errs) || length(failures)) quit(save = "no", status = 1)
}
