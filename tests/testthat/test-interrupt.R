# Ctrl-C in the middle of a long pass: the pass ends soon, frees what it
# holds, and R carries on. Run in a child R process, which the test
# interrupts with SIGINT as a terminal would.

test_that("an interrupt ends a long cross product and leaves R usable", {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  writeLines(c(
    "suppressMessages({library(bigmemory); library(Kestrova)})",
    "options(Kestrova.threads = 2)",
    # 2e5 x 1200 of char: 240 MB, tens of seconds of Gram work on two threads.
    "x <- big.matrix(200000, 1200, type = 'char', init = 1)",
    # 'ready' is said inside the tryCatch: a SIGINT that a loaded machine
    # delivers before the pass has begun still lands in it.
    "started <- Sys.time()",
    "r <- tryCatch({cat('ready\\n'); flush(stdout()); crossprod(x)}, interrupt = function(e) 'interrupted')",
    "cat(r[1], format(as.numeric(Sys.time() - started, units = 'secs')), '\\n')",
    "cat('alive', sum(1:10), '\\n')"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  pid <- as.integer(system(sprintf("R_LIBS=%s %s %s >%s 2>&1 & echo $!", shQuote(libs),
                                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                                   shQuote(out)), intern = TRUE))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  for (i in 1:200) {
    if (file.exists(out) && any(grepl("ready", readLines(out, warn = FALSE)))) break
    Sys.sleep(0.1)
  }
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  # Within a few seconds, or a minute under the sanitizers, which slow every
  # group of rows down.
  for (i in 1:600) {
    if (any(grepl("alive", readLines(out, warn = FALSE)))) break
    Sys.sleep(0.1)
  }
  lines <- readLines(out, warn = FALSE)
  expect_true(any(grepl("^interrupted", lines)), info = paste(lines, collapse = "\n"))
  expect_true(any(grepl("alive 55", lines)), info = paste(lines, collapse = "\n"))
})
