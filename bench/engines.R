# The cost of a round of the parallel fits on mirai daemons, against a bare
# mirai round trip, and a data-local linear fit over daemons that each hold
# their own file, against the fit in this process. Writes a markdown table
# to stdout (bench/engines.md holds the committed run).
#
#   R_LIBS=<library with Kestrova, mirai, future.mirai> Rscript bench/engines.R \
#       [--rows=4e6] [--cols=50] [--daemons=4] [--rounds=50]
#
# The daemons listen on tcp://127.0.0.1 and are started as Rscript processes
# in directories of their own, as remote hosts start them; every one is
# stopped by pid at the end.

argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
    if (length(hit)) as.numeric(sub(".*=", "", hit[length(hit)])) else default
}
rows <- opt("rows", 4e6)
cols <- opt("cols", 50)
k <- opt("daemons", 4)
rounds <- opt("rounds", 50)
suppressPackageStartupMessages({
    library(Kestrova)
    library(mirai)
})
say <- function(...) cat(sprintf(...), "\n", sep = "")
work <- tempfile("kestrova-engines-")
dir.create(work)
libs <- paste(unique(c(dirname(system.file(package = "Kestrova")), .libPaths())), collapse = ":")

pids <- integer()
stopAll <- function() {
    for (p in c(paste0("host", seq_len(k)), "default")) try(mirai::daemons(0, .compute = p), silent = TRUE)
    Sys.sleep(1)
    for (pid in pids[file.exists(file.path("/proc", pids))]) tools::pskill(pid)
}
on.exit(stopAll(), add = TRUE)

# One Rscript daemon per directory, on compute profile `profile`.
startDaemons <- function(profile, dirs) {
    mirai::daemons(url = "tcp://127.0.0.1:0", .compute = profile)
    url <- mirai::nextget("url", .compute = profile)
    for (d in dirs) {
        code <- sprintf("setwd(%s); writeLines(as.character(Sys.getpid()), 'daemon.pid'); mirai::daemon(%s)",
                        deparse(d), deparse(url))
        system2("Rscript", c("-e", shQuote(code)), wait = FALSE, env = paste0("R_LIBS=", shQuote(libs)))
    }
    while (!isTRUE(mirai::status(.compute = profile)$connections >= length(dirs))) Sys.sleep(0.1)
    for (d in dirs) while (!file.exists(file.path(d, "daemon.pid"))) Sys.sleep(0.05)
    pids <<- c(pids, vapply(dirs, function(d) as.integer(readLines(file.path(d, "daemon.pid"))), 0L))
}

# Wall seconds of f(), to the microsecond (system.time() rounds to the
# millisecond, the size of a round itself).
elapsed <- function(f) {
    t0 <- Sys.time()
    f()
    as.numeric(Sys.time() - t0, units = "secs")
}
median_time <- function(f, n = rounds) {
    f()
    stats::median(vapply(seq_len(n), function(i) elapsed(f), 0))
}

# --- Round cost --------------------------------------------------------------
hosts <- paste0("host", seq_len(k))
dirs <- file.path(work, hosts)
for (d in dirs) dir.create(d)
pool <- file.path(work, paste0("pool", seq_len(k)))
for (d in pool) dir.create(d)
startDaemons("default", pool)
for (i in seq_len(k)) startDaemons(hosts[i], dirs[i])

# A round of k small tasks, one per daemon, with nothing to compute: what a
# round of the fits costs beyond its passes.
tasks <- as.list(rep(100, k))
bare <- median_time(function() mirai::collect_mirai(mirai::mirai_map(seq_len(k), function(i) NULL)))
bareOne <- median_time(function() mirai::collect_mirai(mirai::mirai(NULL)))
direct <- median_time(function() Kestrova:::miraiRound(tasks, "partRanges", 1))
hostsRound <- median_time(function() Kestrova:::miraiRound(tasks, "partRanges", 1, hosts))
viaFuture <- NA
if (requireNamespace("future.mirai", quietly = TRUE)) {
    future::plan(future.mirai::mirai_cluster)
    viaFuture <- median_time(function() Kestrova:::futureRound(tasks, "partRanges", 1))
    future::plan(future::sequential)
}

