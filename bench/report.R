# Builds the markdown report from the results that the workers saved.
# Sourced by run.R; write_report() is its only entry.

fmt_s <- function(x) ifelse(is.na(x), "–", ifelse(x < 0.01, sprintf("%.2f ms", 1e3 * x),
                                                 ifelse(x < 10, sprintf("%.3f s", x), sprintf("%.1f s", x))))
fmt_r <- function(x, d = 2) ifelse(is.na(x), "–", formatC(x, format = "f", digits = d))
fmt_mb <- function(x) ifelse(is.na(x), "–", sprintf("%.0f", round(x) + 0))
md_table <- function(df) {
    head <- paste0("| ", paste(names(df), collapse = " | "), " |")
    rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
    rows <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
    c(head, rule, rows, "")
}
first_line <- function(x) if (length(x)) x[1] else ""
run_out <- function(cmd, args = character()) {
    out <- tryCatch(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)),
                    error = function(e) character())
    out
}

machine_section <- function(helpers) {
    cpuinfo <- readLines("/proc/cpuinfo")
    model <- sub(".*:\\s*", "", first_line(grep("^model name", cpuinfo, value = TRUE)))
    lscpu <- run_out("lscpu")
    lsc <- function(key) sub(".*:\\s*", "", first_line(grep(paste0("^", key, ":"), lscpu, value = TRUE)))
    mem <- sub("MemTotal:\\s*", "", first_line(grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)))
    flags <- strsplit(sub(".*:\\s*", "", first_line(grep("^flags", cpuinfo, value = TRUE))), " ")[[1]]
    simd_cpu <- intersect(c("sse2", "ssse3", "sse4_1", "sse4_2", "avx", "avx2", "fma", "avx512f"), flags)
    R <- file.path(R.home("bin"), "R")
    cxx <- paste(run_out(R, c("CMD", "config", "CXX17")), collapse = " ")
    if (!nzchar(cxx)) cxx <- paste(run_out(R, c("CMD", "config", "CXX")), collapse = " ")
    cxxflags <- paste(run_out(R, c("CMD", "config", "CXX17FLAGS")), collapse = " ")
    if (!nzchar(trimws(cxxflags))) cxxflags <- paste(run_out(R, c("CMD", "config", "CXXFLAGS")), collapse = " ")
    mk <- readLines(file.path(R.home("etc"), "Makeconf"))
    omp <- sub("^SHLIB_OPENMP_CXXFLAGS\\s*=\\s*", "", first_line(grep("^SHLIB_OPENMP_CXXFLAGS", mk, value = TRUE)))
    cxx_words <- strsplit(trimws(cxx), "\\s+")[[1]]
    macros <- run_out("sh", c("-c", shQuote(sprintf("echo | %s %s -dM -E -x c++ - 2>/dev/null", cxx, cxxflags))))
    simd_macros <- sort(unique(sub("#define (\\S+).*", "\\1",
                                   grep("#define __(SSE|SSE2|SSE3|SSSE3|SSE4_1|SSE4_2|AVX|AVX2|FMA|AVX512F)__ ",
                                        macros, value = TRUE))))
    dyn.load(helpers)
    eig <- tryCatch(.Call("bench_eigen_simd"), error = function(e) "?")
    eigv <- tryCatch(.Call("bench_eigen_version"), error = function(e) "?")
    rcppeig <- tryCatch(RcppEigen:::Eigen_SSE(), error = function(e) NA)
    ext <- extSoftVersion()
    blas_so <- tryCatch(sessionInfo()$BLAS, error = function(e) "")
    c("## Machine and build", "",
      md_table(data.frame(
          what = c("CPU", "cores (lscpu: sockets x cores per socket)", "nproc", "memory", "kernel",
                   "CPU SIMD flags", "R", "BLAS", "BLAS library file", "LAPACK (La_library)", "LAPACK version",
                   "C++ compiler (R CMD config)", "C++ flags (R CMD config)", "OpenMP flags",
                   "SIMD macros predefined by those flags", "Eigen", "Eigen SIMD in use with those flags",
                   "OMP_NUM_THREADS / OPENBLAS_NUM_THREADS"),
          value = c(model, sprintf("%s x %s", lsc("Socket\\(s\\)"), lsc("Core\\(s\\) per socket")),
                    first_line(run_out("nproc")), mem, first_line(run_out("uname", "-r")),
                    paste(simd_cpu, collapse = " "), R.version.string,
                    if (nzchar(ext[["BLAS"]])) ext[["BLAS"]] else "(extSoftVersion() gives none)",
                    blas_so, La_library(), La_version(), cxx, cxxflags, omp,
                    paste(simd_macros, collapse = " "), eigv, eig,
                    sprintf("%s / %s", Sys.getenv("OMP_NUM_THREADS", "(unset)"),
                            Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"))))),
      if (!any(grepl("AVX", simd_macros)))
          c(paste0("The build uses no AVX although the CPU has ", paste(intersect(c("avx", "avx2", "fma"), simd_cpu),
                                                                        collapse = ", "),
                   ": R's flags carry no `-march`, so Eigen (Kestrova's and RcppEigen's alike) runs on SSE2, ",
                   "two doubles per instruction. RcppEigen's own `Eigen_SSE()` reports ",
                   if (isTRUE(rcppeig)) "SSE in use" else as.character(rcppeig), "."), ""))
}

load_lines <- function(results_dir) {
    files <- list.files(results_dir, "^(size|mem|paired)-.*\\.rds$", full.names = TRUE)
    files <- files[order(file.mtime(files))]
    lines <- vapply(files, function(f) {
        r <- readRDS(f)
        sprintf("%s (finished %s): %s → %s", sub("\\.rds$", "", basename(f)), format(file.mtime(f), "%H:%M"),
                paste(r$load_start, collapse = " "), paste(r$load_end, collapse = " "))
    }, "")
    unname(lines)
}

write_report <- function(out_file, results_dir, sizes, mem_cases, peers, why, helpers, smoke, elapsed_run, lib) {
    size_files <- file.path(results_dir, paste0("size-", sizes$label, ".rds"))
    have <- file.exists(size_files)
    res <- lapply(size_files[have], readRDS)
    R <- do.call(rbind, lapply(res, `[[`, "results"))
    cold <- Filter(Negate(is.null), lapply(res, `[[`, "cold"))
    L <- c(sprintf("# Kestrova benchmark%s", if (smoke) " (smoke run: tiny sizes, 2 runs, not a measurement)" else ""), "",
           sprintf("Written by `Rscript bench/run.R%s` on %s, from commit %s. Each figure is the median of at least %s timed runs after one warm-up run (more runs for cases under 0.5 s in all); every case of one size runs in one R process, with the R matrix `X[,]`, the in-RAM big.matrix and the file-backed big.matrix of the same data beside each other. \"× LLT\" is a figure divided by Kestrova's LLT fit on the in-RAM big.matrix of the same size in the same run (above 1: slower than it). \"peak\" is the peak resident memory of the process (VmHWM, reset before each case through /proc/self/clear_refs) while the case ran, \"extra\" that peak less the resident memory just before the case; file pages mapped by a file-backed matrix count as resident. Within one process \"extra\" is only a lower bound, since memory that earlier cases freed stays in the malloc arena and is reused without showing; the fresh-process table at the end is the measure of a fit's extra memory. %s",
                   if (smoke) " --smoke" else "", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                   first_line(run_out("git", c("-C", pkg_dir, "rev-parse", "--short", "HEAD"))),
                   if (smoke) 2 else 5,
                   if (is.na(elapsed_run)) "Sizes can be measured again one by one (`--sizes=`); the load lines below date each process." else
                       sprintf("The last invocation of the command measured for %.0f min; sizes can be measured again one by one (`--sizes=`), and the load lines below date each process.", elapsed_run)), "",
           machine_section(helpers))
    L <- c(L, "Load average (1, 5, 15 min) at the start and end of each process, as other work shared the machine:", "",
           paste0("- ", load_lines(results_dir)), "")

    ## peers
    vers <- vapply(c("Kestrova", "RcppEigen", "bigmemory", peers), function(p)
        tryCatch(as.character(utils::packageVersion(p)), error = function(e) "?"), "")
    vers[["Kestrova"]] <- paste(vers[["Kestrova"]], "(built from this work tree)")
    pk <- data.frame(package = c("Kestrova", "RcppEigen", "bigmemory", names(why)),
                     status = c(vers[c("Kestrova", "RcppEigen", "bigmemory")],
                                ifelse(names(why) %in% peers, vers[names(why)], why)))
    pk$status[pk$package %in% peers] <- paste("installed, version", pk$status[pk$package %in% peers])
    L <- c(L, "## Packages compared", "", md_table(pk))

    if (is.null(R) || !nrow(R)) {
        writeLines(c(L, "No results."), out_file)
        return(invisible())
    }
    pf <- file.path(results_dir, paste0("paired-", sizes$label, ".rds"))
    P <- do.call(rbind, lapply(pf[file.exists(pf)], function(f) readRDS(f)$results))
    # The ratios between fits come from the interleaved rounds where a size has them.
    pmed <- function(lab, case) {
        x <- if (!is.null(P)) P$median[P$size == lab & P$case == case] else numeric()
        if (length(x)) x[1] else NA_real_
    }
    llt_of <- function(lab) R$median[R$size == lab & R$case == "Kestrova bigLm LLT, in-RAM big.matrix"][1]
    # The single-core read bandwidth of the memory a case reads: the fastest
    # of the column-sum loops on that memory.
    mem_of <- function(case) ifelse(grepl("file-backed|FBM", case), "file-backed big.matrix",
                                    ifelse(grepl("in-RAM", case), "in-RAM big.matrix", "X[,]"))
    bw_of <- function(lab, case = "in-RAM") {
        vapply(mem_of(case), function(m) {
            r <- R[R$size == lab & R$group == "limit" & grepl("bandwidth", R$case) &
                   endsWith(R$case, paste0(", ", m)), ]
            if (!nrow(r)) return(NA_real_)
            max(r$bytes / r$median / 1e9, na.rm = TRUE)
        }, 0, USE.NAMES = FALSE)
    }
    med <- function(lab, pattern) {
        x <- R$median[R$size == lab & grepl(pattern, R$case, fixed = TRUE)]
        if (length(x)) x[1] else NA_real_
    }

    ## targets
    tg <- do.call(rbind, lapply(unique(R$size), function(lab) {
        llt <- llt_of(lab)
        ldlt <- med(lab, "Kestrova bigLm LDLT, in-RAM big.matrix")
        pl <- pmed(lab, "Kestrova bigLm LLT, in-RAM big.matrix")
        pd <- pmed(lab, "Kestrova bigLm LDLT, in-RAM big.matrix")
        two <- function(paired, single) if (is.na(paired)) fmt_r(single) else
            sprintf("%s (%s)", fmt_r(paired), fmt_r(single))
        data.frame(
            size = lab,
            `LLT / fastLmPure LLT (≤ 1.05)` = two(pl / pmed(lab, "RcppEigen::fastLmPure LLT on X[,]"),
                                                 llt / med(lab, "fastLmPure LLT on")),
            `LDLT / fastLmPure LDLT (≤ 1.05)` = two(pd / pmed(lab, "RcppEigen::fastLmPure LDLT on X[,]"),
                                                   ldlt / med(lab, "fastLmPure LDLT on")),
            `(copy + lm.fit) / LLT (≥ 5)` = fmt_r((med(lab, "copy X[,]") + med(lab, "lm.fit on X[,]")) / llt, 1),
            `file-backed warm / in-RAM, LLT (≤ 1.1)` = two(pmed(lab, "Kestrova bigLm LLT, file-backed big.matrix (warm)") / pl,
                                                          med(lab, "LLT, file-backed big.matrix (warm)") / llt),
            `… LDLT (≤ 1.1)` = two(pmed(lab, "Kestrova bigLm LDLT, file-backed big.matrix (warm)") / pd,
                                  med(lab, "LDLT, file-backed big.matrix (warm)") / ldlt),
            `colsums_big / bandwidth (≥ 0.8)` = fmt_r(R$bytes[R$size == lab & R$case == "Kestrova colsums_big, in-RAM"][1] /
                                                   med(lab, "Kestrova colsums_big, in-RAM") / 1e9 / bw_of(lab)),
            `prod_vec_big / bandwidth (≥ 0.8)` = fmt_r(R$bytes[R$size == lab & R$case == "Kestrova prod_vec_big, in-RAM"][1] /
                                                    med(lab, "Kestrova prod_vec_big, in-RAM") / 1e9 / bw_of(lab)),
            `prod_vec_big_right / bandwidth (≥ 0.8)` = fmt_r(R$bytes[R$size == lab & R$case == "Kestrova prod_vec_big_right, in-RAM"][1] /
                                                          med(lab, "Kestrova prod_vec_big_right, in-RAM") / 1e9 / bw_of(lab)),
            check.names = FALSE)
    }))
    L <- c(L, "## Targets", "",
           "Each column's target is in its heading; \"–\" where a case is not available. Where two figures stand, the first comes from the interleaved rounds (next section) and the one in brackets from the cases run one after another in the tables under *Fits*. Read the columns against the targets; the causes of every miss are under *Findings* below.", "",
           md_table(tg))
    if (!is.null(P) && nrow(P)) {
        pt <- do.call(rbind, lapply(unique(P$size), function(lab) {
            r <- P[P$size == lab, ]
            data.frame(size = lab, case = r$case, median = fmt_s(r$median), min = fmt_s(r$min), rounds = r$runs,
                       `× LLT (paired)` = fmt_r(r$median / pmed(lab, "Kestrova bigLm LLT, in-RAM big.matrix")),
                       check.names = FALSE)
        }))
        L <- c(L, "## Kestrova's fits against fastLmPure, interleaved", "",
               "The machine is shared, and cases run one after another can see different loads. Here the six fits that the first targets compare run in rounds in a process of their own: each round calls each fit once, in a random order; the median over the rounds is given.", "",
               md_table(pt))
    }

    ## fits per size
    L <- c(L, "## Fits", "")
    for (lab in unique(R$size)) {
        r <- R[R$size == lab & (R$group == "fit" | (R$group == "limit" & grepl("dsyrk", R$case))), ]
        llt <- llt_of(lab)
        tab <- data.frame(case = r$case, median = fmt_s(r$median), min = fmt_s(r$min), runs = r$runs,
                          `× LLT` = fmt_r(r$median / llt), `peak MB` = fmt_mb(r$peak_mb),
                          `extra MB` = fmt_mb(r$extra_mb),
                          `max rel. diff of coef. vs LLT` = ifelse(is.na(r$rel_diff), "",
                                                                   formatC(r$rel_diff, format = "e", digits = 1)),
                          note = ifelse(nzchar(r$error), r$error, r$note), check.names = FALSE)
        n <- r$n[1]
        p <- r$p[1]
        L <- c(L, sprintf("### %s: n = %s, p = %d, X is %.0f MB", lab, format(n, big.mark = ",", scientific = FALSE),
                          p, n * p * 8 / 2^20), "", md_table(tab))
    }

    ## kernels per size
    L <- c(L, "## Kernels", "",
           "GB/s is the size of X read once (n·p·8 bytes) over the median time; GFLOP/s counts n·p·(p+1) flops for X'X. \"of bandwidth\" divides GB/s by the single-core read bandwidth measured on the same X in the same process: the fastest of the C column-sum loops (first rows of each table) on the same memory: R's heap for `X[,]`, bigmemory's shared memory for an in-RAM big.matrix, the page cache for a file-backed big.matrix or an FBM. One column at a time is one stream of reads; a single core needs several streams in flight to reach its bandwidth, hence the loops over 4 and 8 columns at a time.", "")
    for (lab in unique(R$size)) {
        r <- R[R$size == lab & (R$group %in% c("colsums", "crossprod", "prod_vec", "prod_vec_right") |
                                    R$group == "limit"), ]
        bw <- bw_of(lab, r$case)
        gbs <- r$bytes / r$median / 1e9
        gfl <- r$flops / r$median / 1e9
        tab <- data.frame(kernel = r$group, case = r$case, median = fmt_s(r$median), runs = r$runs,
                          `× LLT fit` = fmt_r(r$median / llt_of(lab), 3),
                          `GB/s` = fmt_r(gbs, 1), `of bandwidth` = fmt_r(gbs / bw), `GFLOP/s` = fmt_r(gfl, 2),
                          `peak MB` = fmt_mb(r$peak_mb), `extra MB` = fmt_mb(r$extra_mb),
                          `max rel. diff vs base` = ifelse(is.na(r$rel_diff), "",
                                                           formatC(r$rel_diff, format = "e", digits = 1)),
                          note = r$error, check.names = FALSE)
        L <- c(L, sprintf("### %s", lab), "", md_table(tab))
    }

    ## cold
    if (length(cold)) {
        L <- c(L, "## Dropping the file's pages from the cache", "")
        for (cl in cold) for (m in names(cl)) {
            d <- cl[[m]]
            L <- c(L, sprintf("- %s, %d cold runs: resident before each drop %s; after %s; how: %s", toupper(m),
                              length(d), paste(sprintf("%.0f%%", 100 * sapply(d, `[[`, "before")), collapse = " "),
                              paste(sprintf("%.0f%%", 100 * sapply(d, `[[`, "after")), collapse = " "),
                              d[[1]]$how))
        }
        L <- c(L, "", "Residency is counted with mincore() on a fresh mapping of the backing file. A cold run times attach.big.matrix plus the fit, so it reads the whole file from disk once.", "")
    }

    ## memory
    mf <- list.files(results_dir, "^mem-.*\\.rds$", full.names = TRUE)
    if (length(mf)) {
        M <- do.call(rbind, lapply(mf, function(f) readRDS(f)$mem))
        M <- M[order(M$method, M$n), ]
        M$nvec <- M$n * 8 / 2^20
        tab <- data.frame(method = M$method, n = format(M$n, scientific = FALSE, big.mark = ","), p = M$p,
                          `X MB` = fmt_mb(M$x_mb), `RSS before MB` = fmt_mb(M$rss_before_mb),
                          `peak MB` = fmt_mb(M$peak_mb), `extra MB` = sprintf("%.1f", M$extra_mb),
                          `extra / (8n bytes)` = sprintf("%.2f", M$extra_mb / M$nvec),
                          `returned object MB` = sprintf("%.1f", M$result_mb),
                          `extra − returned MB` = sprintf("%.1f", M$extra_mb - M$result_mb),
                          `time` = fmt_s(M$elapsed), check.names = FALSE)
        L <- c(L, "## Extra memory of one fit", "",
               "Each row is one fit in a fresh R process, with X already in RAM (an in-RAM big.matrix for Kestrova, `X[,]` for the others). \"extra\" is the peak resident memory during the fit less the resident memory just before it; \"extra / (8n bytes)\" counts it in vectors of n doubles. The returned object holds the vectors of length n that the fit returns (residuals and fitted values for Kestrova).", "",
               md_table(tab))
    }

    fnd <- file.path(dirname(out_file), "findings.md")
    if (!smoke && file.exists(fnd)) L <- c(L, readLines(fnd))
    writeLines(L, out_file)
    invisible(out_file)
}
