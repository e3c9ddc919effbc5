# Accuracy of the QR statistics on the NIST StRD linear-regression datasets:
# correct significant digits of the worst coefficient, solved from R by
# back-substitution and by solveFactor() (lm's pivoting and tolerance), for
# several tile heights and thread counts, beside lm.fit and, where it is
# installed, biglm.
#
# Usage, from the repository root, with Kestrova (and optionally biglm) in
# the library path:
#   Rscript tools/nist_qr_accuracy.R [NIST data directory]
# Prints the two Markdown tables of the accuracy vignette's QR section, which
# tools/doc_tables.R saves as vignettes/nist-qr-accuracy.md. Without biglm
# its column holds "-" (tools/doc_tables.R then leaves the saved column as it
# is and says so).

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
source(file.path(root, "tools", "nist_common.R"))
suppressPackageStartupMessages({
    library(Kestrova)
    library(bigmemory)
})
# KESTROVA_DOC_WITHOUT=biglm: as if biglm were not installed.
has_biglm <- !"biglm" %in% strsplit(Sys.getenv("KESTROVA_DOC_WITHOUT"), ",", fixed = TRUE)[[1]] &&
    requireNamespace("biglm", quietly = TRUE)

worst <- function(estimate, cert) min(lre(estimate, cert))

# The statistics of X (with its column of ones, if any, as a column of the
# big.matrix) and y, with tiles of `tile` rows (NA: the engine's split).
qr_stats <- function(X, y, tile, threads) {
    if (is.na(tile)) Sys.unsetenv("KESTROVA_QR_TILE_ROWS") else Sys.setenv(KESTROVA_QR_TILE_ROWS = tile)
    on.exit(Sys.unsetenv("KESTROVA_QR_TILE_ROWS"))
    Kestrova:::accumulateQR(as.big.matrix(X), seq_len(ncol(X)), FALSE, y, threads = threads)
}
back_substitution <- function(stats) {
    q <- ncol(stats$R)
    backsolve(stats$R[-q, -q, drop = FALSE], stats$R[-q, q])
}
cell <- function(digits, rank = NA, p = NA) {
    sprintf("%.1f%s", digits, if (!is.na(rank) && rank < p) sprintf(" (r %d)", rank) else "")
}

tiles <- c(1, 7, 1000, NA)
rows <- lapply(datasets, function(name) {
    d <- problem(name)
    X <- d$X
    y <- d$y
    b <- d$cert
    p <- ncol(X)
    # back[k, ]: tile height k, on 1 and 8 threads.
    back <- t(vapply(tiles, function(tile) vapply(c(1, 8), function(threads)
        worst(back_substitution(qr_stats(X, y, tile, threads)), b), 0), numeric(2)))
    s <- qr_stats(X, y, NA, 1)
    pivoted <- solveFactor <- Kestrova:::solveFactor(s)
    ref <- lm.fit(X, y)
    big <- if (has_biglm) {
        df <- data.frame(X, y = y)
        form <- as.formula(paste("y ~ 0 +", paste(names(df)[seq_len(p)], collapse = " + ")))
        worst(coef(biglm::biglm(form, df)), b)
    } else NA
    list(main = c(name, p, cell(min(back)), cell(max(back)), cell(worst(pivoted$coefficients, b), pivoted$rank, p),
                  cell(worst(ref$coefficients, b), ref$rank, p), if (is.na(big)) "-" else cell(big)),
         # The threads never change R, so a tile height's two results agree;
         # the table shows the worse should they not.
         by_tile = c(name, vapply(seq_along(tiles), function(k) cell(min(back[k, ])), "")))
})
table <- function(header, body) {
    c(paste("|", paste(header, collapse = " | "), "|"),
      paste("|", paste(c("---", rep("---:", length(header) - 1)), collapse = " | "), "|"),
      vapply(body, function(r) paste("|", paste(r, collapse = " | "), "|"), ""))
}
# The sets whose digits move with the tile height.
by_tile <- c("Filip", "Longley", "Wampler1")
cat(table(c("dataset", "p", "QR back-subst. (worst of 8)", "(best of 8)", "QR solveFactor", "lm.fit", "biglm"),
          lapply(rows, `[[`, "main")),
    "",
    "By tile height (back-substitution; 1 and 8 threads alike):",
    "",
    table(c("dataset", "1 row", "7 rows", "1000 rows", "engine split"),
          lapply(rows[match(by_tile, datasets)], `[[`, "by_tile")),
    sep = "\n")
