# One round of tasks over the workers of the current future plan: the
# parallel fits' only way to reach other processes.
#
# The tasks go as one future per worker, each a contiguous run of them, and
# their values come back in task order. The tasks and the shared argument
# are written into the futures' expressions as constants rather than passed
# as globals: future searches, sizes and exports globals at about a tenth of
# a second a round, which an iterative fit (one round per IRLS pass) pays
# again and again, where a round of small tasks otherwise costs a few
# hundredths. The function is looked up in the worker's own copy of the
# package, so that no namespace travels either.
futureRound <- function(tasks, fun, shared) {
    if (!requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    k <- length(tasks)
    if (!k) return(list())
    workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
    if (is.na(workers) || workers < 1) workers <- 1
    runs <- split(seq_len(k), ceiling(seq_len(k) * min(k, workers) / k))
    futures <- lapply(runs, function(i) {
        expr <- bquote(lapply(.(tasks[i]), utils::getFromNamespace(.(fun), "Kestrova"), .(shared)))
        future::future(expr, substitute = FALSE, globals = FALSE, packages = "Kestrova", seed = NULL)
    })
    do.call(c, unname(future::value(futures)))
}
