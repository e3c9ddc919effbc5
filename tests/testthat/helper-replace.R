# The package's function `name` replaced by `value` until the calling test
# ends (this testthat has no local_mocked_bindings).
replaceInPackage <- function(name, value, env = parent.frame()) {
    ns <- asNamespace("Kestrova")
    old <- get(name, envir = ns)
    put <- function(v) {
        unlockBinding(name, ns)
        assign(name, v, envir = ns)
        lockBinding(name, ns)
    }
    put(value)
    withr::defer(put(old), envir = env)
}
