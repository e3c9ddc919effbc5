# The roads by which a fit reads and writes files, attacked: descriptor
# files that carry code or lie about their sizes, residual targets that are
# the data's own files, a link at the residual file's name, a file-size
# limit, and an interrupt or kill -9 in the middle of the residual writes.
# Each case runs in a child R process in a directory of its own, set up by a
# first child (so that a limit on the case's child does not stop the
# fixtures from being made). Every case must end with a clear error or lm's
# answer, leave the data's bytes as they were, run no code from a file, and
# leave nothing under the residual file's final names after a failure.

skip_on_os("windows")

roads_rscript <- file.path(R.home("bin"), "Rscript")
roads_env <- sprintf("R_LIBS=%s OMP_NUM_THREADS=2 OMP_THREAD_LIMIT=2",
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
roads_header <- c("suppressMessages({library(bigmemory); library(Kestrova)})",
                  "options(Kestrova.threads = 2, Kestrova.progress = FALSE)")

# The fixtures of a case, made in each of `dirs` by one child: the data x
# (columns y and a, n rows) and a second file x2, a hard link to x's backing
# file with its own descriptor, descriptors that carry code, and descriptors
# that lie. Every directory gets the same bytes; one child makes them all,
# since starting R and the package is most of what a case costs.
roads_setup <- function(dirs, n) {
    script <- file.path(dirs[1], "setup.R")
    writeLines(c(roads_header, sprintf("n <- %.0f", n),
                 sprintf("for (dir in %s) local({", paste(deparse(dirs), collapse = "\n")), "setwd(dir)", "
set.seed(1)
X <- cbind(y = rnorm(n), a = rnorm(n))
X[, 1] <- X[, 1] + 2 * X[, 2]
x <- as.big.matrix(X, type = 'double', backingfile = 'x.bin', descriptorfile = 'x.desc', backingpath = getwd())
x2 <- as.big.matrix(X, type = 'double', backingfile = 'x2.bin', descriptorfile = 'x2.desc', backingpath = getwd())
file.link('x.bin', 'hard.bin')
good <- paste(readLines('x.desc'), collapse = '\n')
writeLines(sub('\"x.bin\"', '\"hard.bin\"', good), 'hard.desc')
marker <- file.path(getwd(), 'MARKER')
# A payload before the descriptor, and one inside its literal form.
writeLines(c(sprintf('file.create(%s)', deparse(marker)), good), 'evil.desc')
writeLines(sub('\"x.bin\"', sprintf('{file.create(%s); \"x.bin\"}', deparse(marker)), good), 'evil2.desc')
writeLines(sprintf('structure(list(), class = {file.create(%s); \"x\"})', deparse(marker)), 'evil3.desc')
# Descriptors written as bigmemory writes them, with fields that lie.
lie <- function(file, ...) {
    d <- describe(x)
    info <- d@description
    fields <- list(...)
    info[names(fields)] <- fields
    d@description <- info
    dput(d, file)
}
lie('wide.desc', totalCols = 5L, ncol = 5, colOffset = c(0, 5), colNames = c('y', 'a', 'b', 'c', 'd'))
lie('complex.desc', type = 'complex')
lie('negative.desc', nrow = -5)
lie('path.desc', filename = '../x.bin')
d <- describe(x)
d@description$totalRows <- 10L * n
saveRDS(d, 'long.rds')
", "})"), script)
    system(paste(roads_env, shQuote(roads_rscript), "--vanilla", shQuote(script), ">",
                 shQuote(file.path(dirs[1], "setup.log")), "2>&1"))
    stopifnot(file.exists(file.path(dirs, "long.rds")))
}

# The script of a case: its code's value compared with the oracle's, or its
# error's message, saved in result.rds.
roads_script <- function(dir, code, oracle) {
    script <- file.path(dir, "case.R")
    writeLines(c(roads_header, sprintf("setwd(%s)", deparse(dir)),
                 "X <- as.data.frame(Kestrova:::attachDescriptor('x.desc', 'data')[, ])",
                 "r <- tryCatch({", code, "}, error = function(e) e)",
                 "out <- if (inherits(r, 'error')) list(kind = 'error', message = conditionMessage(r)) else",
                 sprintf(paste("  list(kind = 'value', equal = tryCatch(isTRUE(all.equal(unname(as.double(r)),",
                               "unname(as.double(%s)))), error = function(e) FALSE))"), oracle),
                 "saveRDS(out, 'result.rds')"), script)
    script
}

roads_md5 <- function(dir) unname(tools::md5sum(file.path(dir, c("x.bin", "x2.bin"))))
roads_final <- function(dir) file.path(dir, c("x-residuals.bin", "x-residuals.desc"))
# Whether a directory entry has the name, a dangling link included.
roads_taken <- function(paths) {
    link <- Sys.readlink(paths)
    file.exists(paths) | (!is.na(link) & nzchar(link))
}

lm_coef <- "coef(lm(y ~ a, X))"
lm_resid <- "residuals(lm(y ~ a, X))"
future_ok <- requireNamespace("future", quietly = TRUE)
multisession <- "future::plan(future::multisession, workers = 2); on.exit(future::plan(future::sequential))"

# label, code, and what it must end with: an error matching `error`, or
# the value of `oracle`. `before` is shell code run before the child (a
# limit), `links` dangling links made at the residual file's names.
roads_cases <- list(
    list("a descriptor path is read", "coef(bigLm(y ~ a, data = 'x.desc'))", oracle = lm_coef),
    list("code before the descriptor, bigLm", "bigLm(y ~ a, data = 'evil.desc')",
         error = "'data': the descriptor file \"evil.desc\" is not a descriptor of a big.matrix: it must hold one expression"),
    list("code inside the descriptor, bigLm", "bigLm(y ~ a, data = 'evil2.desc')",
         error = "descriptor file \"evil2.desc\" .*file.create.*which is not a constant"),
    list("code as the whole file, bigLm", "bigLm(y ~ a, data = 'evil3.desc')",
         error = "descriptor file \"evil3.desc\" is not a descriptor of a big.matrix"),
    list("code in the descriptor, bigLmPart", "bigLmPart(y ~ a, data = 'evil.desc')",
         error = "descriptor file \"evil.desc\" is not a descriptor"),
    list("code in the descriptor, the matrix interface's data list", "bigLm(y ~ a, data = list('x.desc', 'evil2.desc'))",
         error = "descriptor file \"evil2.desc\""),
    list("code in the descriptor, bigLm(parallel = TRUE)", "bigLm(y ~ a, data = 'evil.desc', parallel = TRUE)",
         error = "descriptor file \"evil.desc\" is not a descriptor", future = TRUE),
    list("code in the descriptor, bigGlm(parallel = TRUE)", "bigGlm(y ~ a, data = 'evil2.desc', parallel = TRUE)",
         error = "descriptor file \"evil2.desc\"", future = TRUE),
    list("code in the descriptor, residuals = path", "bigLm(y ~ a, data = 'x.desc', residuals = 'evil2.desc')",
         error = "'residuals': the descriptor file \"evil2.desc\""),
    list("bigLm(parallel = TRUE) on 2 multisession workers",
         paste(multisession, "; coef(bigLm(y ~ a, data = 'x.desc', parallel = TRUE, chunks = 4))"),
         oracle = lm_coef, future = TRUE),
    list("residuals = \"file\" on 2 multisession workers",
         paste(multisession, "; f <- bigLm(y ~ a, data = 'x.desc', parallel = TRUE, chunks = 4, residuals = 'file');",
               "residuals(f)[, 1]"), oracle = lm_resid, future = TRUE, writes = TRUE),
    list("residuals = \"file\"", "f <- bigLm(y ~ a, data = 'x.desc', residuals = 'file'); residuals(f)[, 1]",
         oracle = lm_resid, writes = TRUE),
    list("a saved fit's residual file read back",
         paste("f <- bigLm(y ~ a, data = 'x.desc', residuals = 'file'); saveRDS(f, 'f.rds');",
               "fitted(readRDS('f.rds'))[, 1]"), oracle = "fitted(lm(y ~ a, X))", writes = TRUE),
    list("residuals onto the data itself", "x <- attach.big.matrix('x.desc'); bigLm(y ~ a, data = x, residuals = x)",
         error = "'residuals' must be a file apart from the data, but its backing file .*x.bin\" is the data's file"),
    list("residuals onto the data's descriptor", "bigLm(y ~ a, data = 'x.desc', residuals = 'x.desc')",
         error = "'residuals' must be a file apart from the data"),
    list("residuals onto a hard link of the data", "bigLm(y ~ a, data = 'x.desc', residuals = 'hard.desc')",
         error = "'residuals' must be a file apart from the data, but its backing file .*hard.bin\" is the data's file .*x.bin"),
    list("residuals onto the second file of a list", "bigLm(y ~ a, data = list('x.desc', 'x2.desc'), residuals = 'x2.desc')",
         error = "'residuals' must be a file apart from the data"),
    list("residuals onto the matrix interface's x", "x <- attach.big.matrix('x.desc'); bigLm(x, X$y, residuals = x)",
         error = "'residuals' must be a file apart from the data"),
    list("residuals onto the data, in parallel", "bigLm(y ~ a, data = 'x.desc', parallel = TRUE, residuals = 'hard.desc')",
         error = "'residuals' must be a file apart from the data", future = TRUE),
    list("a dangling link at the residual file's name", "bigLm(y ~ a, data = 'x.desc', residuals = 'file')",
         error = "residuals = \"file\" would write \".*x-residuals.bin\", which exists", links = "x-residuals.bin"),
    list("a dangling link at the residual descriptor's name", "bigLm(y ~ a, data = 'x.desc', residuals = 'file')",
         error = "would write \".*x-residuals.desc\", which exists", links = "x-residuals.desc"),
    list("a file-size limit below the residual file", "bigLm(y ~ a, data = 'x.desc', residuals = 'file')",
         error = "could not create .*x-residuals.bin.*file-size limit", before = "ulimit -f 2000", n = 2e5),
    list("a descriptor wider than its file", "bigLm(y ~ a, data = 'wide.desc')",
         error = "'data': the descriptor file \"wide.desc\" .*holds 800 bytes, fewer than the 2000"),
    list("a descriptor of type complex", "bigLm(y ~ a, data = 'complex.desc')",
         error = "the descriptor file \"complex.desc\" .*its type must be one of \"char\""),
    list("a descriptor of -5 rows", "bigLm(y ~ a, data = 'negative.desc')",
         error = "the descriptor file \"negative.desc\" .*its nrow must be a non-negative whole number"),
    list("a descriptor whose file name is a path", "bigLm(y ~ a, data = 'path.desc')",
         error = "the descriptor file \"path.desc\" .*its filename must be the name of a file in its directory"),
    list("a saved descriptor longer than its file", "bigLm(y ~ a, data = 'long.rds')",
         error = "the descriptor file \"long.rds\" .*holds 800 bytes, fewer than the 8000"),
    list("a descriptor that names no file", "bigLm(y ~ a, data = 'none.desc')",
         error = "'data' names no descriptor file: \"none.desc\" does not exist"),
    list("a saved fit whose residual descriptor was edited",
         paste("f <- bigLm(y ~ a, data = 'x.desc', residuals = 'file');",
               "f$residual.file@description$totalRows <- 1e6L; f$residual.file@description$nrow <- 1e6;",
               "f$residual.file@description$rowOffset <- c(0, 1e6); residuals(f)"),
         error = "'residual.file': its descriptor .*holds 800 bytes, fewer than the 16000000", writes = TRUE),
    list("a fit of rank 1e9", "f <- bigLm(y ~ a, data = 'x.desc'); f$rank <- 1e9L; summary(f)",
         error = "this bigLm fit has been altered: its rank must be a whole number from 0 to 2"),
    list("a fit of a long pivot", "f <- bigLm(y ~ a, data = 'x.desc'); f$solution$pivot <- seq_len(1e7); vcov(f)",
         error = "its solution\\$pivot must be an order of 1 to 2"),
    list("a fit whose residual file is not a descriptor",
         "f <- bigLm(y ~ a, data = 'x.desc'); f$residual.file <- 'x.desc'; residuals(f)",
         error = "its residual.file must be the descriptor of a big.matrix"),
    list("a part with a huge Gram", "p <- bigLmPart(y ~ a, data = 'x.desc'); p$statistics$gram <- diag(5000); bigLm(p)",
         error = "this bigLmPart has been altered: its statistics\\$gram must be a matrix of 3 columns")
)

roads_rows <- function(case) if (is.null(case$n)) 50 else case$n

# Runs one case of the table in `dir` (made and removed by the caller, and
# set up by it when `made`).
run_road <- function(case, dir, made = FALSE) {
    label <- case[[1L]]
    if (!made) roads_setup(dir, roads_rows(case))
    for (l in case$links) file.symlink(file.path(dir, "nowhere", "target.bin"), file.path(dir, l))
    before <- roads_md5(dir)
    script <- roads_script(dir, case[[2L]], if (is.null(case$oracle)) "NULL" else case$oracle)
    shell <- paste(c(case$before, paste(roads_env, shQuote(roads_rscript), "--vanilla", shQuote(script), ">",
                                         shQuote(file.path(dir, "case.log")), "2>&1")), collapse = "; ")
    system2("/bin/sh", c("-c", shQuote(shell)))
    log <- paste(readLines(file.path(dir, "case.log"), warn = FALSE), collapse = "\n")
    result <- file.path(dir, "result.rds")
    r <- if (file.exists(result)) readRDS(result) else list(kind = "crash")
    if (r$kind == "crash") fail(paste(label, ": the child process died\n", log))
    if (!is.null(case$error)) {
        expect_identical(r$kind, "error", label = label)
        if (r$kind == "error") expect_match(r$message, case$error, info = label)
    } else {
        expect_identical(r$kind, "value", label = label, info = paste(r$message, log))
        if (r$kind == "value") expect_true(r$equal, label = label)
    }
    expect_identical(roads_md5(dir), before, label = paste("the data's bytes after", label))
    expect_false(file.exists(file.path(dir, "MARKER")), label = paste("code ran from a file in", label))
    expect_false(file.exists(file.path(dir, "nowhere")), label = paste("a link was followed in", label))
    final <- roads_final(dir)
    if (length(case$links)) {
        expect_true(all(roads_taken(file.path(dir, case$links))), label = paste("the link kept in", label))
    } else if (r$kind != "value" && !isTRUE(case$writes)) {
        expect_false(any(roads_taken(final)), label = paste("no residual file after", label))
    }
    expect_length(list.files(dir, pattern = "partial$"), 0L)
}

test_that("every file road ends with a clear error or lm's answer, runs no code from a file and keeps the data", {
    cases <- Filter(function(case) future_ok || !isTRUE(case$future), roads_cases)
    dirs <- vapply(cases, function(case) tempfile("kestrova-roads-"), "")
    for (dir in dirs) dir.create(dir)
    on.exit(unlink(dirs, recursive = TRUE), add = TRUE)
    rows <- vapply(cases, roads_rows, 0)
    for (n in unique(rows)) roads_setup(dirs[rows == n], n)
    for (i in seq_along(cases)) {
        run_road(cases[[i]], dirs[[i]], made = TRUE)
        unlink(dirs[[i]], recursive = TRUE)
    }
})

# A full disk, where the machine lets this process mount a small tmpfs: the
# data fits, its residual file does not.
test_that("a full disk stops residuals = \"file\" with an error before any row is written", {
    dir <- tempfile("kestrova-roads-tmpfs-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=1m", "tmpfs", shQuote(dir)),
                                        stdout = FALSE, stderr = FALSE)) == 0
    skip_if_not(mounted, "cannot mount a tmpfs here")
    on.exit(system2("umount", shQuote(dir)), add = TRUE, after = FALSE)
    run_road(list("a full tmpfs", "bigLm(y ~ a, data = 'x.desc', residuals = 'file')",
                  error = "could not create .*x-residuals.bin.*no space left on the device", n = 25000), dir)
})

