# Robust and clustered standard errors of a bigLm fit against the fit
# itself, fixest::feols(vcov = ~ g) on the data in RAM, and sandwich on lm.
# Not part of CI: run by hand with the package (and fixest, sandwich where
# available) in the library paths, e.g.
#
#   R_LIBS=<library> Rscript bench/robust.R              2e6 x 10, 1000 clusters, 8 threads
#   R_LIBS=<library> Rscript bench/robust.R --n=2e5 --runs=2 --lm=0
#
# Each of Kestrova's calls is timed --runs times, each time beside a fit
# (the two back to back, in turn first): its seconds are the median of its
# runs, its "/ fit" the median of the runs' ratios to the fit beside them,
# which the machine's swings in speed move far less than a ratio of
# medians. The fit's seconds are the median of all those fits. --lm=0 skips lm and sandwich
# (they take the longest). The covariances are compared with sandwich's
# (or fixest's) on the same data.
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
n <- opt("n", 2e6)
p <- opt("p", 10)
G <- opt("clusters", 1000)
threads <- opt("threads", 8)
runs <- opt("runs", 5)
peerRuns <- opt("peer-runs", 1)  # fixest, lm and sandwich: seconds each, timed once by default
withLm <- opt("lm", 1) != 0
suppressPackageStartupMessages(library(Kestrova))

set.seed(24)
X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
g <- sample.int(G, n, replace = TRUE)
h <- sample.int(50, n, replace = TRUE)
y <- drop(X %*% rnorm(p)) + rnorm(G)[g] + rnorm(n) * (1 + abs(X[, 1]))
big <- bigmemory::as.big.matrix(cbind(X, y = y, g = g, h = h))
data <- data.frame(X, y = y, g = g, h = h)
f <- stats::reformulate(colnames(X), "y")

# Seconds of one evaluation, to the microsecond (proc.time() gives ms).
clock <- function(expr, env) {
    gc()
    s <- Sys.time()
    value <- eval(expr, env)
    list(seconds = as.double(Sys.time() - s, units = "secs"), value = value)
}

timed <- function(expr, times = runs) {
    expr <- substitute(expr)
    env <- parent.frame()
    value <- NULL
    t <- vapply(seq_len(times), function(i) {
        r <- clock(expr, env)
        value <<- r$value
        r$seconds
    }, 0)
    list(seconds = stats::median(t), value = value)
}

# The call against the fit when the machine's speed moves from one second
# to the next: the fit and the call timed back to back, in turn first, and
# the ratio taken within each pair; the median of those ratios beside the
# medians of the times. Every fit timed goes to `fitTimes`.
fitTimes <- numeric()
paired <- function(expr, times = runs) {
    expr <- substitute(expr)
    env <- parent.frame()
    value <- NULL
    t <- matrix(0, times, 2)
    for (i in seq_len(times)) {
        first <- i %% 2 == 1
        if (first) a <- clock(fitCall, env)
        b <- clock(expr, env)
        if (!first) a <- clock(fitCall, env)
        t[i, ] <- c(a$seconds, b$seconds)
        value <- b$value
    }
    fitTimes <<- c(fitTimes, t[, 1])
    list(seconds = stats::median(t[, 2]), value = value, ratio = stats::median(t[, 2] / t[, 1]),
         fit = stats::median(t[, 1]))
}

