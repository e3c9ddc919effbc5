# The parallel fits on real mirai daemons listening on TCP: daemons launched
# by mirai itself, and daemons started as separate Rscript processes, the way
# remote hosts start them. Every fit is compared with the same fit under a
# sequential future plan (to the bit: the engine must not change a bit) and
# with lm or glm. Data-local fits read relative paths that resolve only in
# each daemon's own working directory, so a fit that opened a file in this
# process would fail.

skip_if_not_installed("mirai")
skip_if_not_installed("future")
# The daemons are found and stopped by pid through ps and /proc.
skip_if_not(dir.exists("/proc/self") && nzchar(Sys.which("ps")), "needs ps and /proc")
# Under the preloaded address-sanitizer runtime the daemons, separate R
# processes, do not come up, and a round would wait for them; the sanitized
# run checks this process's compiled code, which the other suites cover.
skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
        "mirai daemons do not start under the preloaded sanitizer runtimes")

# The library this Kestrova was loaded from, first, for the daemons.
engine_libs <- function()
    paste(unique(c(dirname(system.file(package = "Kestrova")), .libPaths())), collapse = .Platform$path.sep)

# Processes whose parent is this one: the dispatcher mirai starts is found
# as the child that was not there before.
child_pids <- function() {
    out <- suppressWarnings(system2("ps", c("-o", "pid=", "--ppid", Sys.getpid()), stdout = TRUE))
    as.integer(trimws(out))
}

pid_alive <- function(pid) file.exists(file.path("/proc", pid))

wait_for <- function(ok, what, seconds = 60) {
    end <- Sys.time() + seconds
    while (!ok()) {
        if (Sys.time() > end) stop("timed out waiting for ", what, call. = FALSE)
        Sys.sleep(0.1)
    }
}

# Starts daemons on `profile` listening on tcp://127.0.0.1 at a free port:
# `n` launched by mirai (launch_local), or one Rscript process per
# directory of `dirs`, started in it. Returns the pids of every process it
# started (dispatcher and daemons), for engine_stop().
engine_start <- function(profile, how = c("launch_local", "Rscript"), n = 2L, dirs = NULL) {
    how <- match.arg(how)
    pidDir <- tempfile("pids")
    dir.create(pidDir)
    before <- child_pids()
    mirai::daemons(url = "tcp://127.0.0.1:0", .compute = profile)
    dispatcher <- setdiff(child_pids(), before)
    url <- mirai::nextget("url", .compute = profile)
    old <- Sys.getenv("R_LIBS", unset = NA)
    Sys.setenv(R_LIBS = engine_libs())
    on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old), add = TRUE)
    if (how == "launch_local") {
        mirai::launch_local(n, .compute = profile)
    } else {
        n <- length(dirs)
        for (d in dirs) {
            code <- sprintf("setwd(%s); writeLines(as.character(Sys.getpid()), file.path(%s, paste0(Sys.getpid(), '.pid'))); mirai::daemon(%s)",
                            deparse(d), deparse(pidDir), deparse(url))
            system2("Rscript", c("-e", shQuote(code)), wait = FALSE, stdout = FALSE, stderr = FALSE,
                    env = paste0("R_LIBS=", shQuote(engine_libs())))
        }
    }
    wait_for(function() isTRUE(mirai::status(.compute = profile)$connections >= n),
             sprintf("%d daemons on %s", n, profile))
    if (how == "launch_local")
        mirai::everywhere(writeLines(as.character(Sys.getpid()), file.path(pidDir, paste0(Sys.getpid(), ".pid"))),
                          pidDir = pidDir, .compute = profile)
    wait_for(function() length(list.files(pidDir)) >= n, "the daemons' pids")
    daemons <- as.integer(sub("\\.pid$", "", list.files(pidDir)))
    list(profile = profile, pids = c(daemons, dispatcher))
}

# Stops every process engine_start() started, by pid, and checks none is left.
engine_stop <- function(engine) {
    try(mirai::daemons(0, .compute = engine$profile), silent = TRUE)
    end <- Sys.time() + 10
    while (any(vapply(engine$pids, pid_alive, NA)) && Sys.time() < end) Sys.sleep(0.1)
    for (pid in engine$pids[vapply(engine$pids, pid_alive, NA)]) tools::pskill(pid)
    Sys.sleep(0.2)
    for (pid in engine$pids[vapply(engine$pids, pid_alive, NA)]) tools::pskill(pid, tools::SIGKILL)
}

engine_data <- function(n = 3000, seed = 5) {
    set.seed(seed)
    D <- data.frame(a = rnorm(n), b = rnorm(n), g = sample(1:4, n, TRUE), w = runif(n, 0.5, 2),
                    e = runif(n, 0.5, 2))
    D$y <- 1 + D$a - 2 * D$b + 0.3 * D$g + rnorm(n)
    D$k <- rpois(n, D$e * exp(0.2 + 0.3 * D$a - 0.2 * D$b))
    D$le <- log(D$e)
    D
}

lm_summary <- function(fit) list(coefficients = coef(fit), se = summary(fit)$coefficients[, 2],
                                 sigma = summary(fit)$sigma, df = df.residual(fit))

