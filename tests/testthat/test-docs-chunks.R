# The R code a new user reads, run as written: README.md's R chunks top to
# bottom in one session, and each vignette's chunks as knitr extracts them
# (chunks marked eval = FALSE stay comments). Each runs in a child R process
# on at most 2 threads, so a crash fails the test instead of the suite, and
# any warning fails it too: a warning printed in a rendered document is a
# fault of the document.

source_root <- function() {
    root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)
    if (!file.exists(file.path(root, "README.md")) || !dir.exists(file.path(root, "vignettes")))
        return(NULL)
    root
}

readme_chunks <- function(path) {
    lines <- readLines(path, warn = FALSE)
    open <- grep("^```r\\s*$", lines)
    closes <- grep("^```\\s*$", lines)
    chunks <- lapply(open, function(o) {
        end <- closes[closes > o][1]
        lines[seq.int(o + 1L, end - 1L)]
    })
    # A chunk that needs machines of the reader's own says so on its first
    # line and is shown, not run.
    Filter(function(code) !grepl("^# Not run", code[1L]), chunks)
}

# Runs `code` in a child R process in `dir`; returns its exit status and
# everything it printed.
run_child <- function(code, dir) {
    script <- tempfile("chunks-", fileext = ".R")
    writeLines(c("options(warn = 1, Kestrova.threads = 2, Kestrova.progress = FALSE)",
                 "Sys.setenv(OMP_THREAD_LIMIT = '2')", code), script)
    out <- tempfile("chunks-", fileext = ".out")
    status <- withr::with_dir(dir, withr::with_envvar(
        c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), OMP_THREAD_LIMIT = "2"),
        system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                stdout = out, stderr = out)))
    list(status = status, output = readLines(out, warn = FALSE))
}

expect_runs_clean <- function(result, what) {
    tail_of <- paste(utils::tail(result$output, 40), collapse = "\n")
    expect(identical(result$status, 0L),
           sprintf("%s stopped with status %s; the end of its output:\n%s", what, result$status, tail_of))
    warned <- grep("^Warning", result$output, value = TRUE)
    expect(!length(warned), sprintf("%s warned:\n%s", what, paste(warned, collapse = "\n")))
}

test_that("README.md's R chunks run top to bottom as written, without a warning", {
    root <- source_root()
    skip_if(is.null(root), "README.md and vignettes/ are not here: the tests run outside the source tree (R CMD check)")
    chunks <- readme_chunks(file.path(root, "README.md"))
    expect_gte(length(chunks), 5L)
    dir <- withr::local_tempdir("kestrova-readme-")
    result <- run_child(unlist(chunks), dir)
    expect_runs_clean(result, "README.md's R code")
    # The chunks run in a directory of their own and leave nothing in it.
    expect_setequal(list.files(dir), character())
})

test_that("each vignette's R chunks run as knitr extracts them, without a warning", {
    root <- source_root()
    skip_if(is.null(root), "README.md and vignettes/ are not here: the tests run outside the source tree (R CMD check)")
    skip_if_not_installed("knitr")
    vignettes <- list.files(file.path(root, "vignettes"), pattern = "\\.Rmd$", full.names = TRUE)
    expect_gte(length(vignettes), 2L)
    for (rmd in vignettes) {
        # The chunks read their data files (CSV, Markdown tables) beside the
        # vignette, as knitr runs them: a copy of the folder.
        dir <- withr::local_tempdir("kestrova-vignette-")
        file.copy(list.files(dirname(rmd), full.names = TRUE), dir, recursive = TRUE)
        script <- file.path(dir, sub("\\.Rmd$", ".R", basename(rmd)))
        knitr::purl(rmd, output = script, documentation = 0L, quiet = TRUE)
        result <- run_child(readLines(script), dir)
        expect_runs_clean(result, sprintf("the chunks of vignettes/%s", basename(rmd)))
    }
})
