# Runs the files of a testthat directory in several Rscript processes at once
# and ends with the plain count line "N passed, M failed, K skipped"; any
# failure, error or worker that dies makes the status non-zero.
#
# Sourced, it defines run_test_files() (tools/run-tests.R and tests/testthat.R
# call it); run as `Rscript parallel.R --worker FILE RESULT`, it is the worker
# that runs one file and saves what it found in RESULT.
#
# Each file gets a fresh process, so a file that crashes R takes only itself
# down and is reported with its output. The files start longest first, from
# the seconds recorded in times.csv beside this file, so that the last to
# finish is not a long one started late; a file not listed there starts first.

# Files that must run with nothing else beside them, and why. Each one here
# costs its whole time on the run's clock, so a file goes here only for a
# reason that holds under load: none does at present (the interrupt and
# signal tests wait on what their child prints, not on the clock).
test_files_alone <- character()

# Workers: KESTROVA_TEST_WORKERS when set; 2 where R CMD check is asked to
# limit cores; else half the cores, at most 8, since each test may run two
# threads and CI runs the sanitizer suite beside this one.
test_workers <- function() {
    set <- Sys.getenv("KESTROVA_TEST_WORKERS")
    if (nzchar(set)) {
        n <- suppressWarnings(as.integer(set))
        if (is.na(n) || n < 1)
            stop("KESTROVA_TEST_WORKERS must be a whole number of at least 1, not \"", set, "\"",
                 call. = FALSE)
        return(n)
    }
    if (tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_")) %in% c("true", "warn", "1")) return(2L)
    cores <- parallel::detectCores()
    if (is.na(cores)) cores <- 2L
    as.integer(max(1L, min(8L, cores %/% 2L)))
}

test_file_order <- function(files, times_file) {
    known <- if (file.exists(times_file)) utils::read.csv(times_file, stringsAsFactors = FALSE)
             else data.frame(file = character(), seconds = numeric())
    secs <- known$seconds[match(files, known$file)]
    secs[is.na(secs)] <- Inf
    files[order(-secs, files)]
}

run_test_worker <- function(file, result) {
    suppressPackageStartupMessages({
        library(testthat)
        library(Kestrova)
    })
    options(testthat.summary.max_reports = Inf)
    started <- proc.time()[["elapsed"]]
    # The package named, testthat takes the edition from its DESCRIPTION.
    # Otherwise it looks for one above the test folder, which R CMD check's
    # copy of the tests lacks, and falls back to edition 2, whose
    # expect_equal() and expect_identical() compare otherwise.
    run <- testthat::test_file(file, reporter = "summary", stop_on_failure = FALSE,
                               package = "Kestrova")
    skips <- character()
    for (t in run) for (e in t$results) if (inherits(e, "expectation_skip"))
        skips <- c(skips, sprintf("skipped in %s, \"%s\": %s", t$file, t$test, conditionMessage(e)))
    results <- as.data.frame(run)
    found <- list(passed = sum(results$passed), failed = sum(results$failed) + sum(results$error),
                  skipped = sum(results$skipped), skips = skips,
                  seconds = proc.time()[["elapsed"]] - started)
    # Written whole under another name, then renamed: the parent takes a
    # result that is there as complete.
    saveRDS(found, paste0(result, ".part"))
    file.rename(paste0(result, ".part"), result)
    invisible(found)
}

run_test_files <- function(dir, workers = test_workers(),
                           runner = file.path(dirname(dir), "runner", "parallel.R")) {
    runner <- normalizePath(runner, mustWork = TRUE)
    dir <- normalizePath(dir, mustWork = TRUE)
    files <- list.files(dir, pattern = "^test.*\\.[rR]$")
    if (!length(files)) stop("no test files in ", dir, call. = FALSE)
    files <- test_file_order(files, file.path(dirname(runner), "times.csv"))
    alone <- intersect(files, test_files_alone)
    pool <- setdiff(files, alone)
    work <- tempfile("kestrova-tests-")
    dir.create(work)
    on.exit(unlink(work, recursive = TRUE), add = TRUE)
    rscript <- file.path(R.home("bin"), "Rscript")
    cat(sprintf("%d test files, %d at a time%s\n", length(files), workers,
                if (length(alone)) sprintf(", then %d alone", length(alone)) else ""))

    start <- function(f) {
        stem <- file.path(work, f)
        # The shell writes the worker's exit status once it has ended, which
        # tells a file that finished from one whose process died.
        # R CMD check's R_TESTS names a startup file relative to tests/,
        # which a worker started in tests/testthat would fail to find.
        cmd <- sprintf("cd %s && R_TESTS= %s %s --worker %s %s >%s 2>&1; echo $? >%s",
                       shQuote(dir), shQuote(rscript), shQuote(runner), shQuote(f),
                       shQuote(paste0(stem, ".rds")), shQuote(paste0(stem, ".log")),
                       shQuote(paste0(stem, ".status.part")))
        system(sprintf("(%s; mv %s %s) </dev/null >/dev/null 2>&1 &", cmd,
                       shQuote(paste0(stem, ".status.part")), shQuote(paste0(stem, ".status"))))
    }
    found <- list()
    finish <- function(f) {
        stem <- file.path(work, f)
        status <- suppressWarnings(as.integer(readLines(paste0(stem, ".status"), warn = FALSE)[1]))
        log <- readLines(paste0(stem, ".log"), warn = FALSE)
        got <- if (file.exists(paste0(stem, ".rds"))) readRDS(paste0(stem, ".rds"))
        cat(sprintf("\n==> %s", f))
        if (!is.null(got)) cat(sprintf(" (%.1f s)", got$seconds))
        cat("\n", paste(log, collapse = "\n"), "\n", sep = "")
        if (is.null(got)) {
            cat(sprintf("%s: its worker process ended with status %s before reporting a result\n",
                        f, status))
            got <- list(passed = 0, failed = 1, skipped = 0, skips = character(), seconds = NA)
        }
        found[[f]] <<- got
    }
    run_queue <- function(queue, at_once) {
        running <- character()
        while (length(queue) || length(running)) {
            while (length(queue) && length(running) < at_once) {
                start(queue[1])
                running <- c(running, queue[1])
                queue <- queue[-1]
            }
            done <- running[file.exists(file.path(work, paste0(running, ".status")))]
            for (f in done) finish(f)
            running <- setdiff(running, done)
            if (!length(done)) Sys.sleep(0.2)
        }
    }
    run_queue(pool, workers)
    run_queue(alone, 1L)

    secs <- vapply(found, function(g) as.numeric(g$seconds), 0)
    # KESTROVA_TEST_TIMES names a file to write this run's seconds to, the
    # way times.csv is brought up to date as files grow or are added.
    times_out <- Sys.getenv("KESTROVA_TEST_TIMES")
    if (nzchar(times_out)) {
        times <- data.frame(file = names(secs), seconds = round(secs, 1))
        utils::write.csv(times[order(-times$seconds, times$file), ], times_out, row.names = FALSE)
    }
    slow <- utils::head(sort(secs, decreasing = TRUE), 15)
    cat("\nslowest files (seconds):\n")
    cat(sprintf("  %6.1f  %s\n", slow, names(slow)), sep = "")
    # Why each skip skipped, before the count: a count of skips alone would
    # not tell a run without NIST's data from one that checked against them.
    skips <- unlist(lapply(found, `[[`, "skips"), use.names = FALSE)
    if (length(skips)) cat("\n", paste(skips, collapse = "\n"), "\n", sep = "")
    total <- function(what) sum(vapply(found, function(g) as.numeric(g[[what]]), 0))
    failed <- total("failed")
    cat(sprintf("\n%d passed, %d failed, %d skipped\n", total("passed"), failed, total("skipped")))
    invisible(failed == 0)
}

if (sys.nframe() == 0L) {
    args <- commandArgs(TRUE)
    if (length(args) == 3L && args[[1]] == "--worker") {
        run_test_worker(args[[2]], args[[3]])
    } else {
        stop("usage: Rscript parallel.R --worker FILE RESULT", call. = FALSE)
    }
}
