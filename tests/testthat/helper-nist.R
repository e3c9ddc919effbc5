# Where NIST's StRD data are: KESTROVA_NIST_DIR, or else beside the source
# tree. R CMD check runs the tests from a copy of the package, where only the
# variable finds them. Without the data the tests that need them skip, and
# the skip says where they looked and what to set, so that a run without them
# is not mistaken for one that passed them.
nist_data_dir <- function() {
    beside <- test_path("..", "..", "..", "shared", "data", "nist")
    dirs <- c(Sys.getenv("KESTROVA_NIST_DIR"), beside)
    found <- dirs[nzchar(dirs) & file.exists(file.path(dirs, "certified.csv"))]
    if (!length(found))
        skip(sprintf(paste("NIST StRD data not found (no certified.csv in KESTROVA_NIST_DIR=%s nor in %s):",
                           "the checks against NIST's certified values did not run; set KESTROVA_NIST_DIR",
                           "to the folder of certified.csv and the datasets' CSV files"),
                     encodeString(Sys.getenv("KESTROVA_NIST_DIR"), quote = "\""),
                     normalizePath(beside, mustWork = FALSE)))
    found[[1]]
}
