# bigGlm given a CSV file, which it imports into a temporary big.matrix,
# fits and removes, against the two steps by hand (importBigMatrix, then
# bigGlm of the matrix) and glm on the data.frame read by fread. Not part of
# CI: run by hand with the package in the library paths, e.g.
#
#   R_LIBS=<library> Rscript bench/glm_source.R --n=1e6 --threads=4 --runs=3
#
# Medians of --runs runs; the load (uptime) is printed beside the figures,
# since the machine may be shared.
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(if (length(file_arg)) dirname(file_arg) else "bench")
source(file.path(bench_dir, "options.R"))
refuseUnknownOptions(c("n", "threads", "runs"))
n <- as.numeric(opt("n", 1e6))
threads <- as.integer(opt("threads", 4))
runs <- as.integer(opt("runs", 3))
suppressPackageStartupMessages(library(Kestrova))

set.seed(1)
d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n), g = sample(sprintf("g%02d", 1:20), n, TRUE))
d$y <- rbinom(n, 1, plogis(-0.2 + 0.5 * d$x1 - d$x2 + 0.1 * d$x3 + (match(d$g, sort(unique(d$g))) %% 3) / 4))
dir <- tempfile("glm-source-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
csv <- file.path(dir, "d.csv")
data.table::fwrite(d, csv)
f <- y ~ x1 + x2 + x3 + g

time <- function(expr) {
    e <- substitute(expr)
    t <- vapply(seq_len(runs), function(i) {
        gc()
        system.time(eval(e, parent.frame(3)))[["elapsed"]]
    }, 0)
    stats::median(t)
}
load <- function() sub(".*load average: ", "", system("uptime", intern = TRUE))

cat(sprintf("n = %.0f, %d threads, %d runs (medians); load before: %s\n", n, threads, runs, load()))
by_hand <- function() {
    out <- file.path(dir, sprintf("m%d", sample.int(1e9, 1)))
    dir.create(out)
    on.exit(unlink(out, recursive = TRUE))
    bm <- importBigMatrix(csv, file.path(out, "m.bin"), threads = threads, progress = FALSE)
    bigGlm(y ~ x1 + x2 + x3 + factor(g), data = bm, family = binomial(), threads = threads)
}
figures <- c(
    source = time(bigGlm(f, data = csv, family = binomial(), threads = threads)),
    by_hand = time(by_hand()),
    glm_fread = time(glm(f, data = data.table::fread(csv, data.table = FALSE, nThread = threads), family = binomial()))
)
fit <- bigGlm(f, data = csv, family = binomial(), threads = threads)
ref <- glm(f, data = d, family = binomial())
print(round(figures, 2))
cat(sprintf("road %s; max |coef - glm's| = %.2e; load after: %s\n", fit$road,
            max(abs(coef(fit) - coef(ref))), load()))
