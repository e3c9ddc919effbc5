# What the NIST accuracy scripts share: where the data are, NIST's certified
# values, the digits of agreement, and one dataset's design. Sourced by
# tools/nist_accuracy.R and tools/nist_qr_accuracy.R, which set `root` (the
# repository) before sourcing it.

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args)) args[[1]] else file.path(root, "..", "shared", "data", "nist")
if (!file.exists(file.path(data_dir, "certified.csv")))
    stop("no NIST data in ", data_dir, ": give the directory as argument")

certified <- read.csv(file.path(data_dir, "certified.csv"), stringsAsFactors = FALSE)
datasets <- unique(certified$dataset)

# Digits of agreement with the certified value; 15 at most, the digits NIST
# gives; 0 for no agreement, NA and non-finite estimates.
lre <- function(estimate, cert) {
    err <- abs(estimate - cert) / ifelse(cert == 0, 1, abs(cert))
    out <- ifelse(err == 0, 15, pmin(15, pmax(0, -log10(err))))
    out[!is.finite(estimate)] <- 0
    out
}

# A dataset's model matrix, response and certified coefficients.
problem <- function(name) {
    cert <- certified[certified$dataset == name, ]
    data <- read.csv(file.path(data_dir, paste0(name, ".csv")))
    X <- model.matrix(as.formula(cert$model[1]), data)
    list(X = unname(X), y = data$y, cert = cert$certified_estimate)
}
