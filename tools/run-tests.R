# Runs a testthat directory against the installed package, its files in
# several processes at once (tests/runner/parallel.R; KESTROVA_TEST_WORKERS
# sets how many), and ends with a plain count line; exits non-zero on any
# failure or error.
args <- commandArgs(TRUE)
# Not CRAN: the tests that skip_on_cran() (a child process sent SIGINT) run.
# Set here, the worker processes inherit it.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
dir <- args[[1]]
source(file.path(dirname(normalizePath(dir, mustWork = TRUE)), "runner", "parallel.R"))
ok <- run_test_files(dir)
quit(status = if (ok) 0 else 1)
