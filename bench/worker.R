# One benchmark task in a process of its own, started by run.R:
#   Rscript worker.R TASK.rds RESULT.rds
# TASK.rds holds a list: kind ("gen", "size", "mem"), the data folder, the
# size, the runs, the helper library and which peers are there. Every case is
# timed here; run.R only assembles the report.

args <- commandArgs(trailingOnly = TRUE)
task <- readRDS(args[1])
out_file <- args[2]

suppressPackageStartupMessages(library(bigmemory))
dyn.load(task$helpers)

## ---- measuring aids --------------------------------------------------------

now <- if (requireNamespace("bench", quietly = TRUE)) {
    function() as.numeric(bench::hires_time())
} else {
    function() proc.time()[[3]]
}

status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
}
# Writing 5 to clear_refs sets the peak resident size (VmHWM) back to the
# current one, so that each case's peak is its own.
reset_hwm <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
loadavg <- function() scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)

# Median (and min) of at least `runs` timed calls after one warm-up call,
# more calls for fast cases until `min_total` seconds are spent; the peak
# resident memory of the process while the timed calls ran, and that peak
# less the resident memory just before them.
time_case <- function(f, runs = task$runs, min_total = task$min_total, max_runs = 50L) {
    invisible(gc(FALSE))
    value <- f()
    invisible(gc(FALSE))
    rss0 <- status_kb("VmRSS")
    reset_hwm()
    # One more untimed call: the first call after the reset runs slower by
    # about a millisecond, which would show in the cases of a few milliseconds.
    rm(value)
    value <- f()
    times <- numeric(0)
    repeat {
        t0 <- now()
        r <- f()
        times <- c(times, now() - t0)
        rm(r)
        if (length(times) >= runs && (sum(times) >= min_total || length(times) >= max_runs)) break
        invisible(gc(FALSE))
    }
    hwm <- status_kb("VmHWM")
    list(value = value, times = times, median = median(times), min = min(times),
         runs = length(times), peak_mb = hwm / 1024, extra_mb = (hwm - rss0) / 1024)
}

results <- list()
record <- function(group, case, res, ref = NULL, bytes = NA, flops = NA, note = "") {
    diff <- NA_real_
    if (!is.null(ref) && !is.null(res$value) && length(res$value) == length(ref))
        diff <- max(abs(as.numeric(res$value) - as.numeric(ref))) / max(1, max(abs(as.numeric(ref))))
    results[[length(results) + 1L]] <<- data.frame(
        size = task$label, n = task$n, p = task$p, group = group, case = case,
        median = res$median, min = res$min, runs = res$runs,
        peak_mb = res$peak_mb, extra_mb = res$extra_mb, bytes = bytes, flops = flops,
        rel_diff = diff, note = note, error = "", stringsAsFactors = FALSE)
    cat(sprintf("  %-9s %-52s %9.4f s  (%d runs)\n", task$label, case, res$median, res$runs))
}
record_missing <- function(group, case, why) {
    results[[length(results) + 1L]] <<- data.frame(
        size = task$label, n = task$n, p = task$p, group = group, case = case,
        median = NA_real_, min = NA_real_, runs = 0L, peak_mb = NA_real_, extra_mb = NA_real_,
        bytes = NA_real_, flops = NA_real_, rel_diff = NA_real_, note = "", error = why,
        stringsAsFactors = FALSE)
    cat(sprintf("  %-9s %-52s %s\n", task$label, case, why))
}
# Runs one case; an error becomes a line of the report instead of a failure.
run_case <- function(group, case, f, ref = NULL, bytes = NA, flops = NA, note = "", ...) {
    res <- tryCatch(time_case(f, ...), error = function(e) e)
    if (inherits(res, "error")) record_missing(group, case, paste("error:", conditionMessage(res)))
    else record(group, case, res, ref, bytes, flops, note)
    invisible(if (inherits(res, "error")) NULL else res$value)
}
have <- function(pkg) pkg %in% task$peers

finish <- function(extra = list()) {
    out <- c(list(results = do.call(rbind, results), task = task[c("kind", "label", "n", "p")],
                  load_end = loadavg()), extra)
    saveRDS(out, out_file)
    quit(save = "no", status = 0)
}

## ---- data --------------------------------------------------------------------

