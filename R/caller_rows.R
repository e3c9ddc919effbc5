# Weights and a subset the caller gave as vectors, rather than as
# expressions of the data's columns, read by the terms passes beside the
# programs: the tile takes their values by row number, so that a fit with a
# factor keeps the terms road whichever way its row rules came.

# The caller's vector for rule "weights" or "subset" of a design, as the
# terms passes take it (a double per row of all sources: the weights, or 1
# for the rows the subset keeps and 0 for the others), or NULL when the rule
# reads columns of the data (a program's business) or is none.
callerRowValues <- function(des, rule) {
    e <- des$exprs[[rule]]
    if (is.null(e) || length(columnsRead(e, des$names))) return(NULL)
    value <- rowValues(e, des$env, des$sources, rule)
    if (is.null(value)) return(NULL)
    if (rule == "weights") rowVector(value, des$n, "weights") else as.double(subsetMask(value, des$n))
}

# The terms of one source, rows start + 1 .. start + n of the design: the
# caller's vectors cut to its rows.
sourceTerms <- function(terms, start, n) {
    cut <- function(v) if (!is.null(v) && (start > 0 || length(v) != n)) v[start + seq_len(n)] else v
    terms$weightValues <- cut(terms$weightValues)
    terms$maskValues <- cut(terms$maskValues)
    terms
}
