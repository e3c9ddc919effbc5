# The tables and figures the documentation quotes are written from their
# sources by tools/doc_tables.R; its check mode fails when one differs (a
# solver's digits changed, a benchmark was run again) until the documents
# are written again. The accuracy tables need NIST's data: without them the
# script says it did not check them, and so does this test.

# The documents quote the digits of the package as it is installed; a build
# under the sanitizers is compiled otherwise and rounds the ill-conditioned
# NIST problems differently. The test command checks the tables with the
# installed package in a stage of its own.
skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
        "the documents' tables are those of the installed build, not of the sanitized one")

test_that("the documentation's tables and figures equal what their sources give", {
    root <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
    script <- file.path(root, "tools", "doc_tables.R")
    skip_if(!file.exists(script), "tools/doc_tables.R is not here: the tests run outside the source tree (R CMD check)")
    out <- withr::with_envvar(
        c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), OMP_THREAD_LIMIT = "2"),
        suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--check"),
                                 stdout = TRUE, stderr = TRUE)))
    status <- attr(out, "status") %||% 0L
    expect(status == 0L, paste(c("tools/doc_tables.R --check found documents that differ:", out), collapse = "\n"))
    expect_true(any(grepl("^README.md engine figures +ok", out)))
    expect_true(any(grepl("^vignettes/bench-engine.csv +ok", out)))
    expect_true(any(grepl("^vignettes/bench-robust.csv +ok", out)))
    expect_true(any(grepl("^vignettes/bench-parts.csv +ok", out)))
    if (any(grepl("not checked: no NIST data", out)))
        skip("the accuracy tables were not checked: NIST StRD data not found (set KESTROVA_NIST_DIR)")
    expect_true(any(grepl("^vignettes/nist-accuracy.md +ok", out)))
    expect_true(any(grepl("^vignettes/nist-qr-accuracy.md +ok", out)))
})

test_that("without biglm the QR table's biglm column is left unchecked, saying so, and the rest is checked", {
    root <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
    skip_if(!file.exists(file.path(root, "tools", "doc_tables.R")),
            "tools/doc_tables.R is not here: the tests run outside the source tree (R CMD check)")
    nist <- Sys.getenv("KESTROVA_NIST_DIR", file.path(root, "..", "shared", "data", "nist"))
    skip_if(!file.exists(file.path(nist, "certified.csv")),
            "NIST StRD data not found (set KESTROVA_NIST_DIR): the QR table cannot be measured")
    copy <- withr::local_tempdir("kestrova-doc-qr-")
    for (d in c("tools", "vignettes")) dir.create(file.path(copy, d))
    file.copy(file.path(root, "tools", c("doc_tables.R", "nist_common.R", "nist_qr_accuracy.R")), file.path(copy, "tools"))
    table <- readLines(file.path(root, "vignettes", "nist-qr-accuracy.md"))
    filip <- grep("^\\| Filip \\| 11 \\|", table)
    expect_length(filip, 1L)
    check <- function(lines) {
        writeLines(lines, file.path(copy, "vignettes", "nist-qr-accuracy.md"))
        withr::with_envvar(c(KESTROVA_NIST_DIR = nist, KESTROVA_DOC_WITHOUT = "biglm",
                             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), OMP_THREAD_LIMIT = "2"),
            suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c(shQuote(file.path(copy, "tools", "doc_tables.R")), "--check", "--only=nist-qr"),
                                     stdout = TRUE, stderr = TRUE)))
    }
    # biglm's cell typed over: not compared, and the output says why.
    edited <- table
    edited[filip] <- sub("\\| [^|]* \\|$", "| 1.0 |", edited[filip])
    out <- check(edited)
    expect_equal(attr(out, "status") %||% 0L, 0L)
    expect_true(any(grepl("nist-qr-accuracy.md +ok \\(its biglm column not checked: biglm is not installed\\)", out)))
    # Kestrova's cell typed over: still found, with the line.
    edited <- table
    edited[filip] <- sub("^(\\| Filip \\| 11 \\| )[0-9.]+", "\\19.9", edited[filip])
    out <- check(edited)
    expect_equal(attr(out, "status"), 1L)
    expect_true(any(grepl("nist-qr-accuracy.md +DIFFERS", out)))
    expect_true(any(grepl("| Filip | 11 | 9.9 |", out, fixed = TRUE)))
})

test_that("the check fails, naming the line, when a generated figure is edited by hand", {
    root <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
    skip_if(!file.exists(file.path(root, "tools", "doc_tables.R")),
            "tools/doc_tables.R is not here: the tests run outside the source tree (R CMD check)")
    # A copy of the parts it reads, with one figure of the README typed over.
    copy <- withr::local_tempdir("kestrova-doc-tables-")
    for (d in c("tools", "bench", "vignettes")) dir.create(file.path(copy, d))
    file.copy(file.path(root, "tools", "doc_tables.R"), file.path(copy, "tools"))
    file.copy(file.path(root, "bench", c("engine-fits.csv", "engine-p.csv", "robust.csv", "parts.csv")), file.path(copy, "bench"))
    file.copy(file.path(root, "vignettes", c("bench-engine.csv", "bench-robust.csv", "bench-parts.csv")), file.path(copy, "vignettes"))
    readme <- readLines(file.path(root, "README.md"))
    open <- grep("^<!-- engine-figures", readme)
    at <- open + which(grepl("[0-9]+\\.[0-9]+ s", readme[-seq_len(open)]))[1]
    readme[at] <- sub("[0-9]+\\.[0-9]+ s", "9.99 s", readme[at])
    writeLines(readme, file.path(copy, "README.md"))
    out <- withr::with_envvar(c(KESTROVA_NIST_DIR = file.path(copy, "none")),
        suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                 c(shQuote(file.path(copy, "tools", "doc_tables.R")), "--check"),
                                 stdout = TRUE, stderr = TRUE)))
    expect_equal(attr(out, "status"), 1L)
    expect_true(any(grepl("README.md engine figures +DIFFERS", out)))
    expect_true(any(grepl("9.99 s", out, fixed = TRUE)))
    expect_true(any(grepl("^vignettes/bench-robust.csv +ok", out)))
})
