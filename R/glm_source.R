# bigGlm from CSV files, parquet files or a query. IRLS reads every row at
# every iteration; parsing the source again each time would cost a parse of
# the whole source per iteration, so the source is imported once into a
# file-backed big.matrix in a fresh temporary directory, fitted there, and
# the directory is removed when the fit returns, fails or is interrupted.
# Text columns are factors in the formula, with the levels factor() gives
# on the whole column, as bigLm's fit straight from the source has them.

# The entry bigGlm.formula dispatches to (sourceFitCall) when `data` names
# files or a DBI connection.
sourceGlmEntry <- function(formula, data, family = gaussian(), ..., query = NULL, params = NULL,
                           chunk = 65536L, threads = NULL) {
    call <- match.call()
    call[[1L]] <- as.name("bigGlm")
    env <- parent.frame()
    given <- names(match.call(expand.dots = FALSE)$...)
    for (arg in c("parallel", "chunks", "hosts"))
        if (arg %in% given)
            stop(sprintf(paste("bigGlm: '%s' is not taken by a fit of files or a query, which bigGlm",
                               "imports into a temporary big.matrix: import them with importBigMatrix()",
                               "and give bigGlm that matrix"), arg), call. = FALSE)
    if (!is.numeric(chunk) || length(chunk) != 1L || is.na(chunk) || chunk < 1)
        stop("bigGlm: 'chunk' must be a positive number of rows", call. = FALSE)
    if (!inherits(data, "DBIConnection") && !is.null(query))
        stop("bigGlm: 'query' is for a DBI connection; 'data' is files", call. = FALSE)
    threads <- kestrovaThreads(threads)
    dir <- newTempDirectory("kestrova-glm-", "bigGlm")
    # Registered before the import, so that an error or an interrupt in the
    # import or the fit leaves nothing behind.
    on.exit(unlink(dir, recursive = TRUE, force = TRUE), add = TRUE)
    imported <- importBigMatrix(unlist(data), file.path(dir, "data.bin"), query = query, params = params,
                                chunk = chunk, threads = threads, progress = FALSE)
    asText <- logicalsAsText(imported, formula, attr(imported, "logicals"))
    attr(imported, "kestrovaText") <- c(attr(imported, "levels"), asText)
    # A logical is no factor of the model frame: glm keeps both its values
    # whatever rows the fit keeps (keptLevels).
    attr(imported, "kestrovaLogicals") <- names(asText)
    fitCall <- call
    fitCall[[1L]] <- bigGlm.formula
    fitCall$data <- imported
    if (!is.null(fitCall$subset))
        fitCall$subset <- logicalSubset(fitCall$subset, attr(imported, "logicals"), names(asText))
    fitCall$query <- fitCall$params <- fitCall$chunk <- NULL
    # The imported matrix's fit counts the levels of the rows it keeps.
    fitCall$levels <- callerLevels(fitCall$levels)
    fit <- eval(fitCall, env)
    fit$call <- call
    forgetImportedRows(fit, if (inherits(data, "DBIConnection")) "the query" else unlist(data))
}

# The logical columns among the formula's terms as the text columns
# "FALSE" and "TRUE" that glm's model.matrix makes of them (the term b gives
# the column bTRUE): their 0 and 1 become the codes 1 and 2 in the imported
# matrix, which is this fit's own. A logical response stays 0 and 1.
logicalsAsText <- function(imported, formula, logicals) {
    response <- if (length(formula) == 3L) all.vars(formula[[2L]]) else character()
    vars <- all.vars(formula)
    if ("." %in% vars) vars <- colnames(imported)
    used <- setdiff(intersect(logicals, vars), response)
    j <- match(used, colnames(imported))
    n <- nrow(imported)
    for (k in j) for (start in seq(0, n - 1, by = 1048576)) {
        rows <- start + seq_len(min(1048576, n - start))
        imported[rows, k] <- imported[rows, k] + 1L
    }
    stats::setNames(rep(list(c("FALSE", "TRUE")), length(used)), used)
}

