# The numbers the documentation quotes, written from their sources and
# checked against them, so that no table or figure is typed by hand:
#   - vignettes/nist-accuracy.md, the accuracy vignette's tables: the output
#     of tools/nist_accuracy.R (needs NIST's data and the installed package);
#   - the engine figures in README.md, between the engine-figures markers:
#     from bench/engine-fits.csv and bench/engine-p.csv;
#   - vignettes/bench-engine.csv, which the main vignette reads at build
#     time: a copy of bench/engine-fits.csv (bench/ is not in the built
#     package).
#
# Usage, from the repository root:
#   Rscript tools/doc_tables.R --check [NIST directory]   exit status 1 when a document differs
#   Rscript tools/doc_tables.R --write [NIST directory]   write them from their sources
# The NIST directory defaults to $KESTROVA_NIST_DIR, else ../shared/data/nist.

args <- commandArgs(trailingOnly = TRUE)
mode <- if ("--write" %in% args) "write" else "check"
rest <- setdiff(args, c("--write", "--check"))
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
nist_dir <- if (length(rest)) rest[[1]] else Sys.getenv("KESTROVA_NIST_DIR", file.path(root, "..", "shared", "data", "nist"))

failures <- character()
report <- function(what, ok, detail = "") {
    cat(sprintf("%-40s %s%s\n", what, if (ok) "ok" else "DIFFERS", if (nzchar(detail)) paste0(": ", detail) else ""))
    if (!ok) failures <<- c(failures, what)
}

# Writes `lines` to `path` in write mode; in check mode compares them.
settle <- function(what, path, lines) {
    old <- if (file.exists(path)) readLines(path, warn = FALSE) else character()
    if (mode == "write") {
        if (!identical(old, lines)) writeLines(lines, path)
        cat(sprintf("%-40s written\n", what))
    } else {
        same <- identical(old, lines)
        detail <- if (same) "" else {
            k <- which(c(old, rep("", max(0, length(lines) - length(old))))[seq_along(lines)] != lines)[1]
            if (is.na(k)) k <- min(length(old), length(lines)) + 1
            sprintf("line %d of %s is\n    %s\n  its source gives\n    %s\n  (run Rscript tools/doc_tables.R --write)",
                    k, path, old[k] %||% "<none>", lines[k] %||% "<none>")
        }
        report(what, same, detail)
    }
}
`%||%` <- function(a, b) if (length(a) && !is.na(a)) a else b

## ---- the accuracy vignette's tables ----------------------------------------------------
if (file.exists(file.path(nist_dir, "certified.csv"))) {
    rscript <- file.path(R.home("bin"), "Rscript")
    out <- suppressWarnings(system2(rscript, c(shQuote(file.path(root, "tools", "nist_accuracy.R")), shQuote(nist_dir)),
                                    stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(out, "status")) || !length(out)) {
        report("vignettes/nist-accuracy.md", FALSE, "tools/nist_accuracy.R failed")
    } else {
        settle("vignettes/nist-accuracy.md", file.path(root, "vignettes", "nist-accuracy.md"), out)
    }
} else {
    cat(sprintf("%-40s not checked: no NIST data in %s (set KESTROVA_NIST_DIR)\n",
                "vignettes/nist-accuracy.md", nist_dir))
}

## ---- the engine's figures ---------------------------------------------------------------
fits <- read.csv(file.path(root, "bench", "engine-fits.csv"))
by_p <- read.csv(file.path(root, "bench", "engine-p.csv"))
settle("vignettes/bench-engine.csv", file.path(root, "vignettes", "bench-engine.csv"),
       readLines(file.path(root, "bench", "engine-fits.csv")))

big <- fits[fits$n == max(fits$n), ]
big <- big[order(big$threads), ]
one <- big[big$threads == 1, ]
most <- big[big$threads == max(big$threads), ]
faster <- by_p$kestrova8 <= by_p$openblas8
seconds <- function(v) formatC(v, digits = 2, format = "fg", flag = "#")
rows <- function(n) format(n, big.mark = ",", scientific = FALSE)
figures <- strwrap(paste0(
    sprintf("In the committed run, a Cholesky fit of %s × %d with residuals on an in-RAM big.matrix took %s s on one thread and %s s on %d (%.1f times as fast), ",
            rows(one$n), one$p, seconds(one$kestrova), seconds(most$kestrova), most$threads, one$kestrova / most$kestrova),
    sprintf("against %s s for `RcppEigen::fastLmPure()` on one thread on the same data copied into R. ",
            seconds(one$fastLmPure)),
    sprintf("`crossprod()` of a big.matrix of %s rows on 8 threads was at least as fast as OpenBLAS's `crossprod(X[,])` on 8 threads (its copy not counted) at %s of the %d values of p from %d to %d. ",
            "200,000", if (all(faster)) "all" else sum(faster), nrow(by_p), min(by_p$p), max(by_p$p)),
    sprintf("On 8 threads against one, the fit is %.1f times as fast at %s × %d; `bench/engine-threads.png` plots every thread count.",
            fits$kestrova[fits$n == min(fits$n) & fits$threads == 1] / fits$kestrova[fits$n == min(fits$n) & fits$threads == 8],
            rows(min(fits$n)), fits$p[fits$n == min(fits$n)][1])), width = 76)

readme_path <- file.path(root, "README.md")
readme <- readLines(readme_path, warn = FALSE)
open <- grep("^<!-- engine-figures", readme)
close <- grep("^<!-- /engine-figures -->", readme)
if (length(open) != 1L || length(close) != 1L || close < open) {
    report("README.md engine figures", FALSE, "the engine-figures markers are missing")
} else {
    settle("README.md engine figures", readme_path,
           c(readme[seq_len(open)], figures, readme[close:length(readme)]))
}

if (length(failures)) {
    cat("\nThese documents differ from their sources:", paste(failures, collapse = ", "), "\n")
    quit(status = 1)
}
