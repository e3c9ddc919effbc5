# Kestrova, matrixStats and MatrixGenerics attached in every order, each in a
# fresh R process: colMins, colMaxs, colRanges, colVars and colSds as the
# search path finds them must give matrixStats' answer on ordinary matrices
# and data frames, and Kestrova's on a big.matrix, and the other summaries
# must still work.

child_script <- '
args <- commandArgs(TRUE)
out <- args[[1L]]
for (p in args[-1L]) suppressPackageStartupMessages(library(p, character.only = TRUE))
options(bigmemory.typecast.warning = FALSE)

m <- matrix(c(3, NA, 1, 4, 5, 9, 2, 8, -1, 6, 0, 7), 4,
            dimnames = list(paste0("r", 1:4), c("a", "b", "c")))
mi <- m
storage.mode(mi) <- "integer"
ordinary <- list(double = m, integer = mi, unnamed = unname(m), data.frame = as.data.frame(m))
big <- list(double = bigmemory::as.big.matrix(m, type = "double"),
            short = bigmemory::as.big.matrix(mi, type = "short"))

argument_sets <- list(
  list(),
  list(na.rm = TRUE),
  list(rows = 1:3, useNames = TRUE),
  list(cols = c(3, 1), na.rm = TRUE),
  list(rows = 2:4, cols = 2:3, useNames = FALSE),
  list(useNames = TRUE),
  list(rows = c(TRUE, TRUE, FALSE, FALSE), na.rm = TRUE)
)

# A value, or the message of the error raised instead.
outcome <- function(f, args) {
  tryCatch(list(value = suppressWarnings(do.call(f, args))),
           error = function(e) list(error = conditionMessage(e)))
}

cases <- list()
add <- function(label, got, want) cases[[label]] <<- list(got = got, want = want)
for (name in c("colMins", "colMaxs", "colRanges", "colVars", "colSds")) {
  found <- get(name, mode = "function")  # whichever attached package comes first
  stats <- getExportedValue("matrixStats", name)
  for (i in seq_along(argument_sets)) {
    a <- argument_sets[[i]]
    for (input in names(ordinary))
      add(sprintf("%s %s %s", name, input, deparse(a)),
          outcome(found, c(list(ordinary[[input]]), a)),
          outcome(stats, c(list(ordinary[[input]]), a)))
    # A big.matrix names its result unless told not to.
    b <- a
    if (is.null(b$useNames)) b$useNames <- TRUE
    for (input in names(big))
      add(sprintf("%s big.matrix %s %s", name, input, deparse(a)),
          outcome(found, c(list(big[[input]]), a)),
          outcome(stats, c(list(big[[input]][, ]), b)))
  }
}
for (name in c("colSums", "colMeans")) {
  found <- get(name, mode = "function")
  base <- getExportedValue("base", name)
  for (na.rm in c(FALSE, TRUE)) {
    add(sprintf("%s matrix na.rm = %s", name, na.rm),
        outcome(found, list(m, na.rm = na.rm)), outcome(base, list(m, na.rm = na.rm)))
    add(sprintf("%s big.matrix na.rm = %s", name, na.rm),
        outcome(found, list(big$short, na.rm = na.rm)), outcome(base, list(mi, na.rm = na.rm)))
  }
}
# The rest of the family, untouched by Kestrova.
add("colMedians matrix", outcome(get("colMedians", mode = "function"), list(m, na.rm = TRUE)),
    outcome(matrixStats::colMedians, list(m, na.rm = TRUE)))
saveRDS(cases, out)
'

load_orders <- list(
  "Kestrova",
  c("Kestrova", "matrixStats"),
  c("matrixStats", "Kestrova"),
  c("Kestrova", "MatrixGenerics"),
  c("MatrixGenerics", "Kestrova"),
  c("Kestrova", "matrixStats", "MatrixGenerics"),
  c("Kestrova", "MatrixGenerics", "matrixStats"),
  c("matrixStats", "Kestrova", "MatrixGenerics"),
  c("matrixStats", "MatrixGenerics", "Kestrova"),
  c("MatrixGenerics", "Kestrova", "matrixStats"),
  c("MatrixGenerics", "matrixStats", "Kestrova")
)

test_that("every load order gives matrixStats' answers on matrices and Kestrova's on big.matrices", {
  script <- tempfile(fileext = ".R")
  writeLines(child_script, script)
  on.exit(unlink(script))
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  for (order in load_orders) {
    label <- paste(order, collapse = " then ")
    out <- tempfile(fileext = ".rds")
    log <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script), shQuote(out), order),
                                    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs))))
    status <- attr(log, "status")
    expect(is.null(status) && file.exists(out),
           sprintf("the child R process for %s failed:\n%s", label, paste(log, collapse = "\n")))
    if (!file.exists(out)) next
    cases <- readRDS(out)
    unlink(out)
    expect_gt(length(cases), 90)
    for (case in names(cases))
      expect_equal(cases[[case]]$got, cases[[case]]$want, info = paste(label, ":", case))
  }
})
