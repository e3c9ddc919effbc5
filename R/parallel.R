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

# One round over the engine a fit was asked for: future's plan (parallel =
# TRUE), mirai's daemons directly (parallel = "mirai"), or, with `hosts`,
# each task on the mirai compute profile named for it. Values come back in
# task order whatever the engine, so that the merge, and the bits, are the same.
engineRound <- function(tasks, fun, shared, engine = "future", hosts = NULL) {
    if (engine == "future" && is.null(hosts)) return(futureRound(tasks, fun, shared))
    miraiRound(tasks, fun, shared, hosts)
}

needMirai <- function(why) {
    if (!requireNamespace("mirai", quietly = TRUE))
        stop(why, " needs the package mirai: install it", call. = FALSE)
}

# A round through mirai: one mirai per run of tasks bound for the same
# compute profile (NULL: the default one), the function looked up in the
# daemon's own copy of the package. mirai carries no search of globals, so
# a round costs about the round trips of its messages.
miraiRound <- function(tasks, fun, shared, hosts = NULL) {
    needMirai("a fit through mirai")
    k <- length(tasks)
    if (!k) return(list())
    profile <- if (is.null(hosts)) rep(NA_character_, k) else hosts
    # Consecutive tasks of one profile go as one message: under the default
    # profile, as many runs as daemons (or one per task when none are counted).
    if (is.null(hosts)) {
        n <- suppressWarnings(as.numeric(mirai::status()$connections))
        if (!length(n) || is.na(n) || n < 1) n <- k
        group <- ceiling(seq_len(k) * min(k, n) / k)
    } else group <- cumsum(c(TRUE, profile[-1L] != profile[-k]))
    runs <- split(seq_len(k), group)
    calls <- lapply(runs, function(i) {
        compute <- profile[i[1L]]
        mirai::mirai(lapply(tasks, utils::getFromNamespace(fun, "Kestrova"), shared),
                     .args = list(tasks = tasks[i], fun = fun, shared = shared),
                     .compute = if (!is.na(compute)) compute)
    })
    values <- lapply(seq_along(calls), function(r) {
        v <- mirai::collect_mirai(calls[[r]])
        if (mirai::is_error_value(v)) {
            where <- profile[runs[[r]][1L]]
            stop(sprintf("a task of the fit failed on %s: %s",
                         if (is.na(where)) "a mirai daemon" else sprintf("the host \"%s\"", where),
                         paste(as.character(v), collapse = " ")), call. = FALSE)
        }
        v
    })
    do.call(c, unname(values))
}

# The engine of 'parallel': NULL for a fit in this process, "future" for
# TRUE, "mirai" for "mirai".
parallelEngine <- function(parallel) {
    if (identical(parallel, "mirai")) {
        needMirai("parallel = \"mirai\"")
        return("mirai")
    }
    if (!is.logical(parallel) || length(parallel) != 1L || is.na(parallel))
        stop("'parallel' must be TRUE or FALSE, or \"mirai\", not ", describe(parallel), call. = FALSE)
    if (parallel) "future"
}

# The compute profile of each element of a data-local fit's 'data': a
# character vector with one name per element, in order or named by the
# elements' paths.
hostMap <- function(hosts, data) {
    needMirai("'hosts'")
    if (!is.character(hosts) || !length(hosts) || anyNA(hosts) || any(!nzchar(hosts)))
        stop("'hosts' must be a character vector naming a mirai compute profile for each element of 'data', not ",
             describe(hosts), call. = FALSE)
    if (!is.character(data) && !(is.list(data) && all(vapply(data, function(d) is.character(d) && length(d) == 1L, NA))))
        stop("with 'hosts', 'data' must be the paths of descriptor files, each read only where its host is ",
             "(a character vector or a list of strings)", call. = FALSE)
    paths <- unlist(data, use.names = FALSE)
    if (!is.null(names(hosts))) {
        if (!setequal(names(hosts), paths) || anyDuplicated(names(hosts)))
            stop("a named 'hosts' must name each path of 'data' once: ",
                 paste(setdiff(paths, names(hosts)), collapse = ", "), call. = FALSE)
        hosts <- hosts[paths]
    } else if (length(hosts) != length(paths))
        stop(sprintf("'hosts' must give one compute profile per element of 'data' (%d), not %d",
                     length(paths), length(hosts)), call. = FALSE)
    list(paths = paths, hosts = unname(hosts))
}

