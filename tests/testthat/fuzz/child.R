# Runs a batch of fuzz cases in a process of its own, so that a crash ends
# this process and not the test suite. Usage:
#   Rscript child.R <cases.rds> <result dir>
# Each case leaves <id>.rds in the result dir once it has finished; a case
# without one is a case that took the process down.
args <- commandArgs(TRUE)
cases <- readRDS(args[[1]])
out <- args[[2]]
suppressPackageStartupMessages({
    library(bigmemory)
    library(Kestrova)
})
options(bigmemory.typecast.warning = FALSE, warn = 1)

fx <- new.env()
local(envir = fx, {
    X <- cbind(a = 1, b = c(3, 1, 4, 1, 5, 9), c = c(2, 7, 1, 8, 2, 8))
    y <- c(1, 3, 2, 5, 4, 6)
    ep <- function(name, ...) .Call(name, ..., PACKAGE = "Kestrova")
    dbl <- as.big.matrix(X)
    int <- as.big.matrix(X, type = "integer")
    chr <- as.big.matrix(X, type = "char")
    sht <- as.big.matrix(X, type = "short")
    flt <- as.big.matrix(X, type = "float")
    raw <- big.matrix(6, 3, type = "raw", init = 1)
    sep <- big.matrix(6, 3, type = "double", init = 1, separated = TRUE)
    nil <- unserialize(serialize(dbl, NULL))
    # Views at the edges: the last element alone, the last row, the last
    # column, all but the first row, and no rows at all.
    corner <- sub.big.matrix(dbl, firstRow = 6, lastRow = 6, firstCol = 3, lastCol = 3)
    lastrow <- sub.big.matrix(dbl, firstRow = 6, lastRow = 6)
    lastcol <- sub.big.matrix(int, firstCol = 3, lastCol = 3)
    tail5 <- sub.big.matrix(dbl, firstRow = 2, lastRow = 6)
    norows <- sub.big.matrix(dbl, firstRow = 1, lastRow = 1)
    bigmemory:::SetRowOffsetInfo(norows@address, 0, 0)
    dir <- tempfile("kestrova-fuzz-")
    dir.create(dir)
    fb <- as.big.matrix(X, backingfile = "fb.bin", backingpath = dir, descriptorfile = "fb.desc")
    ro <- attach.big.matrix(file.path(dir, "fb.desc"), readonly = TRUE)
    # A backing file cut to half its size after the matrix was made.
    local({
        m <- as.big.matrix(X, backingfile = "cut.bin", backingpath = dir, descriptorfile = "cut.desc")
        rm(m)
        gc()
    })
    bytes <- readBin(file.path(dir, "cut.bin"), "raw", n = 72L)
    writeBin(bytes, file.path(dir, "cut.bin"))
    cut <- attach.big.matrix(file.path(dir, "cut.desc"))
    # Pointers: one that holds no BigMatrix (a native symbol of the package),
    # one restored by unserialize (null), and the pointer of a big.matrix
    # that no function of the package has seen.
    foreign <- getNativeSymbolInfo("colsums_big", "Kestrova")$address
    nilptr <- nil@address
    unseen <- big.matrix(2, 2, init = 1)@address
    for (m in list(dbl, int, chr, sht, flt, raw, sep, corner, lastrow, lastcol, tail5, norows, fb, ro, cut))
        try(Kestrova:::checkBigMatrix(m, "x"), silent = TRUE)
})

# The matrix's bytes: its backing file for a file-backed one, its elements
# otherwise; nothing for what has no readable contents.
checksum <- function(name) {
    x <- get(name, envir = fx)
    if (!is.big.matrix(x) || name %in% c("nil", "cut")) {
        if (name == "cut") return(unname(tools::md5sum(file.path(fx$dir, "cut.bin"))))
        return(NULL)
    }
    if (is.filebacked(x)) {
        d <- describe(x)@description
        return(unname(tools::md5sum(file.path(d$dirname, d$filename))))
    }
    serialize(x[, , drop = FALSE], NULL)
}

for (case in cases) {
    before <- lapply(case$touches, checksum)
    result <- tryCatch(
        list(kind = "value", value = suppressWarnings(eval(case$code, fx))),
        error = function(e) list(kind = "error", message = conditionMessage(e)))
    after <- lapply(case$touches, checksum)
    result$unchanged <- identical(before, after)
    if (result$kind == "value" && case$expect == "value") {
        oracle <- suppressWarnings(eval(case$oracle, fx))
        result$equal <- isTRUE(all.equal(result$value, oracle, tolerance = case$tolerance,
                                         check.attributes = case$attributes))
        if (!result$equal) result$message <- paste(capture.output(str(result$value)), collapse = " ")
    }
    result$value <- NULL
    saveRDS(result, file.path(out, paste0(case$id, ".rds")))
}