glm_summary <- function(fit) list(coefficients = coef(fit), se = summary(fit)$coefficients[, 2],
                                  deviance = deviance(fit), null.deviance = fit$null.deviance, aic = AIC(fit),
                                  df.residual = df.residual(fit))

# Tight IRLS, so that bigGlm and glm stop at the same point to 1e-12.
tight <- list(epsilon = 1e-14, maxit = 60)

# The files of a fit's residual file: its data and its descriptor.
residual_files <- function(fit) {
    d <- fit$residual.file@description
    file.path(d$dirname, c(d$filename, sub("\\.bin$", ".desc", d$filename)))
}

test_that("fits on mirai daemons are those of a sequential plan to the bit, and lm's and glm's", {
    D <- engine_data()
    bm <- as_big(as.matrix(D), file_backed = TRUE)
    desc <- file.path(bigmemory::describe(bm)@description$dirname, "x.desc")
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    # The fits of a sequential plan, the reference for every engine.
    lmFit <- function(...) bigLm(y ~ a + b + factor(g), data = desc, weights = w, chunks = 3, threads = 1, ...)
    glmFit <- function(...) bigGlm(k ~ a + b + offset(le), data = desc, family = poisson(), chunks = 3,
                                   threads = 1, control = tight, ...)
    seqLm <- lmFit(parallel = TRUE)
    seqGlm <- glmFit(parallel = TRUE)
    seqRes <- lmFit(parallel = TRUE, residuals = "file")
    seqResiduals <- residuals(seqRes)[, 1]
    seqFitted <- fitted(seqRes)[, 1]
    file.remove(residual_files(seqRes))
    # The references themselves: the fit in this process, lm and glm.
    here <- bigLm(y ~ a + b + factor(g), data = bm, weights = w, threads = 1)
    ols <- lm(y ~ a + b + factor(g), data = D, weights = w)
    expect_equal(lm_summary(seqLm), lm_summary(here), tolerance = 1e-12)
    expect_equal(lm_summary(seqLm), lm_summary(ols), tolerance = 1e-12)
    expect_equal(seqResiduals, unname(residuals(ols)), tolerance = 1e-12)
    expect_equal(seqFitted, unname(fitted(ols)), tolerance = 1e-12)
    ref <- glm(k ~ a + b + offset(le), data = D, family = poisson(), control = tight)
    expect_equal(glm_summary(seqGlm), glm_summary(ref), tolerance = 1e-12)
    expect_equal(glm_summary(seqGlm),
                 glm_summary(bigGlm(k ~ a + b + offset(le), data = bm, family = poisson(), threads = 1,
                                    control = tight)), tolerance = 1e-12)

    dirs <- file.path(tempfile("hosts"), c("one", "two"))
    for (d in dirs) dir.create(d, recursive = TRUE)
    for (how in c("launch_local", "Rscript")) {
        engine <- engine_start("default", how, dirs = dirs)
        stopped <- FALSE
        on.exit(if (!stopped) engine_stop(engine), add = TRUE)
        expect_length(engine$pids, 3L)
        engines <- c("mirai", if (requireNamespace("future.mirai", quietly = TRUE)) "future.mirai")
        for (road in engines) {
            parallel <- if (road == "mirai") "mirai" else TRUE
            if (road == "future.mirai") future::plan(future.mirai::mirai_cluster) else future::plan(future::sequential)
            info <- paste(how, road)
            expect_identical(lm_summary(lmFit(parallel = parallel)), lm_summary(seqLm), info = info)
            expect_identical(glm_summary(glmFit(parallel = parallel)), glm_summary(seqGlm), info = info)
            res <- lmFit(parallel = parallel, residuals = "file")
            expect_identical(residuals(res)[, 1], seqResiduals, info = info)
            expect_identical(fitted(res)[, 1], seqFitted, info = info)
            file.remove(residual_files(res))
        }
        future::plan(future::sequential)
        # A big.matrix in RAM lives in this process alone: the daemons cannot reach it.
        expect_error(bigLm(y ~ a, data = as_big(as.matrix(D)), parallel = "mirai"), "file-backed big.matrix")
        engine_stop(engine)
        stopped <- TRUE
        expect_false(any(vapply(engine$pids, pid_alive, NA)), info = how)
    }
})