# What a worker tells of the file it holds, for a data-local fit: its rows
# and columns and, for a formula with factors, the values of their columns
# in that file, so that the main process need not open it.
describeTask <- function(task, shared) {
    x <- attachData(task$data, "data")
    if (!is.big.matrix(x) || !bigmemory::is.filebacked(x))
        stop(sprintf("'%s' is not the descriptor file of a file-backed big.matrix", task$data), call. = FALSE)
    checkBigMatrix(x, "data")
    sources <- asSources(x)
    names <- sources[[1L]]$names
    out <- list(n = as.double(nrow(x)), names = names, levels = NULL)
    if (!is.null(shared$formula)) {
        tt <- stats::terms(shared$formula, data = prototypeFrame(names))
        if (!plainModel(tt, sources))
            out$levels <- factorValues(tt, sources, shared$levels, environment(shared$formula))
    }
    out
}

# Round zero of a data-local fit: each host describes its own files. The
# columns must agree; the factor values are merged in file order, as one
# pass over all the files in this process would have met them.
describeHosted <- function(map, formula, levels) {
    tasks <- lapply(map$paths, function(p) list(data = p))
    info <- miraiRound(tasks, "describeTask", list(formula = formula, levels = levels), map$hosts)
    names <- info[[1L]]$names
    for (i in seq_along(info)[-1L]) if (!identical(info[[i]]$names, names))
        stop(sprintf("every element of 'data' must have the same columns: %s differs from %s",
                     map$paths[i], map$paths[1L]), call. = FALSE)
    merged <- levels
    for (v in unique(unlist(lapply(info, function(d) names(d$levels))))) {
        if (!is.null(levels[[v]])) next
        if (is.null(merged)) merged <- list()
        merged[[v]] <- unique(unlist(lapply(info, function(d) d$levels[[v]]), use.names = FALSE))
    }
    list(n = vapply(info, function(d) d$n, 0), names = names, levels = merged)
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
                        residuals, call, engine = "future", hosts = NULL) {
    refuseSeveralResponses(formula, "a fit with parallel = TRUE")
    if (engine == "future" && !requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    if (isTRUE(residuals))
        stop("a fit with parallel = TRUE forms no residuals in R (its rows are read by the workers ",
             "only): leave 'residuals' unset or FALSE, or write them to a file with residuals = \"file\"",
             call. = FALSE)
    if (is.null(residuals)) residuals <- FALSE
    if (!is.null(hosts)) {
        # Data-local: every file is opened by its host alone; this process
        # learns the rows, columns and factor values from round zero.
        map <- hostMap(hosts, data)
        if (!isFALSE(residuals))
            stop("with 'hosts' the residuals cannot go to one file: the hosts share no file system; ",
                 "leave 'residuals' unset", call. = FALSE)
        info <- describeHosted(map, portableTerms(formula, character()), levels)
        mats <- as.list(map$paths)
        filebacked <- rep(TRUE, length(mats))
        isFrame <- rep(FALSE, length(mats))
        names <- info$names
        ns <- info$n
        levels <- info$levels
        sources <- NULL
        target <- NULL
        tt <- stats::terms(formula, data = prototypeFrame(names))
        if (attr(tt, "response") != 1L) stop("the formula must have a response", call. = FALSE)
        n <- sum(ns)
    } else {
    if (inherits(data, "big.matrix.descriptor") || is.big.matrix(data) || is.character(data) ||
        is.data.frame(data))
        data <- as.list(if (is.character(data)) data else list(data))
    if (!is.list(data) || !length(data))
        stop("with parallel = TRUE, 'data' must be a big.matrix, a descriptor of a file-backed one, ",
             "the path of its descriptor file, a data.frame, or a list of them", call. = FALSE)
    mats <- lapply(data, function(d) {
        if (is.data.frame(d)) return(d)
        m <- attachData(d, "data")
        if (!is.big.matrix(m))
            stop(sprintf("with parallel = TRUE, every element of 'data' must be a big.matrix, a descriptor or a descriptor file, not %s",
                         describe(d)), call. = FALSE)
        checkBigMatrix(m, "data")
        m
    })
    # A data.frame's ranges travel to the workers as rows of their own.
    isFrame <- vapply(mats, is.data.frame, NA)
    filebacked <- vapply(mats, function(m) is.data.frame(m) || bigmemory::is.filebacked(m), NA)
    checkReachable(filebacked, engine)
    sources <- asSources(mats)
    names <- sources[[1L]]$names
    ns <- vapply(sources, function(s) as.double(s$n), 0)
    n <- sum(ns)
    target <- residualTarget(residuals, mats, n, create = FALSE)
    tt <- stats::terms(formula, data = prototypeFrame(names))
    if (attr(tt, "response") != 1L) stop("the formula must have a response", call. = FALSE)
    if (!plainModel(tt, sources)) levels <- factorValues(tt, sources, levels, env)
    }
    whole <- c(1, n)
    values <- lapply(stats::setNames(names(exprs), names(exprs)), function(what)
        partArgument(exprs[[what]], env, names, n, whole, what))
    control <- list(method = method, threads = threads, levels = levels, naAction = naAction)
    # The formula goes to every worker, its environment with it.
    formula <- portableTerms(formula, names)
    tasks <- list()
    start <- 0
    for (i in seq_along(mats)) {
        ref <- if (!is.null(hosts)) mats[[i]] else if (isFrame[i]) NULL else
            if (filebacked[i]) bigmemory::describe(mats[[i]]) else mats[[i]]
        ranges <- partRanges(ns[i], chunks)
        for (r in seq_len(nrow(ranges))) {
            first <- ranges[r, "first"]
            last <- ranges[r, "last"]
            if (isFrame[i]) ref <- mats[[i]][seq.int(first, last), , drop = FALSE]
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
    taskHosts <- if (!is.null(hosts)) rep(map$hosts, vapply(ns, function(m) nrow(partRanges(m, chunks)), 0L))
    parts <- engineRound(tasks, "partTask", shared, engine, taskHosts)
    part <- Reduce(mergeParts, parts)
    part$call <- call
    fit <- bigLm.bigLmPart(part)
    # A robust covariance asks the same workers for the meat of their rows.
    fit$meat.round <- list(tasks = tasks, formula = formula, control = control, engine = engine, hosts = taskHosts)
    if (is.null(target)) return(fit)
    # A second round over the same ranges: each worker writes the residuals
    # and fitted values of its own rows.
    fit$n.dropped <- part$statistics$dropped
    fitWithResidualFile(fit, residuals, mats, n, function(target) {
        shared <- serialize(list(formula = formula, model = fit$model, coefficients = fit$coefficients,
                                 target = bigmemory::describe(target), threads = threads), NULL)
        engineRound(tasks, "residualTask", shared, engine)
    })
}

# One range's residuals and fitted values, on a worker: attach the data and
# the target, write the range's rows.
residualTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    if (is.big.matrix(x)) checkBigMatrix(x, "data")
    des <- modelDesign(shared$formula, if (is.data.frame(x)) x else rowView(x, payload$first, payload$last),
                       payload$args$subset, payload$args$weights, payload$args$offset,
                       env = environment(shared$formula))
    target <- attachDescriptor(shared$target, "residuals")
    writeResiduals(shared[c("model", "coefficients")], des$sources, target, designRows(des),
                   first = payload$at, threads = shared$threads)
    invisible(NULL)
}

# Workers of a multi-process plan reach a big.matrix only through its
# descriptor: `filebacked` says, for each matrix of a fit, whether it has one.
checkReachable <- function(filebacked, engine = "future") {
    if (!all(filebacked) && (engine != "future" || !inherits(future::plan(), "uniprocess")))
        stop("parallel = TRUE under a multi-process future plan, or parallel = \"mirai\", needs a file-backed big.matrix: ",
             "its workers attach it from its descriptor, and an in-RAM big.matrix lives in this ",
             "process alone; make one with bigmemory::filebacked.big.matrix() or ",
             "as.big.matrix(..., backingfile = ), or use plan(sequential)", call. = FALSE)
}

# One range's part, on a worker: attach the data, read the range.
partTask <- function(task, shared) {
    shared <- unserialize(shared)
    payload <- unserialize(task$payload)
    x <- attachData(if (!is.null(task$matrix)) task$matrix else payload$data, "data")
    if (is.data.frame(x)) {
        part <- partOfRows(shared$formula, x, 1, nrow(x), NULL, payload$args, shared$control,
                           environment(shared$formula))
        part$rows[1L, ] <- c(payload$first, payload$last)
        return(part)
    }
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

# NULL for a fit in this process, or the settings of one over the workers:
# the split, the engine and, for data-local files, the host of each file.
parallelOption <- function(parallel, chunks, hosts = NULL, data = NULL) {
    engine <- parallelEngine(parallel)
    if (is.null(engine)) {
        if (!is.null(chunks))
            stop("'chunks' splits the rows of a fit with parallel = TRUE: give parallel = TRUE or leave ",
                 "'chunks' NULL", call. = FALSE)
        if (!is.null(hosts))
            stop("'hosts' places the files of a parallel fit: give parallel = TRUE or \"mirai\" with it",
                 call. = FALSE)
        return(NULL)
    }
    partRanges(1, chunks)  # checks 'chunks'
    list(chunks = chunks, engine = engine, hosted = if (!is.null(hosts)) hostMap(hosts, data))
}

# bigGlm over data-local files: the columns and rows come from the hosts
# (round zero), the design is made from them alone, and every pass reads
# each file where it is. Plain columns only, as for any parallel fit;
# offset() terms and a weights column are read by the hosts too.
hostedGlm <- function(formula, parallel, family, weights, subset, na.action, offset, start, control,
                      method, threads, call, ...) {
    map <- parallel$hosted
    info <- describeHosted(map, NULL, NULL)
    labels <- info$names
    tt <- stats::terms(formula, data = prototypeFrame(labels))
    attr(tt, ".Environment") <- environment(formula)
    if (attr(tt, "response") != 1L) stop("'formula' must have a response: y ~ terms", call. = FALSE)
    vars <- as.character(attr(tt, "variables"))[-1L]
    offsets <- attr(tt, "offset")
    offsetNames <- if (length(offsets)) sub("^offset\\((.*)\\)$", "\\1", vars[offsets]) else character()
    termLabels <- attr(tt, "term.labels")
    if (!all(c(vars[1L], termLabels, offsetNames) %in% labels) || any(attr(tt, "order") > 1L))
        refuseParallelGlm("a formula whose terms are not all plain columns")
    weightsColumn <- NULL
    if (is.character(weights) && length(weights) == 1L) {
        if (!weights %in% labels) stop("'weights' names no column of 'data'", call. = FALSE)
        weightsColumn <- match(weights, labels)
        weights <- NULL
    }
    des <- columnsGlmDesign(labels, sum(info$n), length(labels), vars[1L], termLabels,
                            attr(tt, "intercept") == 1L, weights, subset, na.action, offset)
    des$x <- NULL
    des$hosted <- list(paths = map$paths, hosts = map$hosts, n = info$n, offsetColumns = match(offsetNames, labels),
                       weightsColumn = weightsColumn)
    des$offsetTerms <- length(offsetNames) > 0L
    fit <- bigGlmFit(NULL, design = des, family = family, start = start, control = control, method = method,
                     threads = threads, parallel = parallel, ...)
    fit$terms <- tt
    fit$call <- call
    fit$formula <- formula
    fit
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

checkParallelGlm <- function(des, family, method, parallel = list(engine = "future")) {
    if (parallel$engine == "future" && is.null(parallel$hosted) && !requireNamespace("future", quietly = TRUE))
        stop("parallel = TRUE needs the package future: install it", call. = FALSE)
    if (identical(des$kind, "formula")) refuseParallelGlm("a formula whose terms are not all plain columns")
    if (method != "llt") refuseParallelGlm(sprintf("method = \"%s\"", method))
    if (!isNativeFamily(family))
        refuseParallelGlm(sprintf("the family %s(link = \"%s\")", family$family, family$link))
    if (is.null(des$hosted)) checkReachable(bigmemory::is.filebacked(des$x), parallel$engine)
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
parallelPasser <- function(des, family, threads, chunks, key, name, engine = "future") {
    hosted <- des$hosted
    if (is.null(hosted)) {
        x <- des$x
        filebacked <- bigmemory::is.filebacked(x)
        files <- list(list(ref = if (filebacked) bigmemory::describe(x), n = des$rows, host = NA_character_))
        ranges <- partRanges(des$rows, chunks)
        if (!filebacked && nrow(ranges) > 1L && !bigmemory::is.shared(x))
            stop("parallel = TRUE over more than one range of rows needs a shared or file-backed big.matrix: ",
                 "bigmemory makes no view of the rows of a non-shared one; give chunks = 1 or a ",
                 "file-backed big.matrix", call. = FALSE)
    } else {
        # Each file's ranges go to its host, which reads the file by its path.
        x <- NULL
        filebacked <- TRUE
        files <- lapply(seq_along(hosted$paths), function(i)
            list(ref = hosted$paths[i], n = hosted$n[i], host = hosted$hosts[i]))
    }
    slice <- function(v, first, last) if (!is.null(v)) v[seq.int(first, last)]
    # The ranges of every file, in file order; `at` is the row of all the
    # data a range starts at.
    plan <- list()
    start <- 0
    for (f in files) {
        r <- partRanges(f$n, chunks)
        for (j in seq_len(nrow(r)))
            plan[[length(plan) + 1L]] <- list(ref = f$ref, host = f$host, first = r[j, "first"],
                                              last = r[j, "last"], at = start)
        start <- start + f$n
    }
    k <- length(plan)
    taskHosts <- if (!is.null(hosted)) vapply(plan, `[[`, "", "host")
    payloads <- lapply(plan, function(r) {
        first <- r$first
        last <- r$last
        a <- r$at + first
        b <- r$at + last
        serialize(list(data = r$ref, first = first, last = last, columns = des$columns,
                       intercept = des$intercept, responseColumn = des$responseColumn,
                       response = slice(des$response, a, b), offset = slice(des$offset, a, b),
                       mask = slice(des$mask, a, b), weights = slice(des$weights, a, b),
                       family = family$family, link = family$link, threads = threads,
                       offsetColumns = hosted$offsetColumns, weightsColumn = hosted$weightsColumn,
                       at = r$at), NULL)
    })
    keys <- paste(key, name, seq_len(k), sep = ":")
    # Without the rows' vectors a task is about a kilobyte: it goes in full
    # every time, which spares the round trip of a range that reaches a
    # worker that has not seen it.
    sent <- FALSE
    omitted <- NULL
    always <- max(lengths(payloads)) <= 4096
    send <- function(which, full, message) {
        tasks <- lapply(which, function(i) list(fit = key, key = keys[i], payload = if (full) payloads[[i]],
                                                matrix = if (!filebacked && full) x))
        engineRound(tasks, "glmPassTask", message, engine, taskHosts[which])
    }
    function(beta, previous) {
        message <- serialize(list(beta = if (!is.null(beta)) as.double(beta),
                                  previous = if (is.logical(previous) || is.null(previous)) previous
                                             else as.double(previous)), NULL)
        passes <- send(seq_len(k), always || !sent, message)
        missed <- which(vapply(passes, is.null, NA))
        if (length(missed)) passes[missed] <- send(missed, TRUE, message)
        sent <<- TRUE
        pass <- mergeGlmPasses(passes)
        # The rows left out for missing values, which glmOmitted would
        # otherwise find by reading the data here: asked of the hosts once.
        if (!is.null(hosted) && pass$dropped > 0) {
            if (is.null(omitted)) omitted <<- unlist(engineRound(lapply(payloads, function(p) list(payload = p)),
                                                                 "missingRowsTask", NULL, engine, taskHosts))
            pass$omitted <- omitted
        }
        pass
    }
}

# The rows of a range, as rows of all the data, that are in its mask and
# miss a value the pass needs: in the columns it reads or in the slices of
# the vectors it was given.
missingRowsTask <- function(task, shared) {
    s <- unserialize(task$payload)
    x <- checkBigMatrix(attachData(s$data, "data"), "data")
    rows <- seq.int(s$first, s$last)
    cols <- c(s$columns, if (s$responseColumn > 0L) s$responseColumn, s$offsetColumns, s$weightsColumn)
    ok <- if (length(cols)) stats::complete.cases(x[rows, cols, drop = FALSE]) else rep(TRUE, length(rows))
    for (v in s[c("response", "offset", "weights")]) if (!is.null(v)) ok <- ok & !is.na(v)
    inMask <- if (is.null(s$mask)) TRUE else s$mask
    s$at + rows[!ok & inMask]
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
            # it is attached once per process. A data-local fit names it by
            # the path its host reads it at.
            hosted <- is.character(s$data)
            file <- if (hosted) s$data else with(s$data@description, file.path(dirname, filename))
            x <- cache$matrices[[file]]
            if (is.null(x)) {
                x <- checkBigMatrix(attachDescriptor(s$data, "data"), "data")
                cache$matrices[[file]] <- x
            }
        }
        entry <- list(static = hostedColumns(s, x), view = rowView(checkBigMatrix(x, "data"), s$first, s$last))
        cache$ranges[[task$key]] <- entry
    }
    m <- unserialize(message)
    s <- entry$static
    .Call("irls_big", entry$view@address, s$columns, s$intercept, s$responseColumn, s$response, s$offset,
          s$mask, s$weights, TRUE, m$beta, m$previous, s$family, s$link, s$threads, PACKAGE = "Kestrova")
}

# The rows of a data-local fit are on its hosts only: what reads them in
# this process is refused by name.
refuseHostedRows <- function(object, what) {
    refuseImportedRows(object, what)
    if (!is.null(object$design$hosted))
        stop(sprintf(paste("%s reads the fit's rows, and this fit's data stay on their hosts (it was fitted",
                           "with 'hosts'): give 'newdata', or fit the rows where they are with bigLmPart"),
                     what), call. = FALSE)
}

# A data-local fit's offset() terms and weights column, read by the host
# into the range's offset and weights, once per range and fit.
hostedColumns <- function(s, x) {
    if (!length(s$offsetColumns) && is.null(s$weightsColumn)) return(s)
    rows <- seq.int(s$first, s$last)
    for (j in s$offsetColumns) {
        o <- x[rows, j]
        s$offset <- if (is.null(s$offset)) o else s$offset + o
    }
    if (!is.null(s$weightsColumn)) {
        w <- x[rows, s$weightsColumn]
        if (any(w < 0, na.rm = TRUE)) stop("negative weights not allowed", call. = FALSE)
        s$weights <- if (is.null(s$weights)) w else s$weights * w
    }
    s
}

# What this process keeps of fit `key` once it is done; the workers drop
# theirs when the next fit reaches them.
dropGlmCache <- function(key) {
    if (identical(glmWorkerCache$fit, key)) rm(list = ls(glmWorkerCache, all.names = TRUE), envir = glmWorkerCache)
}
