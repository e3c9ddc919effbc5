# R CMD check's run of the tests: the same files as test_check() would run,
# in several processes at once through the runner that tools/run-tests.R
# uses (two where _R_CHECK_LIMIT_CORES_ asks for it).
source(file.path("runner", "parallel.R"))
if (!run_test_files("testthat")) stop("some tests failed: their output is above", call. = FALSE)