# A subset that reads a logical column of the source reads it as logical,
# as it would in a data.frame: the import holds the column as 0 and 1 (or
# as the factor of FALSE and TRUE when a term reads it too), and a
# number as subset is row numbers. Each such name becomes the comparison
# that gives the column's logical value back, NA kept.
logicalSubset <- function(e, logicals, asText) {
    if (is.name(e)) {
        name <- as.character(e)
        if (!name %in% logicals) return(e)
        return(call("(", if (name %in% asText) call("==", e, "TRUE") else call("!=", e, 0)))
    }
    # d$k and d@k name no column of the source.
    if (is.call(e) && (identical(e[[1L]], as.name("$")) || identical(e[[1L]], as.name("@")))) return(e)
    if (is.call(e) && length(e) > 1L)
        for (i in 2:length(e)) if (!is.null(e[[i]])) e[[i]] <- logicalSubset(e[[i]], logicals, asText)
    e
}

# A fit of an imported source holds no reference to the matrix whose files
# are removed: methods that read the rows again say so (refuseImportedRows).
forgetImportedRows <- function(fit, from) {
    # Kept as NULL elements, not removed: des$x would otherwise match
    # des$xlevels partially.
    fit$design["x"] <- list(NULL)
    fit$design["source"] <- list(NULL)
    fit$design$imported <- from
    fit$imported <- TRUE
    fit
}

refuseImportedRows <- function(object, what) {
    if (!is.null(object$design$imported))
        stop(sprintf(paste("%s reads the fit's rows again, and this fit read %s through a temporary",
                           "big.matrix that was removed after the fit: import the source once with",
                           "importBigMatrix() and fit that matrix, or give 'newdata'"),
                     what, if (length(object$design$imported) == 1L) object$design$imported else "its files"),
             call. = FALSE)
}

# The levels of the text columns of a matrix bigGlm imported, or NULL: only
# the matrix this file makes carries them, so a matrix a user imported
# keeps its codes as numbers (factor(g) makes them a factor).
importedText <- function(d) {
    text <- attr(d, "kestrovaText")
    if (is.list(text) && length(text)) text
}

# A column of codes 1..L as the factor of its text.
textCodes <- function(codes, levels) {
    structure(as.integer(codes), levels = levels, class = "factor")
}

# A bare text column as a term: its factor's levels and codes, as
# factorLevels() gives them for the terms engine; NULL for anything else.
textFactor <- function(e, des) {
    text <- des$sources[[1L]]$text
    if (!is.name(e) || !as.character(e) %in% names(text)) return(NULL)
    lv <- text[[as.character(e)]]
    kept <- attr(des$levels, "keptLevels")[[as.character(e)]]
    if (!is.null(kept)) return(list(levels = kept, codes = match(kept, lv), cells = length(lv)))
    if (!length(lv) || !is.null(des$levels[[as.character(e)]])) return(NULL)
    list(levels = lv, codes = seq_along(lv), cells = length(lv))
}

#' @section Files and queries:
#' \code{data} may also be the path of a CSV or parquet file, several such
#' paths (a character vector or a list) read as one data set in their order,
#' or a DBI connection with \code{query} and \code{params}, as for
#' \code{\link{bigLm}}; \code{chunk} is the rows read at a time. IRLS needs a
#' pass over the rows at every iteration, so \code{bigGlm} does not stream
#' the source again each time: it imports it once with
#' \code{\link{importBigMatrix}} into a file-backed big.matrix in a new
#' temporary directory, fits that matrix, and removes the directory when
#' the fit returns, fails or is interrupted. The import costs about one
#' parse of the source, and disk space for a copy of its columns as
#' numbers. Text columns are factors in the formula (\code{y ~ x + g}),
#' with the levels \code{factor()} gives on the whole column, as in
#' \code{bigLm}'s fit straight from the source. \code{weights},
#' \code{subset} and \code{offset} are read as on a big.matrix.
#' The fit keeps no reference to the removed matrix: \code{residuals()},
#' \code{predict()} without \code{newdata} and robust covariances, which read
#' the rows again, are errors that say so; import the source yourself with
#' \code{importBigMatrix} and fit that matrix to have them.
#' \code{predict(newdata = )}, \code{summary}, \code{vcov}, \code{anova}
#' and \code{update} work (a refit imports again). \code{parallel},
#' \code{chunks} and \code{hosts} are not taken here.
#' @rdname bigGlm
#' @name bigGlm
NULL