cat(sprintf("n = %.0f, p = %d, %d clusters, %d threads, %d runs (peers %d); load %s\n", n, p, G, threads, runs, peerRuns,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
rows <- list()
add <- function(what, t, diff = NA_real_) {
    if (is.null(diff)) diff <- NA_real_
    ratio <- if (is.null(t$ratio)) NA_real_ else t$ratio
    rows[[length(rows) + 1L]] <<- data.frame(what = what, seconds = t$seconds, diff = diff, ratio = ratio)
    cat(sprintf("%-48s %8.4f s  %7s  %s\n", what, t$seconds,
                if (is.na(ratio)) "" else sprintf("%.2fx", ratio),
                if (is.na(diff)) "" else format(diff, digits = 2)))
}

fitCall <- quote(bigLm(f, data = big, threads = threads, residuals = FALSE))
fit <- eval(fitCall)
hc1 <- paired(vcov(fit, type = "HC1", threads = threads))
hc3 <- paired(vcov(fit, type = "HC3", threads = threads))
cl1 <- paired(vcov(fit, cluster = ~ g, threads = threads))
cl2 <- paired(vcov(fit, cluster = ~ g + h, threads = threads))
cl1t1 <- paired(vcov(fit, cluster = ~ g, threads = 1))
add("bigLm fit (residuals = FALSE)", list(seconds = stats::median(fitTimes), ratio = 1))

ref <- list()
if (requireNamespace("fixest", quietly = TRUE)) {
    fx <- timed(fixest::feols(f, data, vcov = ~ g, nthreads = threads, notes = FALSE), peerRuns)
    fx2 <- timed(fixest::feols(f, data, vcov = ~ g + h, nthreads = threads, notes = FALSE,
                               ssc = fixest::ssc(cluster.adj = TRUE, cluster.df = "conventional")), peerRuns)
    ref$fx <- fx
    ref$fx2 <- fx2
}
if (withLm && requireNamespace("sandwich", quietly = TRUE)) {
    lmfit <- timed(lm(f, data), peerRuns)
    sw1 <- timed(sandwich::vcovHC(lmfit$value, type = "HC1"), peerRuns)
    swcl <- timed(sandwich::vcovCL(lmfit$value, cluster = ~ g), peerRuns)
    swcl2 <- timed(sandwich::vcovCL(lmfit$value, cluster = ~ g + h), peerRuns)
    ref$sw <- list(hc1 = sw1$value, cl = swcl$value, cl2 = swcl2$value)
}
d <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
add("vcov(type = \"HC1\")", hc1, if (!is.null(ref$sw)) d(hc1$value, ref$sw$hc1))
add("vcov(type = \"HC3\")", hc3)
add("vcov(cluster = ~ g)", cl1, if (!is.null(ref$sw)) d(cl1$value, ref$sw$cl) else if (!is.null(ref$fx))
    d(unname(cl1$value), unname(stats::vcov(ref$fx$value)[, ])))
add("vcov(cluster = ~ g), 1 thread", cl1t1)
add("vcov(cluster = ~ g + h)", cl2, if (!is.null(ref$sw)) d(cl2$value, ref$sw$cl2))
if (!is.null(ref$fx)) {
    add("fixest::feols(vcov = ~ g), data.frame in RAM", ref$fx,
        d(unname(cl1$value), unname(stats::vcov(ref$fx$value)[, ])))
    add("fixest::feols(vcov = ~ g + h)", ref$fx2, d(unname(cl2$value), unname(stats::vcov(ref$fx2$value)[, ])))
}
if (!is.null(ref$sw)) {
    add("lm", lmfit)
    add("sandwich::vcovHC(lm, \"HC1\")", sw1)
    add("sandwich::vcovCL(lm, ~ g)", swcl)
    add("sandwich::vcovCL(lm, ~ g + h)", swcl2)
}
out <- do.call(rbind, rows)
# Kestrova's calls: the median of the paired ratios; the peers, timed
# apart, against the median fit.
out$per.fit <- ifelse(is.na(out$ratio), out$seconds / out$seconds[1], out$ratio)
out$ratio <- NULL
print(out, digits = 3, row.names = FALSE)
cat("load at the end:", readLines("/proc/loadavg", warn = FALSE), "\n")

# The table the vignette shows is written from this file by
# tools/doc_tables.R (copied to vignettes/bench-robust.csv); the run's
# sizes and the machine's load go with it.
if (dir.exists("bench")) {
    # The timer's resolution is a millisecond.
    out$seconds <- round(out$seconds, 3)
    out$diff <- signif(out$diff, 2)
    out$per.fit <- signif(out$per.fit, 3)
    out$n <- n
    out$p <- p
    out$clusters <- G
    out$threads <- threads
    out$runs <- runs
    out$load <- strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1]
    utils::write.csv(out, file.path("bench", "robust.csv"), row.names = FALSE)
    cat("wrote bench/robust.csv\n")
}