# X: a column of ones then p - 1 standard normal columns; y = X b + e, with
# b = (1, 2, ..., p) / p. The seed is fixed per size.
gen_data <- function(n, p, dir, name, seed) {
    set.seed(seed)
    if (!dir.exists(dir)) dir.create(dir, recursive = TRUE)
    unlink(file.path(dir, paste0(name, c(".bin", ".desc"))))
    X <- filebacked.big.matrix(n, p, type = "double", backingfile = paste0(name, ".bin"),
                               descriptorfile = paste0(name, ".desc"), backingpath = dir)
    b <- seq_len(p) / p
    y <- rnorm(n)
    X[, 1] <- 1
    y <- y + b[1]
    for (j in seq_len(p)[-1]) {
        col <- rnorm(n)
        X[, j] <- col
        y <- y + b[j] * col
    }
    flush(X)
    saveRDS(y, file.path(dir, paste0(name, ".y.rds")))
    invisible(NULL)
}

if (task$kind == "gen") {
    gen_data(task$n, task$p, task$data_dir, task$name, task$seed)
    saveRDS(list(ok = TRUE), out_file)
    quit(save = "no", status = 0)
}

desc_file <- file.path(task$data_dir, paste0(task$name, ".desc"))
bin_file <- file.path(task$data_dir, paste0(task$name, ".bin"))
y <- readRDS(file.path(task$data_dir, paste0(task$name, ".y.rds")))
n <- task$n
p <- task$p
load_start <- loadavg()

## ---- memory of one fit in a fresh process -----------------------------------

if (task$kind == "mem") {
    Xfb <- attach.big.matrix(desc_file)
    if (task$method %in% c("kestrova_llt", "kestrova_ldlt")) {
        suppressPackageStartupMessages(library(Kestrova))
        X <- deepcopy(Xfb)                      # in RAM
        f <- if (task$method == "kestrova_llt") function() bigLm(X, y, "llt")
             else function() bigLm(X, y, "ldlt")
    } else {
        X <- Xfb[, ]
        f <- switch(task$method,
            lm.fit = function() lm.fit(X, y),
            .lm.fit = function() .lm.fit(X, y),
            fastLmPure_llt = function() RcppEigen::fastLmPure(X, y, 2L))
        if (task$method == "fastLmPure_llt") loadNamespace("RcppEigen")
    }
    rm(Xfb)
    invisible(gc(FALSE))
    rss0 <- status_kb("VmRSS")
    reset_hwm()
    t0 <- now()
    fit <- f()
    elapsed <- now() - t0
    hwm <- status_kb("VmHWM")
    rss1 <- status_kb("VmRSS")
    kept <- as.numeric(object.size(fit)) / 2^20
    finish(list(mem = data.frame(method = task$method, n = n, p = p, x_mb = n * p * 8 / 2^20,
                                 rss_before_mb = rss0 / 1024, peak_mb = hwm / 1024,
                                 extra_mb = (hwm - rss0) / 1024, result_mb = kept,
                                 elapsed = elapsed, stringsAsFactors = FALSE),
                load_start = load_start))
}

## ---- paired comparison: the fits the targets compare, interleaved ------------

# The cases run in rounds, each round calling every case once in a random
# order, so that a drift of the machine's load falls on all of them alike.
# No explicit gc() here: the call after one runs slower by about a millisecond.
if (task$kind == "paired") {
    suppressPackageStartupMessages(library(Kestrova))
    Xfb <- attach.big.matrix(desc_file)
    Xram <- deepcopy(Xfb)
    Xm <- Xram[, ]
    cases <- list(
        "Kestrova bigLm LLT, in-RAM big.matrix" = function() bigLm(Xram, y, "llt"),
        "Kestrova bigLm LDLT, in-RAM big.matrix" = function() bigLm(Xram, y, "ldlt"),
        "Kestrova bigLm LLT, file-backed big.matrix (warm)" = function() bigLm(Xfb, y, "llt"),
        "Kestrova bigLm LDLT, file-backed big.matrix (warm)" = function() bigLm(Xfb, y, "ldlt"),
        "RcppEigen::fastLmPure LLT on X[,]" = function() RcppEigen::fastLmPure(Xm, y, 2L),
        "RcppEigen::fastLmPure LDLT on X[,]" = function() RcppEigen::fastLmPure(Xm, y, 3L))
    for (f in cases) f()
    rounds <- task$rounds
    times <- matrix(NA_real_, rounds, length(cases))
    set.seed(1)
    for (i in seq_len(rounds)) for (j in sample(length(cases))) {
        t0 <- now()
        r <- cases[[j]]()
        times[i, j] <- now() - t0
        rm(r)
    }
    for (j in seq_along(cases))
        record("paired", names(cases)[j], list(value = NULL, median = median(times[, j]), min = min(times[, j]),
                                               runs = rounds, peak_mb = NA_real_, extra_mb = NA_real_))
    finish(list(load_start = load_start))
}