# --- bigGlm: rounds and time per round ------------------------------------------
set.seed(1)
ng <- 2e5
G <- data.frame(a = rnorm(ng), b = rnorm(ng))
G$y <- rbinom(ng, 1, plogis(0.3 + G$a - 0.5 * G$b))
gm <- bigmemory::as.big.matrix(as.matrix(G), backingfile = "g.bin", descriptorfile = "g.desc", backingpath = work)
count <- 0
fit <- NULL
trace("engineRound", quote(count <<- count + 1), where = asNamespace("Kestrova"), print = FALSE)
glmTime <- function(parallel) {
    count <<- 0
    t <- elapsed(function() fit <<- bigGlm(y ~ a + b, data = file.path(work, "g.desc"), family = binomial(),
                                           parallel = parallel, chunks = k, threads = 1))
    list(time = t, rounds = count, iter = fit$iter)
}
glmDirect <- glmTime("mirai")
glmFuture <- if (requireNamespace("future.mirai", quietly = TRUE)) {
    future::plan(future.mirai::mirai_cluster)
    on.exit(future::plan(future::sequential), add = TRUE)
    glmTime(TRUE)
}
future::plan(future::sequential)
untrace("engineRound", where = asNamespace("Kestrova"))

# --- Data-local bigLm -----------------------------------------------------------
# Each host's file: rows/k rows of cols columns, written in blocks.
say("writing %d files of %.0f x %d", k, rows / k, cols)
per <- rows / k
for (i in seq_len(k)) {
    m <- bigmemory::filebacked.big.matrix(per, cols, type = "double", backingfile = "rows.bin",
                                          descriptorfile = "rows.desc", backingpath = dirs[i],
                                          dimnames = list(NULL, c("y", paste0("x", seq_len(cols - 1)))))
    set.seed(i)
    step <- 2.5e5
    for (a in seq(1, per, by = step)) {
        r <- a:min(per, a + step - 1)
        X <- matrix(rnorm(length(r) * (cols - 1)), length(r))
        m[r, ] <- cbind(X %*% rep(0.1, cols - 1) + rnorm(length(r)), X)
    }
    rm(m)
    gc()
}
f <- stats::as.formula(paste("y ~", paste0("x", seq_len(cols - 1), collapse = " + ")))
local <- rep("rows.desc", k)
hostedTime <- median_time(function() bigLm(f, data = local, parallel = "mirai", hosts = hosts, chunks = 1,
                                           threads = 1), n = 3)
absolute <- file.path(dirs, "rows.desc")
hereTime <- median_time(function() bigLm(f, data = as.list(absolute), threads = k, residuals = FALSE), n = 3)
a <- bigLm(f, data = local, parallel = "mirai", hosts = hosts, chunks = 1, threads = 1)
b <- bigLm(f, data = as.list(absolute), threads = k, residuals = FALSE)

say("## Round cost (%d daemons on tcp://127.0.0.1, Rscript processes; median of %d rounds)\n", k, rounds)
say("| round | seconds | x bare mirai_map |")
say("|---|---|---|")
say("| bare mirai round trip, one task | %.5f | %.2f |", bareOne, bareOne / bare)
say("| bare mirai_map of %d empty tasks | %.5f | 1.00 |", k, bare)
say("| Kestrova round, parallel = \"mirai\" | %.5f | %.2f |", direct, direct / bare)
say("| Kestrova round, hosts = (one profile per daemon) | %.5f | %.2f |", hostsRound, hostsRound / bare)
say("| Kestrova round, parallel = TRUE under future.mirai | %.5f | %.2f |", viaFuture, viaFuture / bare)
say("\n## bigGlm, binomial, %.0f x 3, chunks = %d\n", ng, k)
say("| road | seconds | rounds | IRLS iterations | seconds per round |")
say("|---|---|---|---|---|")
say("| parallel = \"mirai\" | %.3f | %d | %d | %.4f |", glmDirect$time, glmDirect$rounds, glmDirect$iter,
    glmDirect$time / glmDirect$rounds)
if (!is.null(glmFuture))
    say("| parallel = TRUE, future.mirai | %.3f | %d | %d | %.4f |", glmFuture$time, glmFuture$rounds,
        glmFuture$iter, glmFuture$time / glmFuture$rounds)
say("\n## Data-local bigLm, %.0f x %d in %d files, one per daemon (median of 3)\n", rows, cols, k)
say("| fit | seconds | ratio |")
say("|---|---|---|")
say("| in this process, %d threads, the %d files as one list | %.2f | 1.00 |", k, k, hereTime)
say("| hosts = , %d daemons x 1 thread, this process reads no data | %.2f | %.2f |", k, hostedTime,
    hostedTime / hereTime)
say("\nmax |coef difference|: %.2e", max(abs(coef(a) - coef(b))))
