# Native callers: C++ of our own, compiled against the installed headers and
# linked against the installed library, as another package's code would be.
compile_native <- function(file) {
    skip_if_not_installed("RcppEigen")
    lib <- system.file("libs", paste0("Kestrova", .Platform$dynlib.ext), package = "Kestrova")
    old <- Sys.getenv(c("PKG_LIBS", "PKG_CXXFLAGS"), unset = NA)
    on.exit(for (v in names(old))
        if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    Sys.setenv(PKG_LIBS = shQuote(lib), PKG_CXXFLAGS = "-std=gnu++17 -w")
    env <- new.env()
    Rcpp::sourceCpp(test_path("native", file), env = env, rebuild = FALSE,
                    cacheDir = file.path(tempdir(), "kestrova-native"), showOutput = FALSE)
    env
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