test_that("data-local fits read each file on its host only, and merge in file order", {
    D <- engine_data(n = 2500, seed = 9)
    D$b[c(7, 1300, 2444)] <- NA  # rows glm leaves out, in both files
    top <- tempfile("hosts")
    dirs <- file.path(top, c("one", "two"))
    rows <- list(1:1100, 1101:2500)
    for (i in 1:2) {
        dir.create(dirs[i], recursive = TRUE)
        bigmemory::as.big.matrix(as.matrix(D[rows[[i]], ]), backingfile = "rows.bin",
                                 descriptorfile = "rows.desc", backingpath = dirs[i])
    }
    # Both hosts know their file as "rows.desc"; this process does not.
    expect_false(file.exists("rows.desc"))
    absolute <- file.path(dirs, "rows.desc")
    engines <- list()
    on.exit(for (e in engines) engine_stop(e), add = TRUE)
    for (i in 1:2) engines[[i]] <- engine_start(paste0("host", i), "Rscript", dirs = dirs[i])
    hosts <- c("host1", "host2")
    wts <- D$w
    local <- c("rows.desc", "rows.desc")
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)

    # The linear fit: factor levels found by the hosts, a vector of weights cut to each file.
    fit <- bigLm(y ~ a + b + factor(g), data = local, weights = wts, parallel = "mirai", hosts = hosts,
                 chunks = 2, threads = 1)
    sequential <- bigLm(y ~ a + b + factor(g), data = as.list(absolute), weights = wts, parallel = TRUE,
                        chunks = 2, threads = 1)
    expect_identical(lm_summary(fit), lm_summary(sequential))
    expect_identical(fit$xlevels, sequential$xlevels)
    expect_equal(lm_summary(fit), lm_summary(lm(y ~ a + b + factor(g), data = D, weights = w)),
                 tolerance = 1e-12)
    # parallel = TRUE takes the same road with hosts; a named map may list the files in any order.
    expect_identical(lm_summary(bigLm(y ~ a + b + factor(g), data = local, weights = wts, parallel = TRUE,
                                      hosts = hosts, chunks = 2, threads = 1)), lm_summary(fit))
    named <- c("./rows.desc" = "host2", "rows.desc" = "host1")
    expect_identical(lm_summary(bigLm(y ~ a + b + factor(g), data = c("rows.desc", "./rows.desc"),
                                      weights = wts, parallel = "mirai", hosts = named, chunks = 2,
                                      threads = 1)), lm_summary(fit))
    # A level present in one file only, and levels given by the caller.
    only <- bigLm(y ~ a + factor(g), data = local, parallel = "mirai", hosts = hosts, chunks = 1,
                  levels = list(g = 1:4), threads = 1)
    expect_equal(coef(only), coef(lm(y ~ a + factor(g), data = D)), tolerance = 1e-12)

    # The generalised fit: each pass on the hosts, the offset() column and
    # the rows with missing values read there.
    g <- bigGlm(k ~ a + b + offset(le), data = local, family = poisson(), parallel = "mirai", hosts = hosts,
                chunks = 2, threads = 1, control = tight)
    ref <- glm(k ~ a + b + offset(le), data = D, family = poisson(), control = tight)
    expect_equal(glm_summary(g), glm_summary(ref), tolerance = 1e-12)
    expect_identical(unclass(g$na.action), unclass(ref$na.action))
    expect_identical(g$iter, ref$iter)
    # Its rows are on the hosts: what would read them here says so.
    expect_error(fitted(g), "stay on their hosts")
    expect_error(residuals(g), "stay on their hosts")
    # The same rows in one file, fitted over a sequential plan: the same bits.
    whole <- as_big(as.matrix(D), file_backed = TRUE)
    gs <- bigGlm(k ~ a + b + offset(le), data = whole, family = poisson(), parallel = TRUE, chunks = 1,
                 threads = 1, control = tight)
    expect_equal(glm_summary(g), glm_summary(gs), tolerance = 1e-12)
    # A weights column read by the hosts; a named map, in another order than the files.
    gw <- bigGlm(k ~ a + le, data = local, family = poisson(), weights = "w", parallel = "mirai",
                 hosts = hosts, chunks = 3, threads = 1, control = tight)
    refW <- glm(k ~ a + le, data = D, family = poisson(), weights = w, control = tight)
    expect_equal(glm_summary(gw), glm_summary(refW), tolerance = 1e-12)
    # New rows are predicted in this process.
    expect_equal(unname(predict(gw, newdata = D[1:5, ], type = "response")),
                 unname(predict(refW, newdata = D[1:5, ], type = "response")), tolerance = 1e-12)

    # Errors that name the argument and what was expected.
    expect_error(bigLm(y ~ a, data = local, hosts = hosts), "'hosts'.*parallel = TRUE")
    expect_error(bigLm(y ~ a, data = local, parallel = "mirai", hosts = "host1"), "one compute profile per element")
    expect_error(bigGlm(k ~ a, data = local, family = poisson(), parallel = "mirai", hosts = c("host1", NA)),
                 "'hosts' must be a character vector")
    expect_error(bigLm(y ~ a, data = list(as_big(as.matrix(D))), parallel = "mirai", hosts = "host1"),
                 "paths of descriptor files")
    expect_error(bigLm(y ~ a, data = c("rows.desc", "none.desc"), parallel = "mirai", hosts = hosts),
                 "host2.*none.desc")
    expect_error(bigLm(y ~ a, data = local, parallel = "mirai", hosts = hosts, residuals = "file"),
                 "share no file system")
    expect_error(bigGlm(k ~ factor(g), data = local, family = poisson(), parallel = "mirai", hosts = hosts),
                 "plain columns")
    expect_error(bigLm(y ~ a, data = local, parallel = "yes"), "'parallel' must be TRUE or FALSE")
    for (e in engines) engine_stop(e)
    expect_false(any(vapply(unlist(lapply(engines, `[[`, "pids")), pid_alive, NA)))
    engines <- list()
})