# Whether process `pid` has ended: no such process, or a zombie that no
# parent has reaped yet. Read from /proc rather than asked of ps: under the
# sanitizers every child process starts with their runtime preloaded, and a
# ps started so can hang, which would hang the test with it.
roads_gone <- function(pid) {
    stat <- sprintf("/proc/%d/stat", pid)
    line <- if (file.exists(stat)) tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) character())
    # The state is the field after the command's name, which is in
    # parentheses and may itself hold spaces or parentheses.
    !length(line) || sub("^.*\\) ([A-Za-z]).*$", "\\1", line) %in% c("Z", "X")
}

# The child writes a residual file big enough to take a while; once its
# temporary file appears, it is interrupted or killed. A later fit must not
# find a finished file, and must write one with lm's residuals.
roads_stop_during_write <- function(signal) {
    dir <- tempfile("kestrova-roads-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    roads_setup(dir, 4e6)
    before <- roads_md5(dir)
    script <- file.path(dir, "write.R")
    writeLines(c(roads_header, sprintf("setwd(%s)", deparse(dir)),
                 "r <- tryCatch(bigLm(y ~ a, data = 'x.desc', residuals = 'file'), interrupt = function(e) 'interrupted')",
                 "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')",
                 "cat('alive\\n')"), script)
    out <- file.path(dir, "write.log")
    pid <- as.integer(system(sprintf("%s %s --vanilla %s >%s 2>&1 & echo $!", roads_env, shQuote(roads_rscript),
                                     shQuote(script), shQuote(out)), intern = TRUE))
    on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
    seen <- FALSE
    for (i in 1:3000) {
        if (length(list.files(dir, pattern = "partial$"))) {
            seen <- TRUE
            break
        }
        if (any(grepl("alive", readLines(out, warn = FALSE)))) break
        Sys.sleep(0.01)
    }
    expect_true(seen, label = "the residual file was being written under a temporary name")
    tools::pskill(pid, signal)
    # Definite events, not a fixed wait: the child says "alive" only after
    # its fit has stopped and cleaned up; a killed child is looked at once
    # the system has ended it.
    for (i in 1:600) {
        if (if (signal == tools::SIGKILL) roads_gone(pid) else any(grepl("alive", readLines(out, warn = FALSE))))
            break
        Sys.sleep(0.1)
    }
    lines <- readLines(out, warn = FALSE)
    if (signal == tools::SIGINT) {
        expect_true(any(grepl("^interrupted", lines)), info = paste(lines, collapse = "\n"))
        expect_length(list.files(dir, pattern = "partial$"), 0L)
    }
    expect_false(any(roads_taken(roads_final(dir))), label = "a final name after the write was stopped")
    expect_identical(roads_md5(dir), before)
    # A new fit: no finished file is reported, and it writes a whole one.
    script <- roads_script(dir, "f <- bigLm(y ~ a, data = 'x.desc', residuals = 'file'); residuals(f)[, 1]", lm_resid)
    system(paste(roads_env, shQuote(roads_rscript), "--vanilla", shQuote(script), ">",
                 shQuote(file.path(dir, "case.log")), "2>&1"))
    r <- readRDS(file.path(dir, "result.rds"))
    expect_identical(r$kind, "value", info = r$message)
    expect_true(isTRUE(r$equal))
    expect_true(all(file.exists(roads_final(dir))))
}

test_that("an interrupt during the residual writes leaves no file, and a new fit writes a whole one", {
    roads_stop_during_write(tools::SIGINT)
})

test_that("kill -9 during the residual writes leaves nothing under the final names", {
    roads_stop_during_write(tools::SIGKILL)
})

# Ctrl-C at each step of the residual file's life, made to land exactly
# there: a tracer on the step sends SIGINT to its own process, then makes
# enough R calls that R looks for the interrupt (as it does every thousand
# or so, wherever the fit is). Until the file is whole under its names it
# must be removed; once it takes them, its names and contents must be whole.
roads_moments <- list(
    list("the temporary file is made", "createNewFile", 1L, whole = FALSE),
    list("the temporary file is made, matrix interface", "createNewFile", 1L, whole = FALSE,
         fit = "x <- attach.big.matrix('x.desc'); bigLm(x, x[, 1] + seq_len(50), residuals = 'file')"),
    list("the descriptor's temporary file is made", "createNewFile", 2L, whole = TRUE),
    list("the backing file takes its name", "renameNoReplace", 1L, whole = TRUE),
    list("the descriptor takes its name", "renameNoReplace", 2L, whole = TRUE),
    list("the rows are written, terms road", "writeResiduals", 1L, whole = FALSE,
         fit = "bigLm(y ~ a + I(a^2), data = 'x.desc', residuals = 'file')")
)

test_that("an interrupt at any step of the residual file's life leaves no temporary file and no half file", {
    for (m in roads_moments) {
        dir <- tempfile("kestrova-roads-")
        dir.create(dir)
        roads_setup(dir, 50)
        fit <- if (is.null(m$fit)) "bigLm(y ~ a, data = 'x.desc', residuals = 'file')" else m$fit
        got <- interruptAtCall(dir, m[[2L]], m[[3L]], sprintf("f <- %s", fit), c(
            "X <- as.data.frame(attach.big.matrix('x.desc')[, ])",
            "whole <- file.exists('x-residuals.desc') && isTRUE(all.equal(",
            "  attach.big.matrix('x-residuals.desc')[, 1], unname(residuals(lm(y ~ a, X)))))",
            "saveRDS(list(r = r, partial = list.files(pattern = 'partial$'),",
            "             final = file.exists(c('x-residuals.bin', 'x-residuals.desc')), whole = whole),",
            "        'result.rds')"), header = roads_header, env = roads_env)
        label <- m[[1L]]
        if (is.null(got$result)) {
            fail(paste(label, ": the child process died\n", got$log))
        } else {
            res <- got$result
            expect_identical(res$r, "interrupted", label = label, info = got$log)
            expect_identical(res$partial, character(0), label = paste("temporary files after", label))
            expect_identical(res$final, rep(m$whole, 2L), label = paste("the final names after", label))
            if (m$whole && grepl("~ a,", fit)) expect_true(res$whole, label = paste("lm's residuals after", label))
        }
        unlink(dir, recursive = TRUE)
    }
})
