# Checks of a big.matrix argument, made before any bigmemory accessor
# (nrow(), typeof(), colnames(), x[...]) touches it: bigmemory's accessors
# follow the external pointer without looking, so a big.matrix restored by
# readRDS() or unserialize(), whose pointer is null, would crash R there.

# Stops unless `x` is a big.matrix of this session. Passing the check also
# records its pointer as a BigMatrix's for the compiled code, which reads
# through no pointer it has not seen come from a big.matrix.
checkBigMatrix <- function(x, arg) {
    if (!is.big.matrix(x))
        stop(sprintf("'%s' must be a big.matrix, not %s", arg, describe(x)), call. = FALSE)
    if (!.Call("register_big_matrix", x, PACKAGE = "Kestrova"))
        stop(sprintf(paste("'%s' must be a big.matrix of this R session, but its external pointer",
                           "is not valid: a big.matrix restored by readRDS() or unserialize() has",
                           "lost its memory; attach a file-backed one again from its descriptor"),
                     arg), call. = FALSE)
    invisible(x)
}
