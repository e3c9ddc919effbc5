# The help a user reaches: every exported function and method documented on
# a page with examples; ?colMins, ?colVars and ?crossprod reaching Kestrova's
# pages; ?kestrovaThreads naming only functions that take `threads`; and
# library(Kestrova) saying little.

rd_db <- function() tools::Rd_db("Kestrova")
rd_aliases <- function(db) lapply(db, function(rd) {
    tags <- vapply(rd, function(x) attr(x, "Rd_tag") %||% "", "")
    unlist(lapply(rd[tags == "\\alias"], as.character))
})

test_that("every exported function is on a help page that has examples", {
    db <- rd_db()
    aliases <- rd_aliases(db)
    has_examples <- vapply(db, function(rd)
        any(vapply(rd, function(x) identical(attr(x, "Rd_tag"), "\\examples"), TRUE)), TRUE)
    exports <- getNamespaceExports("Kestrova")
    exports <- exports[vapply(exports, function(e) is.function(getExportedValue("Kestrova", e)), TRUE)]
    for (e in exports) {
        pages <- names(aliases)[vapply(aliases, function(a) e %in% a, TRUE)]
        expect(length(pages) > 0L, sprintf("the export %s has no help page", e))
        expect(any(has_examples[pages]), sprintf("the help page of %s (%s) has no examples", e,
                                                 paste(pages, collapse = ", ")))
    }
    # And every page, the package's own and each method's, has examples.
    expect_equal(names(has_examples)[!has_examples], character())
})

test_that("?colMins, ?colVars and ?crossprod find Kestrova's pages", {
    aliases <- rd_aliases(rd_db())
    for (topic in c("colMins", "colMaxs", "colVars", "colSds", "colRanges", "crossprod"))
        expect(any(vapply(aliases, function(a) topic %in% a, TRUE)),
               sprintf("no Kestrova help page has the alias %s", topic))
    found <- utils::help("colMins", package = "Kestrova")
    expect_length(found, 1L)
})

test_that("?kestrovaThreads names as taking threads only functions that take it", {
    rd <- rd_db()[["kestrovaThreads.Rd"]]
    text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))), collapse = " ")
    takes <- sub(".*These functions take a 'threads' argument(.*?)The column summaries.*", "\\1", text)
    expect_false(identical(takes, text))
    ns <- asNamespace("Kestrova")
    has_threads <- function(f) "threads" %in% names(formals(f))
    # The functions it names, each with a method or interface that takes threads.
    for (f in c("bigLm", "bigGlm", "bigLmPart", "importBigMatrix")) {
        expect_match(takes, f, fixed = TRUE)
        methods <- c(f, ls(ns, pattern = paste0("^", f, "\\.")))
        expect(any(vapply(methods, function(m) has_threads(get(m, ns)), TRUE)),
               sprintf("?kestrovaThreads says %s takes threads, but none of its methods does", f))
    }
    for (m in c("update.kestrovaLm", "predict.kestrovaLm", "predict.kestrovaGlm"))
        expect_true(has_threads(get(m, ns)))
    # The summaries it says take none indeed take none.
    x <- bigmemory::as.big.matrix(matrix(1:6, 3))
    expect_error(colSums(x, threads = 2), "unused argument")
    expect_match(text, "options(Kestrova.threads = n)", fixed = TRUE)
})

test_that("library(Kestrova) prints at most a few lines, and the generics still come first", {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--vanilla", "-e", shQuote(paste(
                       "library(Kestrova); cat('FIRST', find('colMins')[1], '\\n');",
                       "x <- bigmemory::as.big.matrix(matrix(c(3, 1, 2, 5), 2)); cat('MINS', colMins(x), '\\n')"))),
                   stdout = TRUE, stderr = TRUE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
    said <- out[!grepl("^(FIRST|MINS)", out) & nzchar(trimws(out))]
    expect_lte(length(said), 3L)
    expect_true("FIRST package:MatrixGenerics " %in% out)
    expect_true("MINS 1 2 " %in% out)
})
