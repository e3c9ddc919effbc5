# The residuals and fitted values of a linear fit on the terms road, and the
# rows that left it for a missing value, from one compiled pass per source:
# the tile packs the rows as the fit's own pass does (the subset's program,
# the caller's mask and weights, the NA rule all in selectRows), so that
# neither the subset nor the fitted values of the rows it keeps are made
# again in R over every row. Rows of weight 0 stay, as lm keeps them.
termsResiduals <- function(fit, des, layout, threads) {
    e <- layoutEffects(layout, fit$coefficients)
    sources <- des$sources
    parts <- list()
    start <- 0
    candidates <- 0
    for (src in sources) {
        r <- .Call("terms_residuals_big", src$data@address, sourceTerms(layout$terms, start, src$n),
                   e$coefficients, e$effects, kestrovaThreads(threads), PACKAGE = "Kestrova")
        if (length(sources) > 1L) {
            # Rows numbered through all sources, as the fit numbers them.
            r$used <- start + (r$used %||% seq_len(src$n))
            r$omitted <- candidates + r$omitted
            r$omittedRows <- start + r$omittedRows
        }
        parts[[length(parts) + 1L]] <- r
        start <- start + src$n
        candidates <- candidates + r$candidates
    }
    # One source, the common case: its vectors as they are, no copy.
    pick <- function(what) if (length(parts) == 1L) parts[[1L]][[what]] else
        unlist(lapply(parts, `[[`, what), use.names = FALSE)
    residuals <- pick("residuals")
    fitted <- pick("fitted")
    used <- pick("used")
    if (length(used) == start) used <- NULL
    fit$weights <- pick("weights")
    fit$offset <- pick("offset")
    rn <- sourceRowNames(sources)
    if (!is.null(rn)) names(residuals) <- names(fitted) <- if (is.null(used)) rn else rn[used]
    omitted <- pick("omitted")
    if (length(omitted)) fit$na.action <- naActionOf(omitted, pick("omittedRows"), rn, fit$model$naAction)
    fit$residuals <- residuals
    fit$fitted.values <- fitted
    fit$n <- length(residuals)
    fit
}
