# Fits on the workers of the current future plan: the rows split into ranges
# by their number alone, one round of tasks per pass, the ranges' statistics
# merged in range order, so that the plan changes where the work runs and
# never the bits. The linear fit sends each range's part once; the
# generalised fit sends one round per IRLS pass.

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

# The number of row ranges of a parallel fit over n rows: a function of n
# alone (ranges of about 2^16 rows, at most 64), so that any plan splits the
# rows alike.
defaultChunks <- function(n) as.integer(max(1, min(64, ceiling(n / 65536))))

# Ranges of near-equal length, in order, covering rows 1..n.
partRanges <- function(n, chunks) {
    if (is.null(chunks)) chunks <- defaultChunks(n)
    if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
        chunks != trunc(chunks))
        stop("'chunks' must be NULL or a single whole number of at least 1, not ", describe(chunks),
             call. = FALSE)
    k <- min(chunks, n)
    ends <- floor(seq_len(k) * n / k)
    cbind(first = c(0, ends[-k]) + 1, last = ends)
}

# The formula fit over future's workers: the rows of every element of data
# split into ranges, one part per range computed wherever the plan sends it,
# the parts merged in range order.
parallelFit <- function(formula, data, exprs, env, method, naAction, threads, levels, chunks,
                        residuals, call) {
    if (!requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    if (isTRUE(residuals))
        stop("a fit with parallel = TRUE forms no residuals in R (its rows are read by the workers ",
             "only): leave 'residuals' unset or FALSE, or write them to a file with residuals = \"file\"",
             call. = FALSE)
    if (is.null(residuals)) residuals <- FALSE
    if (inherits(data, "big.matrix.descriptor") || is.big.matrix(data) || is.character(data))
        data <- as.list(if (is.character(data)) data else list(data))
    if (!is.list(data) || is.data.frame(data) || !length(data))
        stop("with parallel = TRUE, 'data' must be a big.matrix, a descriptor of a file-backed one, ",
             "the path of its descriptor file, or a list of them", call. = FALSE)
    mats <- lapply(data, function(d) {
        m <- attachData(d, "data")
        if (!is.big.matrix(m))
            stop(sprintf("with parallel = TRUE, every element of 'data' must be a big.matrix, a descriptor or a descriptor file, not %s",
                         describe(d)), call. = FALSE)
        checkBigMatrix(m, "data")
        m
    })
    filebacked <- vapply(mats, bigmemory::is.filebacked, NA)
    checkReachable(filebacked)
    sources <- asSources(mats)
    names <- sources[[1L]]$names
    ns <- vapply(sources, function(s) as.double(s$n), 0)
    n <- sum(ns)
    target <- residualTarget(residuals, mats, n, create = FALSE)
    proto <- prototypeFrame(names)
    tt <- stats::terms(formula, data = proto)
    if (attr(tt, "response") != 1L) stop("the formula must have a response", call. = FALSE)
    whole <- c(1, n)
    values <- lapply(stats::setNames(names(exprs), names(exprs)), function(what)
        partArgument(exprs[[what]], env, names, n, whole, what))
    if (!plainModel(tt, sources)) levels <- factorValues(tt, sources, levels, env)
    control <- list(method = method, threads = threads, levels = levels, naAction = naAction)
    # The formula goes to every worker, its environment with it.
    formula <- portableTerms(formula, names)
    tasks <- list()
    start <- 0
    for (i in seq_along(mats)) {
        ref <- if (filebacked[i]) bigmemory::describe(mats[[i]]) else mats[[i]]
        ranges <- partRanges(ns[i], chunks)
        for (r in seq_len(nrow(ranges))) {
            first <- ranges[r, "first"]
            last <- ranges[r, "last"]
            cut <- lapply(values, function(v) if (is.language(v) || is.character(v) || is.null(v)) v
                                              else v[seq.int(start + first, start + last)])
            task <- list(data = ref, first = first, last = last, args = cut, at = start + first)
            # Tasks travel as bytes, unpacked by the worker, except a
            # big.matrix in RAM, which serialising would cut from its memory
            # (a sequential plan only).
            tasks[[length(tasks) + 1L]] <- if (filebacked[i]) list(payload = serialize(task, NULL))
                                            else list(matrix = mats[[i]], payload = serialize(task[-1L], NULL))
        }
        start <- start + ns[i]
    }
    shared <- serialize(list(formula = formula, control = control), NULL)
    parts <- futureRound(tasks, "partTask", shared)
    part <- Reduce(mergeParts, parts)
    part$call <- call
    fit <- bigLm.bigLmPart(part)
    if (is.null(target)) return(fit)
    # A second round over the same ranges: each worker writes the residuals
    # and fitted values of its own rows.
    target <- residualTarget(residuals, mats, n)
    on.exit(discardResidualFile(target), add = TRUE)
    shared <- serialize(list(formula = formula, model = fit$model, coefficients = fit$coefficients,
                             target = bigmemory::describe(target), threads = threads), NULL)
    futureRound(tasks, "residualTask", shared)
    fit$n.dropped <- part$statistics$dropped
    withResidualFile(fit, target)
}

# One range's residuals and fitted values, on a worker: attach the data and
# the target, write the range's rows.
residualTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    checkBigMatrix(x, "data")
    sources <- asSources(rowView(x, payload$first, payload$last))
    perRow <- rowArguments(payload$args, environment(shared$formula), sources)
    target <- attachDescriptor(shared$target, "residuals")
    writeResiduals(shared[c("model", "coefficients")], sources, target, perRow, first = payload$at,
                   threads = shared$threads)
    invisible(NULL)
}

# Workers of a multi-process plan reach a big.matrix only through its
# descriptor: `filebacked` says, for each matrix of a fit, whether it has one.
checkReachable <- function(filebacked) {
    if (!all(filebacked) && !inherits(future::plan(), "uniprocess"))
        stop("parallel = TRUE under a multi-process future plan needs a file-backed big.matrix: ",
             "its workers attach it from its descriptor, and an in-RAM big.matrix lives in this ",
             "process alone; make one with bigmemory::filebacked.big.matrix() or ",
             "as.big.matrix(..., backingfile = ), or use plan(sequential)", call. = FALSE)
}

# One range's part, on a worker: attach the data, read the range.
partTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    checkBigMatrix(x, "data")
    partOfRows(shared$formula, x, payload$first, payload$last, NULL, payload$args, shared$control,
               environment(shared$formula))
}

# The values of each column a factor of the model is made of, over all rows
# (one pass, in this process), for the parts to code factors alike; factors
# of several columns are left to the parts, whose levels must then agree.
factorValues <- function(tt, sources, levels, env) {
    src <- sources[[1L]]
    names <- src$names
    head <- readRows(src, seq_len(min(src$n, chunkRows)), intersect(all.vars(tt), names))
    mf <- stats::model.frame(tt, head, na.action = stats::na.pass)
    isCat <- vapply(mf, function(v) is.factor(v) || is.character(v), NA)
    if (attr(tt, "response") == 1L) isCat[1L] <- FALSE
    variables <- as.list(attr(tt, "variables"))[-1L]
    labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
    for (v in names(mf)[isCat]) {
        inputs <- intersect(all.vars(variables[[match(v, labels)]]), names)
        if (length(inputs) != 1L || !is.null(levels[[inputs]])) next
        if (is.null(levels)) levels <- list()
        levels[[inputs]] <- uniqueRows(sources, inputs, v)[[1L]]
    }
    levels
}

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
