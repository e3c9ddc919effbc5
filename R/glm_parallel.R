# IRLS passes over future's workers. The rows are split into ranges by their
# number alone (partRanges); each iteration sends every range's task the
# coefficients, each worker runs the native pass over a view of its rows and
# sends back the pass's statistics, and the master sums them in range order.
# The sums are taken in the same order whatever the plan, so that the plan
# changes where the passes run and never the bits of the fit.
#
# A worker keeps what does not change between iterations (the descriptor,
# the range, the rows' slices of the response, weights, offset and subset),
# with the attached matrix and the view, under the task's key for the rest
# of the fit. When the rows' vectors make the tasks large they travel once,
# and later messages carry the key and the coefficients only: a worker that
# has not seen a key (the plan gave its range to another process the time
# before) answers NULL, and that range is sent again in full.

# Cache of the worker process: the entries of the one fit it serves now.
glmWorkerCache <- new.env(parent = emptyenv())

# NULL for a fit in this process, or the settings of one over the workers.
parallelOption <- function(parallel, chunks) {
    if (!is.logical(parallel) || length(parallel) != 1L || is.na(parallel))
        stop("'parallel' must be TRUE or FALSE, not ", describe(parallel), call. = FALSE)
    if (!parallel) {
        if (!is.null(chunks))
            stop("'chunks' splits the rows of a fit with parallel = TRUE: give parallel = TRUE or leave ",
                 "'chunks' NULL", call. = FALSE)
        return(NULL)
    }
    partRanges(1, chunks)  # checks 'chunks'
    list(chunks = chunks)
}

# The big.matrix of a parallel fit: attached from a descriptor or its file.
parallelGlmData <- function(data) {
    if (is.list(data) && !is.data.frame(data))
        stop("bigGlm with parallel = TRUE fits one big.matrix: 'data' must be a file-backed big.matrix, ",
             "its descriptor or the path of its descriptor file, not a list of them", call. = FALSE)
    x <- attachData(data, "data")
    if (!is.big.matrix(x))
        stop(sprintf(paste("with parallel = TRUE, 'data' must be a file-backed big.matrix, its descriptor",
                           "or the path of its descriptor file, not %s"), describe(data)), call. = FALSE)
    checkBigMatrix(x, "data")
}

# The fits parallel = TRUE serves are those of the native pass; `what` names
# the one asked for when it is not.
refuseParallelGlm <- function(what) {
    stop(sprintf(paste("bigGlm with parallel = TRUE fits formulas of plain columns of 'data' (and offset()",
                       "of plain columns), or the matrix form, with method = \"llt\" and a family of",
                       "the native pass (binomial, quasibinomial, poisson, quasipoisson, gaussian, Gamma",
                       "with their links in bigGlm's help); %s is not among them: fit it with",
                       "parallel = FALSE"), what), call. = FALSE)
}

checkParallelGlm <- function(des, family, method) {
    if (!requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    if (identical(des$kind, "formula")) refuseParallelGlm("a formula whose terms are not all plain columns")
    if (method != "llt") refuseParallelGlm(sprintf("method = \"%s\"", method))
    if (!isNativeFamily(family))
        refuseParallelGlm(sprintf("the family %s(link = \"%s\")", family$family, family$link))
    checkReachable(bigmemory::is.filebacked(des$x))
}

# A key no other fit of any process shares, so that a worker never takes
# the cached rows of one fit for another's; made without the random number
# generator, whose state is the caller's.
glmFitCount <- new.env(parent = emptyenv())
parallelGlmKey <- function() {
    glmFitCount$n <- if (is.null(glmFitCount$n)) 1 else glmFitCount$n + 1
    paste(Sys.info()[["nodename"]], Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), glmFitCount$n,
          sep = "-")
}

