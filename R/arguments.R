# Arguments given in `...` that a function has no use for. lm and glm pass
# many of them on and drop what nobody takes, so that a misspelt argument
# (wieghts =) or one of another package (cluster =, lambda =) changes
# nothing the user can see; here each is an error that names it.
checkDots <- function(fun, ..., allowed = character(),
                      known = names(formals(sys.function(sys.parent())))) {
    if (!...length()) return(invisible())
    nm <- names(substitute(list(...)))[-1L]
    if (is.null(nm)) nm <- rep("", ...length())
    bad <- nm[!nm %in% allowed]
    if (!length(bad)) return(invisible())
    if (any(bad == ""))
        stop(sprintf("%s() takes no further unnamed arguments; %d given", fun, sum(bad == "")),
             call. = FALSE)
    first <- bad[1L]
    hint <- ""
    candidates <- setdiff(c(known, allowed), "...")
    if (length(candidates)) {
        d <- utils::adist(first, candidates)
        if (min(d) <= 2) hint <- sprintf(" (did you mean '%s'?)", candidates[which.min(d)])
    }
    stop(sprintf("%s() has no argument%s %s%s", fun, if (length(bad) > 1L) "s" else "",
                 paste0("'", bad, "'", collapse = ", "), hint), call. = FALSE)
}
