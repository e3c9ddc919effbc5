# The runner that runs these files several at once (tests/runner/parallel.R),
# run in a child R process on a small directory of its own: a failure, an
# error and a worker that dies each make the status non-zero and are shown,
# a skip gives its reason, and the count line adds up every file.

runner_path <- normalizePath(file.path("..", "runner", "parallel.R"), mustWork = TRUE)

run_runner <- function(files, workers = 2) {
    dir <- tempfile("kestrova-runner-")
    dir.create(file.path(dir, "testthat"), recursive = TRUE)
    dir.create(file.path(dir, "runner"))
    file.copy(runner_path, file.path(dir, "runner"))
    for (f in names(files)) writeLines(files[[f]], file.path(dir, "testthat", f))
    script <- file.path(dir, "run.R")
    writeLines(c(sprintf("source(%s)", deparse(file.path(dir, "runner", "parallel.R"))),
                 sprintf("quit(status = if (run_test_files(%s, workers = %d)) 0 else 1)",
                         deparse(file.path(dir, "testthat")), workers)), script)
    libs <- paste(.libPaths(), collapse = .Platform$path.sep)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                                    stdout = TRUE, stderr = TRUE,
                                    env = sprintf("R_LIBS=%s", shQuote(libs))))
    unlink(dir, recursive = TRUE)
    list(output = out, status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"))
}

runner_files <- list(
    "test-a.R" = 'test_that("two pass", { expect_true(TRUE); expect_equal(1, 1) })',
    "test-b.R" = 'test_that("one skips", skip("no data here"))',
    "test-c.R" = 'test_that("one passes", expect_true(TRUE))')

test_that("the runner counts every file and gives each skip's reason", {
    got <- run_runner(runner_files)
    expect_identical(got$status, 0L, info = paste(got$output, collapse = "\n"))
    expect_identical(tail(got$output, 1), "3 passed, 0 failed, 1 skipped")
    expect_true(any(grepl('skipped in test-b.R, "one skips": Reason: no data here', got$output, fixed = TRUE)))
})

test_that("a failure, an error or a worker that dies fails the run, and each is shown", {
    skip_on_os("windows")
    bad <- list(
        failure = list("test-f.R" = 'test_that("it fails", expect_equal(1, 2))', "failed", "it fails"),
        error = list("test-e.R" = 'test_that("it errs", stop("no such thing"))', "failed", "no such thing"),
        death = list("test-k.R" = 'test_that("it dies", tools::pskill(Sys.getpid(), tools::SIGKILL))',
                     "failed", "test-k.R: its worker process ended with status"))
    for (nm in names(bad)) {
        case <- bad[[nm]]
        got <- run_runner(c(runner_files, case[1]))
        out <- paste(got$output, collapse = "\n")
        expect_false(identical(got$status, 0L), info = nm)
        expect_match(tail(got$output, 1), "^3 passed, 1 failed, 1 skipped$", info = paste(nm, out))
        expect_match(out, case[[3]], fixed = TRUE, info = nm)
    }
})