# The passer of design `des` over future's workers, for irls(): the same
# statistics as nativePasser's, summed over the ranges of `chunks`.
parallelPasser <- function(des, family, threads, chunks, key, name) {
    x <- des$x
    ranges <- partRanges(des$rows, chunks)
    k <- nrow(ranges)
    filebacked <- bigmemory::is.filebacked(x)
    if (!filebacked && k > 1L && !bigmemory::is.shared(x))
        stop("parallel = TRUE over more than one range of rows needs a shared or file-backed big.matrix: ",
             "bigmemory makes no view of the rows of a non-shared one; give chunks = 1 or a ",
             "file-backed big.matrix", call. = FALSE)
    ref <- if (filebacked) bigmemory::describe(x)
    slice <- function(v, first, last) if (!is.null(v)) v[seq.int(first, last)]
    payloads <- lapply(seq_len(k), function(i) {
        first <- ranges[i, "first"]
        last <- ranges[i, "last"]
        serialize(list(data = ref, first = first, last = last, columns = des$columns,
                       intercept = des$intercept, responseColumn = des$responseColumn,
                       response = slice(des$response, first, last), offset = slice(des$offset, first, last),
                       mask = slice(des$mask, first, last), weights = slice(des$weights, first, last),
                       family = family$family, link = family$link, threads = threads), NULL)
    })
    keys <- paste(key, name, seq_len(k), sep = ":")
    # Without the rows' vectors a task is about a kilobyte: it goes in full
    # every time, which spares the round trip of a range that reaches a
    # worker that has not seen it.
    sent <- FALSE
    always <- max(lengths(payloads)) <= 4096
    send <- function(which, full, message) {
        tasks <- lapply(which, function(i) list(fit = key, key = keys[i], payload = if (full) payloads[[i]],
                                                matrix = if (!filebacked && full) x))
        futureRound(tasks, "glmPassTask", message)
    }
    function(beta, previous) {
        message <- serialize(list(beta = if (!is.null(beta)) as.double(beta),
                                  previous = if (is.logical(previous) || is.null(previous)) previous
                                             else as.double(previous)), NULL)
        passes <- send(seq_len(k), always || !sent, message)
        missed <- which(vapply(passes, is.null, NA))
        if (length(missed)) passes[missed] <- send(missed, TRUE, message)
        sent <<- TRUE
        mergeGlmPasses(passes)
    }
}

# The statistics of consecutive ranges as those of all their rows: every
# element is a sum over rows, taken here from the first range to the last.
mergeGlmPasses <- function(passes) {
    Reduce(function(a, b) {
        for (nm in names(a)) a[[nm]] <- a[[nm]] + b[[nm]]
        a
    }, passes)
}

# One range's pass, on a worker. NULL when the task carries only its key and
# this process holds no rows under it.
glmPassTask <- function(task, message) {
    cache <- glmWorkerCache
    if (!identical(cache$fit, task$fit)) {
        rm(list = ls(cache, all.names = TRUE), envir = cache)
        cache$fit <- task$fit
        cache$matrices <- list()
        cache$ranges <- list()
    }
    entry <- cache$ranges[[task$key]]
    if (is.null(entry)) {
        if (is.null(task$payload)) return(NULL)
        s <- unserialize(task$payload)
        x <- task$matrix
        if (is.null(x)) {
            # The fit's passes and its null deviance's read the same file:
            # it is attached once per process.
            d <- s$data@description
            file <- file.path(d$dirname, d$filename)
            x <- cache$matrices[[file]]
            if (is.null(x)) {
                x <- checkBigMatrix(attachDescriptor(s$data, "data"), "data")
                cache$matrices[[file]] <- x
            }
        }
        entry <- list(static = s, view = rowView(checkBigMatrix(x, "data"), s$first, s$last))
        cache$ranges[[task$key]] <- entry
    }
    m <- unserialize(message)
    s <- entry$static
    .Call("irls_big", entry$view@address, s$columns, s$intercept, s$responseColumn, s$response, s$offset,
          s$mask, s$weights, TRUE, m$beta, m$previous, s$family, s$link, s$threads, PACKAGE = "Kestrova")
}

# What this process keeps of fit `key` once it is done; the workers drop
# theirs when the next fit reaches them.
dropGlmCache <- function(key) {
    if (identical(glmWorkerCache$fit, key)) rm(list = ls(glmWorkerCache, all.names = TRUE), envir = glmWorkerCache)
}
