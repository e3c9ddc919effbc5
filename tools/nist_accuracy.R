# Accuracy of the six least-squares solvers on the NIST StRD linear-regression
# datasets: the number of correct significant digits (log relative error,
# LRE) of the worst coefficient against NIST's certified values.
#
# Usage, from the repository root, with Kestrova installed in the library path:
#   Rscript tools/nist_accuracy.R [NIST data directory]
# The data directory defaults to ../shared/data/nist relative to the
# repository root. Prints the Markdown tables that the vignette
# vignettes/accuracy.Rmd holds.

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
source(file.path(root, "tools", "nist_common.R"))

# The solvers are reached as any native caller reaches them: through the
# test suite's caller, compiled against the installed headers and library.
library(Kestrova)
lib <- system.file("libs", paste0("Kestrova", .Platform$dynlib.ext), package = "Kestrova")
Sys.setenv(PKG_LIBS = shQuote(lib), PKG_CXXFLAGS = "-std=gnu++17 -w")
native <- new.env()
Rcpp::sourceCpp(file.path(root, "tests", "testthat", "native", "solver_family_caller.cpp"), env = native,
                cacheDir = file.path(tempdir(), "kestrova-native"), showOutput = FALSE)

methods <- c(Llt = "llt", Ldlt = "ldlt", QR = "qr", ColPivQR = "colpivqr", SVD = "svd", SymmEigen = "symmeigen")
# Columns scaled by powers of two, so that neither the scaling nor its
# undoing rounds: what the solvers would reach if they equilibrated X.
pow2_scale <- function(X) 2^-round(log2(sqrt(colSums(X^2))))

cell <- function(fit, cert, scale = 1) {
    worst <- min(lre(fit$coef * scale, cert))
    rank <- fit$rank
    sprintf("%.1f%s", worst, if (!is.na(rank) && rank < length(cert)) sprintf(" (r %d)", rank) else "")
}

table_of <- function(scaled) {
    rows <- lapply(datasets, function(name) {
        d <- problem(name)
        s <- if (scaled) pow2_scale(d$X) else rep(1, ncol(d$X))
        X <- d$X %*% diag(s, ncol(d$X))
        fits <- vapply(methods, function(m) cell(native$fitNative(X, d$y, m), d$cert, s), "")
        ref <- lm.fit(X, d$y)
        lmfit <- cell(list(coef = ref$coefficients, rank = ref$rank), d$cert, s)
        sv <- svd(X)$d
        c(name, ncol(X), sprintf("%.1e", max(sv) / min(sv)), fits, lmfit)
    })
    header <- c("dataset", "p", "cond(X)", names(methods), "lm.fit")
    out <- c(paste("|", paste(header, collapse = " | "), "|"),
             paste("|", paste(c("---", rep("---:", length(header) - 1)), collapse = " | "), "|"),
             vapply(rows, function(r) paste("|", paste(r, collapse = " | "), "|"), ""))
    cat(out, sep = "\n")
}

cat("### X as NIST gives it\n\n")
table_of(scaled = FALSE)
cat("\n### Columns of X scaled to unit norm (by powers of two)\n\n")
table_of(scaled = TRUE)
