# Native callers: C++ of our own, compiled against the installed headers and
# linked against the installed library, as another package's code would be.
# `flags` are the caller's own compiler flags; `link = FALSE` builds it
# without naming the library, as the C callables allow.
compile_native <- function(file, flags = "", link = TRUE) {
    skip_if_not_installed("RcppEigen")
    lib <- system.file("libs", paste0("Kestrova", .Platform$dynlib.ext), package = "Kestrova")
    old <- Sys.getenv(c("PKG_LIBS", "PKG_CXXFLAGS"), unset = NA)
    on.exit(for (v in names(old))
        if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    Sys.setenv(PKG_LIBS = if (link) shQuote(lib) else "", PKG_CXXFLAGS = paste("-std=gnu++17 -w", flags))
    env <- new.env()
    cache <- file.path(tempdir(), paste0("kestrova-native", gsub("[^a-z0-9]", "", flags), if (!link) "-unlinked"))
    Rcpp::sourceCpp(test_path("native", file), env = env, rebuild = FALSE, cacheDir = cache, showOutput = FALSE)
    env
}

# Whether this machine can run code built with -mavx2 -mfma.
has_avx2 <- function() {
    identical(tryCatch(.Call("kernel_set_big", NULL, PACKAGE = "Kestrova"), error = function(e) ""), "avx2") ||
        isTRUE(tryCatch({
            old <- .Call("kernel_set_big", NULL, PACKAGE = "Kestrova")
            on.exit(.Call("kernel_set_big", old, PACKAGE = "Kestrova"))
            .Call("kernel_set_big", "avx2", PACKAGE = "Kestrova")
            TRUE
        }, error = function(e) FALSE))
}

# A big.matrix of doubles holding `m`, in RAM or backed by a file in tempdir().
as_big <- function(m, file_backed = FALSE, type = "double", shared = TRUE) {
    if (!file_backed) return(seen(bigmemory::as.big.matrix(m, type = type, shared = shared)))
    dir <- tempfile("kestrova-")
    dir.create(dir)
    seen(bigmemory::as.big.matrix(m, type = type, backingfile = "x.bin",
                                  backingpath = dir, descriptorfile = "x.desc"))
}

# The same elements, read back through bigmemory, to show a call left them alone.
snapshot <- function(x) x[, , drop = FALSE]
