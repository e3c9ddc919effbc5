# The numbers the documentation quotes, written from their sources and
# checked against them, so that no table or figure is typed by hand:
#   - vignettes/nist-accuracy.md, the accuracy vignette's tables: the output
#     of tools/nist_accuracy.R (needs NIST's data and the installed package);
#   - vignettes/nist-qr-accuracy.md, its tables of the QR statistics: the
#     output of tools/nist_qr_accuracy.R (NIST's data again; its biglm
#     column needs biglm, and without it that column is left as it is, with
#     a note that it was not checked);
#   - vignettes/bench-robust.csv, which the main vignette's table of robust
#     and clustered covariance timings reads: a copy of bench/robust.csv,
#     which bench/robust.R writes;
#   - vignettes/bench-parts.csv, the vignette's timings of fits over
#     future's workers: a copy of bench/parts.csv, which bench/parts.R writes;
#   - the engine figures in README.md, between the engine-figures markers:
#     from bench/engine-fits.csv and bench/engine-p.csv;
#   - vignettes/bench-engine.csv, which the main vignette reads at build
#     time: a copy of bench/engine-fits.csv (bench/ is not in the built
#     package).
#
# Usage, from the repository root:
#   Rscript tools/doc_tables.R --check [NIST directory]   exit status 1 when a document differs
#   Rscript tools/doc_tables.R --write [NIST directory]   write them from their sources
#   --only=nist,nist-qr,robust,parts,engine               only these documents
# The NIST directory defaults to $KESTROVA_NIST_DIR, else ../shared/data/nist.
# KESTROVA_DOC_WITHOUT=biglm acts as if biglm were not installed.

args <- commandArgs(trailingOnly = TRUE)
mode <- if ("--write" %in% args) "write" else "check"
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
only <- if (length(only)) strsplit(only, ",", fixed = TRUE)[[1]] else c("nist", "nist-qr", "robust", "parts", "engine")
wanted <- function(section) section %in% only
rest <- args[!grepl("^--", args)]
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
finish <- function() {
    if (length(failures)) {
        cat("\nThese documents differ from their sources:", paste(failures, collapse = ", "), "\n")
        quit(status = 1)
    }
    quit(status = 0)
}

## ---- the accuracy vignette's tables ----------------------------------------------------
# The output of a script of tools/ on the NIST data, or NULL (reported) when
# the data are not there or the script failed.
nist_output <- function(what, script, extra = character()) {
    if (!file.exists(file.path(nist_dir, "certified.csv"))) {
        cat(sprintf("%-40s not checked: no NIST data in %s (set KESTROVA_NIST_DIR)\n", what, nist_dir))
        return(NULL)
    }
    rscript <- file.path(R.home("bin"), "Rscript")
    out <- with_env(extra, suppressWarnings(system2(rscript,
        c(shQuote(file.path(root, "tools", script)), shQuote(nist_dir)), stdout = TRUE, stderr = FALSE)))
    if (!is.null(attr(out, "status")) || !length(out)) {
        report(what, FALSE, paste0("tools/", script, " failed"))
        return(NULL)
    }
    out
}
with_env <- function(vars, code) {
    if (!length(vars)) return(code)
    old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(vars))
    on.exit(for (v in names(vars)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    code
}
if (wanted("nist")) {
    out <- nist_output("vignettes/nist-accuracy.md", "nist_accuracy.R")
    if (!is.null(out)) settle("vignettes/nist-accuracy.md", file.path(root, "vignettes", "nist-accuracy.md"), out)
}

# The QR statistics' table. biglm is a peer, not a dependency: where it is
# not installed its column is the committed one, said so, and not checked.
without <- strsplit(Sys.getenv("KESTROVA_DOC_WITHOUT"), ",", fixed = TRUE)[[1]]
has_biglm <- !"biglm" %in% without && requireNamespace("biglm", quietly = TRUE)
# Rows of the first table (the one with a biglm column), their last cell
# replaced by `cells` (recycled).
biglm_rows <- function(lines) {
    first_blank <- which(!nzchar(lines))[1]
    if (is.na(first_blank)) first_blank <- length(lines) + 1L
    k <- which(startsWith(lines, "| ") & !startsWith(lines, "| ---") & seq_along(lines) < first_blank)
    k[-1]   # not the header
}
with_biglm_cells <- function(lines, cells) {
    k <- biglm_rows(lines)
    lines[k] <- paste0(sub("\\| [^|]* \\|$", "| ", lines[k]), rep_len(cells, length(k)), " |")
    lines
}
biglm_cells <- function(lines) sub("^.*\\| ([^|]*) \\|$", "\\1", lines[biglm_rows(lines)])
if (wanted("nist-qr")) {
    what <- "vignettes/nist-qr-accuracy.md"
    path <- file.path(root, "vignettes", "nist-qr-accuracy.md")
    out <- nist_output(what, "nist_qr_accuracy.R",
                       if (!has_biglm) c(KESTROVA_DOC_WITHOUT = "biglm") else character())
    if (!is.null(out) && !has_biglm) {
        old <- if (file.exists(path)) readLines(path, warn = FALSE) else character()
        if (mode == "write" && length(old)) {
            # The committed biglm cells stay (biglm's digits do not depend on Kestrova).
            out <- with_biglm_cells(out, biglm_cells(old))
            cat(sprintf("%-40s its biglm column kept as it was: biglm is not installed\n", what))
        } else if (mode == "check") {
            same <- identical(with_biglm_cells(old, "-"), out)
            if (same) {
                cat(sprintf("%-40s ok (its biglm column not checked: biglm is not installed)\n", what))
                out <- NULL
            } else {
                path_old <- old
                old <- with_biglm_cells(old, "-")
                k <- which(c(old, rep("", max(0, length(out) - length(old))))[seq_along(out)] != out)[1]
                if (is.na(k)) k <- min(length(old), length(out)) + 1
                report(what, FALSE, sprintf(
                    "line %d of %s is\n    %s\n  its source gives\n    %s\n  (biglm's column not compared: biglm is not installed; run Rscript tools/doc_tables.R --write)",
                    k, path, path_old[k] %||% "<none>", out[k] %||% "<none>"))
                out <- NULL
            }
        }
    }
    if (!is.null(out)) settle(what, path, out)
}

## ---- the robust covariances' and the workers' timings ---------------------------------
# The vignette reads copies of bench/ CSVs, since bench/ is not in the built package.
copy_of <- function(name, script) {
    source_csv <- file.path(root, "bench", paste0(name, ".csv"))
    what <- sprintf("vignettes/bench-%s.csv", name)
    if (!file.exists(source_csv)) {
        report(what, FALSE, sprintf("bench/%s.csv is missing (Rscript %s writes it)", name, script))
    } else {
        settle(what, file.path(root, what), readLines(source_csv, warn = FALSE))
    }
}
if (wanted("robust")) copy_of("robust", "bench/robust.R")
if (wanted("parts")) copy_of("parts", "bench/parts.R")

## ---- the engine's figures ---------------------------------------------------------------
if (!wanted("engine")) finish()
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

finish()