## ---- one size: fits, kernels and limits -------------------------------------

suppressPackageStartupMessages(library(Kestrova))
Xfb <- attach.big.matrix(desc_file)
Xram <- deepcopy(Xfb)          # an in-RAM big.matrix of the same data
invisible(Xfb[, 1])
Xm <- Xram[, ]                 # the R matrix X[,] that base R and most peers need
bytes <- n * p * 8
flops_xtx <- n * p * (p + 1)
v_n <- rnorm(n)
v_p <- rnorm(p)
kernels_here <- all(vapply(c("colsums_big", "crossprod_big", "prod_vec_big", "prod_vec_big_right"),
                           is.loaded, logical(1), PACKAGE = "Kestrova"))

## limits
cs_ref <- colSums(Xm)
# The plain column-sum loop, one column at a time (one stream of reads) and
# 4 or 8 columns at a time (as many streams), on each of the three memories
# that the cases read: R's heap, bigmemory's shared memory, the page cache.
memories <- list("X[,]" = function(k) if (k == 1L) .Call("bench_colsum", Xm) else .Call("bench_colsum_k", Xm, k),
                 "in-RAM big.matrix" = function(k) .Call("bench_colsum_bm", Xram@address, k),
                 "file-backed big.matrix" = function(k) .Call("bench_colsum_bm", Xfb@address, k))
for (mem in names(memories)) for (k in c(1L, 4L, 8L)) {
    loop <- memories[[mem]]
    run_case("limit", sprintf("read bandwidth: C column-sum loop, 1 core, %d column%s at a time, %s", k,
                              if (k > 1) "s" else "", mem),
             function() loop(k), cs_ref, bytes = bytes)
}
run_case("limit", "BLAS dsyrk: crossprod(X[,]), 1 thread", function() crossprod(Xm), flops = flops_xtx)

## fits
ref <- run_case("fit", "Kestrova bigLm LLT, in-RAM big.matrix",
                function() bigLm(Xram, y, "llt")$coefficients)
run_case("fit", "Kestrova bigLm LDLT, in-RAM big.matrix", function() bigLm(Xram, y, "ldlt")$coefficients, ref)
run_case("fit", "Kestrova bigLm LLT, file-backed big.matrix (warm)",
         function() bigLm(Xfb, y, "llt")$coefficients, ref)
run_case("fit", "Kestrova bigLm LDLT, file-backed big.matrix (warm)",
         function() bigLm(Xfb, y, "ldlt")$coefficients, ref)
run_case("fit", "copy X[,] of the in-RAM big.matrix", function() { Z <- Xram[, ]; Z[1] }, bytes = bytes)
fl_methods <- c("column-pivoted QR" = 0L, "unpivoted QR" = 1L, "LLT" = 2L, "LDLT" = 3L,
                "Jacobi SVD" = 4L, "symmetric eigen" = 5L)
if (!task$all_fastlm) fl_methods <- fl_methods[c("LLT", "LDLT")]
for (m in names(fl_methods)) {
    code <- fl_methods[[m]]
    run_case("fit", sprintf("RcppEigen::fastLmPure %s on X[,]", m),
             function() RcppEigen::fastLmPure(Xm, y, code)$coefficients, ref)
}
run_case("fit", ".lm.fit on X[,]", function() .lm.fit(Xm, y)$coefficients, ref)
run_case("fit", "lm.fit on X[,]", function() lm.fit(Xm, y)$coefficients, ref)
run_case("fit", "chol2inv(chol(crossprod(X[,])))", function() chol2inv(chol(crossprod(Xm))))

