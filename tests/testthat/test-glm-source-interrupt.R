# Ctrl-C while bigGlm imports a CSV file: the temporary directory of the
# import goes with the interrupt, and R carries on. A child R process is
# interrupted with SIGINT as a terminal would; a tracer holds the import in
# the middle of filling the matrix, so that the signal lands there and not
# before or after it.

test_that("an interrupt during bigGlm's import of a CSV leaves no directory behind and R usable", {
  skip_on_cran()
  skip_if(Sys.info()[["sysname"]] != "Linux", "SIGINT to a child process is tested on Linux")
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  set.seed(5)
  n <- 20000
  d <- data.frame(k = stats::rpois(n, 2), x = round(stats::rnorm(n), 4), g = sample(c("a", "b"), n, TRUE))
  utils::write.csv(d, csv, row.names = FALSE)
  before <- tools::md5sum(csv)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.txt")
  writeLines(c(
    "suppressMessages({library(bigmemory); library(Kestrova)})",
    sprintf("csv <- %s", deparse(csv)),
    "glmDirs <- function() list.files(tempdir(), pattern = '^kestrova-', all.files = TRUE)",
    "cat('before', length(glmDirs()), '\\n')",
    # Holds the import once the matrix file exists and is being filled:
    # a tenth of a second at a time, so that the signal is taken at once.
    "trace('csvFillFile', where = asNamespace('Kestrova'), print = FALSE, tracer = quote({",
    "  cat('importing', length(glmDirs()), '\\n'); flush(stdout())",
    "  for (i in 1:100) Sys.sleep(0.1)",
    "}))",
    "r <- tryCatch(bigGlm(k ~ x + g, family = poisson, data = csv, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'not interrupted', '\\n')",
    "cat('left', length(glmDirs()), paste(glmDirs(), collapse = ' '), '\\n')",
    "untrace('csvFillFile', where = asNamespace('Kestrova'))",
    # The session still fits, from the same file, as glm does.
    "fit <- bigGlm(k ~ x + g, family = poisson, data = csv, threads = 2)",
    "ref <- glm(k ~ x + g, family = poisson, data = read.csv(csv))",
    "cat('alive', isTRUE(all.equal(coef(fit), coef(ref), tolerance = 1e-8)), length(glmDirs()), '\\n')"),
    script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  pid <- as.integer(system(sprintf("R_LIBS=%s %s %s >%s 2>&1 & echo $!", shQuote(libs),
                                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                                   shQuote(out)), intern = TRUE))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  seen <- function(what) file.exists(out) && any(grepl(what, readLines(out, warn = FALSE)))
  # Within seconds, or a minute under the sanitizers, which slow R's start.
  for (i in 1:1200) if (seen("^importing") || seen("^Error")) break else Sys.sleep(0.05)
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:1200) if (seen("^alive") || seen("^Error")) break else Sys.sleep(0.05)
  lines <- readLines(out, warn = FALSE)
  info <- paste(lines, collapse = "\n")
  # The directory was there while the import ran, and is gone after it.
  expect_true(any(grepl("^before 0 $", lines)), info = info)
  expect_true(any(grepl("^importing 1 $", lines)), info = info)
  expect_true(any(grepl("^interrupted $", lines)), info = info)
  expect_true(any(grepl("^left 0 +$", lines)), info = info)
  expect_true(any(grepl("^alive TRUE 0 $", lines)), info = info)
  expect_identical(tools::md5sum(csv), before)
})
