# Other packages' compiled code: through the C callables, with nothing to
# link and its own vector flags, and through the lmsol classes built with
# flags other than the library's. Both run code that used to corrupt the
# heap, so they run in a child R process.

run_in_child <- function(code) {
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  writeLines(c("suppressMessages({library(testthat); library(Kestrova)})",
               sprintf("source(%s)", shQuote(test_path("helper-native.R"))),
               "test_path <- function(...) file.path(%s, ...)", code), script)
  lines <- readLines(script)
  lines[3] <- sprintf(lines[3], shQuote(normalizePath(test_path("."))))
  writeLines(lines, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = out, stderr = out,
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  list(status = status, output = readLines(out, warn = FALSE))
}

test_that("a caller built with -mavx2 -mfma fits through the C callables without linking", {
  skip_on_os("windows")
  skip_if_not(has_avx2(), "no AVX2 and FMA on this CPU")
  result <- run_in_child(c(
    "api <- compile_native('api_caller.cpp', flags = '-mavx2 -mfma', link = FALSE)",
    "stopifnot(api$avx2Build())",
    "set.seed(1); X <- cbind(1, matrix(rnorm(300), 100)); y <- drop(X %*% (1:4)) + rnorm(100)",
    "ref <- lm.fit(X, y)",
    "for (m in 0:5) for (i in 1:20) { f <- api$fitByApi(X, y, m)",
    "  stopifnot(isTRUE(all.equal(f$coef, unname(ref$coefficients), tolerance = 1e-8))) }",
    "stopifnot(isTRUE(all.equal(api$gramByApi(cbind(X, y)), unname(crossprod(cbind(X, y))))))",
    "r <- tryCatch(api$fitByApi(X, y, 9), error = conditionMessage)",
    "stopifnot(identical(r, 'invalid type'))",
    "cat('ok\\n')"))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_true("ok" %in% result$output)
})

test_that("the lmsol classes built with -mavx2 -mfma are copied and freed safely", {
  skip_on_os("windows")
  skip_if_not(has_avx2(), "no AVX2 and FMA on this CPU")
  result <- run_in_child(c(
    "native <- compile_native('solver_base_caller.cpp', flags = '-mavx2 -mfma')",
    "set.seed(2); X <- cbind(1, matrix(rnorm(2000), 500)); y <- rnorm(500)",
    "ref <- lm.fit(X, y)",
    "for (i in 1:50) for (m in c('llt', 'ldlt')) { f <- native$fitNative(X, y, m, 3L)",
    "  stopifnot(isTRUE(all.equal(f$coef, unname(ref$coefficients)))) }",
    "for (i in 1:50) stopifnot(isTRUE(all.equal(native$xtxNative(X, 2L), crossprod(X))))",
    "invisible(gc()); cat('ok\\n')"))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_true("ok" %in% result$output)
})