if (have("biglm")) {
    chunk <- min(n, task$chunk)
    vars <- paste0("V", seq_len(p))
    form <- as.formula(paste("y ~ 0 +", paste(vars, collapse = " + ")))
    chunk_df <- function(rows) {
        d <- as.data.frame(Xram[rows, , drop = FALSE])
        names(d) <- vars
        d$y <- y[rows]
        d
    }
    starts <- seq(1, n, by = chunk)
    run_case("fit", sprintf("biglm::biglm over chunks of %g rows of the big.matrix", chunk), function() {
        fit <- NULL
        for (s in starts) {
            d <- chunk_df(s:min(n, s + chunk - 1))
            fit <- if (is.null(fit)) biglm::biglm(form, d) else update(fit, d)
        }
        unname(coef(fit))
    }, ref)
} else record_missing("fit", "biglm::biglm over chunks", task$why[["biglm"]])

if (have("biganalytics")) {
    suppressPackageStartupMessages(library(biganalytics))
    Z <- big.matrix(n, p, type = "double", dimnames = list(NULL, c("y", paste0("V", 2:p))))
    Z[, 1] <- y
    for (j in 2:p) Z[, j] <- Xram[, j]
    form2 <- as.formula(paste("y ~", paste(paste0("V", 2:p), collapse = " + ")))
    run_case("fit", "biganalytics::biglm.big.matrix (big.matrix holding y and X)",
             function() unname(coef(biganalytics::biglm.big.matrix(form2, data = Z))), ref)
    rm(Z)
    invisible(gc(FALSE))
} else record_missing("fit", "biganalytics::biglm.big.matrix", task$why[["biganalytics"]])

if (have("speedglm")) {
    run_case("fit", "speedglm::speedlm.fit Cholesky on X[,]", function()
        unname(speedglm::speedlm.fit(y, Xm, intercept = FALSE, method = "Cholesky")$coefficients), ref)
    run_case("fit", "speedglm::speedlm.fit eigen (default) on X[,]", function()
        unname(speedglm::speedlm.fit(y, Xm, intercept = FALSE)$coefficients), ref)
} else record_missing("fit", "speedglm::speedlm.fit", task$why[["speedglm"]])

FBM <- NULL
if (have("bigstatsr")) {
    fbm_base <- file.path(task$data_dir, paste0(task$name, "-fbm"))
    unlink(paste0(fbm_base, ".bk"))  # left by an interrupted run
    FBM <- bigstatsr::FBM(n, p, backingfile = fbm_base)
    for (j in seq_len(p)) FBM[, j] <- Xram[, j]
    run_case("fit", "bigstatsr::big_crossprodSelf on an FBM (X'X only)",
             function() bigstatsr::big_crossprodSelf(FBM)[], flops = flops_xtx)
} else record_missing("fit", "bigstatsr::big_crossprodSelf", task$why[["bigstatsr"]])

## kernels
run_case("colsums", "base colSums(X[,])", function() colSums(Xm), cs_ref, bytes = bytes)
if (kernels_here) {
    run_case("colsums", "Kestrova colsums_big, in-RAM", function() .Call("colsums_big", Xram@address),
             cs_ref, bytes = bytes)
    run_case("colsums", "Kestrova colsums_big, file-backed (warm)",
             function() .Call("colsums_big", Xfb@address), cs_ref, bytes = bytes)
} else record_missing("colsums", "Kestrova colsums_big", "not available in this build of Kestrova")
if (have("biganalytics"))
    run_case("colsums", "biganalytics::colsum, in-RAM", function() biganalytics::colsum(Xram), cs_ref,
             bytes = bytes)
if (!is.null(FBM))
    run_case("colsums", "bigstatsr::big_colstats (sum and var), FBM",
             function() bigstatsr::big_colstats(FBM)$sum, cs_ref, bytes = bytes)

cp_ref <- crossprod(Xm)
run_case("crossprod", "base crossprod(X[,]) (BLAS dsyrk)", function() crossprod(Xm), cp_ref,
         flops = flops_xtx)
if (kernels_here) {
    run_case("crossprod", "Kestrova crossprod_big, in-RAM", function() .Call("crossprod_big", Xram@address),
             cp_ref, flops = flops_xtx)
    run_case("crossprod", "Kestrova crossprod_big, file-backed (warm)",
             function() .Call("crossprod_big", Xfb@address), cp_ref, flops = flops_xtx)
} else record_missing("crossprod", "Kestrova crossprod_big", "not available in this build of Kestrova")
if (!is.null(FBM))
    run_case("crossprod", "bigstatsr::big_crossprodSelf, FBM", function() bigstatsr::big_crossprodSelf(FBM)[],
             cp_ref, flops = flops_xtx)

