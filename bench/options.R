# The command-line options of the bench scripts run by hand: --name=value,
# or --name alone for TRUE; the last one given wins. Sourced by a script
# after it has found its folder (bench_dir).

argv <- commandArgs(trailingOnly = TRUE)

opt <- function(name, default = NULL) {
    hit <- grep(paste0("^--", name, "(=|$)"), argv, value = TRUE)
    if (!length(hit)) return(default)
    val <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
    if (nzchar(val)) val else TRUE
}

# Stops on an option the script does not know, before it writes anything.
refuseUnknownOptions <- function(known) {
    unknown <- setdiff(sub("^--([^=]*).*", "\\1", argv), known)
    if (length(unknown)) stop("unknown option(s): ", paste0("--", unknown, collapse = ", "), call. = FALSE)
}
