# The matrix a fit straight from files reads each chunk into: file-backed,
# so that the chunk is written where the package's own readers can put it
# without an R copy, under a new temporary folder of its own. Returns
# list(bm, backing, dir); the caller removes `dir` when its fit is done.
chunkMatrix <- function(rows, names) {
    dir <- tempfile("kestrova-chunk-")
    dir.create(dir)
    made <- FALSE
    on.exit(if (!made) unlink(dir, recursive = TRUE))
    bm <- bigmemory::filebacked.big.matrix(rows, length(names), type = "double", backingfile = "chunk.bin",
                                           descriptorfile = "chunk.desc", backingpath = dir,
                                           dimnames = list(NULL, names))
    made <- TRUE
    list(bm = bm, backing = file.path(dir, "chunk.bin"), dir = dir)
}