xv_ref <- drop(Xm %*% v_p)
run_case("prod_vec", "base X[,] %*% v", function() drop(Xm %*% v_p), xv_ref, bytes = bytes)
if (kernels_here) {
    run_case("prod_vec", "Kestrova prod_vec_big, in-RAM", function() .Call("prod_vec_big", Xram@address, v_p),
             xv_ref, bytes = bytes)
    run_case("prod_vec", "Kestrova prod_vec_big, file-backed (warm)",
             function() .Call("prod_vec_big", Xfb@address, v_p), xv_ref, bytes = bytes)
} else record_missing("prod_vec", "Kestrova prod_vec_big", "not available in this build of Kestrova")
if (!is.null(FBM))
    run_case("prod_vec", "bigstatsr::big_prodVec, FBM", function() bigstatsr::big_prodVec(FBM, v_p), xv_ref,
             bytes = bytes)

vx_ref <- drop(crossprod(v_n, Xm))
run_case("prod_vec_right", "base crossprod(v, X[,])", function() drop(crossprod(v_n, Xm)), vx_ref,
         bytes = bytes)
if (kernels_here) {
    run_case("prod_vec_right", "Kestrova prod_vec_big_right, in-RAM",
             function() .Call("prod_vec_big_right", v_n, Xram@address), vx_ref, bytes = bytes)
    run_case("prod_vec_right", "Kestrova prod_vec_big_right, file-backed (warm)",
             function() .Call("prod_vec_big_right", v_n, Xfb@address), vx_ref, bytes = bytes)
} else record_missing("prod_vec_right", "Kestrova prod_vec_big_right", "not available in this build of Kestrova")
if (!is.null(FBM))
    run_case("prod_vec_right", "bigstatsr::big_cprodVec, FBM", function() bigstatsr::big_cprodVec(FBM, v_n),
             vx_ref, bytes = bytes)
if (!is.null(FBM)) {
    fbm_file <- FBM$backingfile
    rm(FBM)
    invisible(gc(FALSE))
    unlink(fbm_file)
}

## cold file-backed fits: the file's pages are dropped from the page cache
## before each run, with the matrix unmapped so that they can be dropped.
cold <- NULL
if (isTRUE(task$cold)) {
    rm(Xfb)
    invisible(gc(FALSE))
    drop_pages <- function() {
        before <- .Call("bench_resident", bin_file)
        rc <- .Call("bench_drop_pages", bin_file)
        after <- .Call("bench_resident", bin_file)
        how <- "posix_fadvise(POSIX_FADV_DONTNEED)"
        if (rc != 0 || after > 0.05) {
            ok <- tryCatch({ cat("1", file = "/proc/sys/vm/drop_caches"); TRUE }, error = function(e) FALSE,
                           warning = function(w) FALSE)
            after2 <- .Call("bench_resident", bin_file)
            how <- sprintf("%s left %.0f%% resident; echo 1 > /proc/sys/vm/drop_caches %s, then %.0f%%", how,
                           100 * after, if (ok) "done" else "refused", 100 * after2)
            after <- after2
        }
        list(before = before, after = after, how = how)
    }
    cold_runs <- list()
    for (method in c("llt", "ldlt")) {
        times <- numeric(0)
        drops <- list()
        for (i in seq_len(task$runs)) {
            d <- drop_pages()
            invisible(gc(FALSE))
            reset_hwm()
            rss0 <- status_kb("VmRSS")
            t0 <- now()
            Xc <- attach.big.matrix(desc_file)
            fit <- bigLm(Xc, y, method)
            times <- c(times, now() - t0)
            hwm <- status_kb("VmHWM")
            rm(Xc, fit)
            invisible(gc(FALSE))
            drops[[i]] <- d
        }
        res <- list(value = NULL, median = median(times), min = min(times), runs = length(times),
                    peak_mb = hwm / 1024, extra_mb = (hwm - rss0) / 1024)
        record("fit", sprintf("Kestrova bigLm %s, file-backed big.matrix (cold: attach + fit)", toupper(method)),
               res, note = drops[[1]]$how)
        cold_runs[[method]] <- drops
    }
    cold <- cold_runs
}

finish(list(load_start = load_start, cold = cold, kernels_here = kernels_here))
