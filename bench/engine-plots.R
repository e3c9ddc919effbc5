# The two plots of bench/engine.md, drawn from the measurements bench/engine.R
# saves (engine-fits.csv, engine-p.csv), so that they can be drawn again, and
# restyled, without measuring again:
#   Rscript bench/engine-plots.R
# Kestrova is drawn in one colour throughout, the peers in others; every
# legend sits outside the plotted region, so no line crosses it.

kestrova_colour <- "#1b63b5"
peer_colours <- c(fastLmPure = "#c0392b", openblas = "#2e8b57", bound = "grey45")

draw_engine_plots <- function(bench_dir, n_p = 2e5) {
    fits <- read.csv(file.path(bench_dir, "engine-fits.csv"))
    by_p <- read.csv(file.path(bench_dir, "engine-p.csv"))

    png(file.path(bench_dir, "engine-threads.png"), width = 1000, height = 560, res = 110)
    sizes <- unique(fits[, c("n", "p")])
    layout(matrix(c(seq_len(nrow(sizes)), rep(nrow(sizes) + 1L, nrow(sizes))), nrow = 2, byrow = TRUE),
           heights = c(5, 1))
    for (i in seq_len(nrow(sizes))) {
        d <- fits[fits$n == sizes$n[i] & fits$p == sizes$p[i], ]
        d <- d[order(d$threads), ]
        # Room above the highest value and below the lowest, so that no line
        # runs off the axis.
        lim <- range(c(d$kestrova, d$fastLmPure, d$bound)) * c(0.7, 1.4)
        par(mar = c(4.2, 4.5, 3, 1))
        plot(d$threads, d$kestrova, log = "xy", type = "n", ylim = lim, xaxt = "n",
             xlab = "threads", ylab = "seconds per fit (log scale)",
             main = sprintf("Cholesky fit with residuals, n = %s, p = %d",
                            format(sizes$n[i], big.mark = ",", scientific = FALSE), sizes$p[i]))
        axis(1, at = d$threads)
        abline(h = d$fastLmPure[1], lty = 2, lwd = 2, col = peer_colours[["fastLmPure"]])
        lines(d$threads, d$bound, lty = 3, lwd = 2, col = peer_colours[["bound"]])
        lines(d$threads, d$kestrova, type = "b", pch = 19, lwd = 2, col = kestrova_colour)
    }
    par(mar = c(0, 0, 0, 0))
    plot.new()
    legend("center", horiz = TRUE, bty = "n", lwd = 2, lty = c(1, 2, 3), pch = c(19, NA, NA), cex = 0.85,
           col = c(kestrova_colour, peer_colours[["fastLmPure"]], peer_colours[["bound"]]),
           legend = c("Kestrova bigLm", "RcppEigen fastLmPure on X[,], 1 thread",
                      "the machine's bound (bandwidth or FLOP/s)"))
    dev.off()

    png(file.path(bench_dir, "engine-p.png"), width = 900, height = 600, res = 110)
    layout(matrix(1:2, nrow = 2), heights = c(5, 1.1))
    par(mar = c(4.2, 4.5, 3, 1))
    series <- list(
        list(column = "kestrova1", colour = kestrova_colour, lty = 2, label = "Kestrova crossprod(x), 1 thread"),
        list(column = "kestrova8", colour = kestrova_colour, lty = 1, label = "Kestrova crossprod(x), 8 threads"),
        list(column = "openblas8", colour = peer_colours[["openblas"]], lty = 1,
             label = "OpenBLAS crossprod(X[,]), 8 threads, copy excluded"),
        list(column = "fastLmPure", colour = peer_colours[["fastLmPure"]], lty = 1,
             label = "RcppEigen fastLmPure, a whole fit, 1 thread"))
    values <- unlist(by_p[, vapply(series, `[[`, "", "column")])
    plot(range(by_p$p), range(values) * c(0.7, 1.4), log = "xy", type = "n", xaxt = "n",
         xlab = "columns p", ylab = "seconds (log scale)",
         main = sprintf("X'X of %s rows against the number of columns",
                        format(n_p, big.mark = ",", scientific = FALSE)))
    axis(1, at = by_p$p)
    for (s in series) {
        v <- by_p[[s$column]]
        lines(by_p$p, v, lty = s$lty, lwd = 2, col = s$colour)
        points(by_p$p, v, pch = 19, col = s$colour)
    }
    par(mar = c(0, 0, 0, 0))
    plot.new()
    legend("center", ncol = 2, bty = "n", lwd = 2, cex = 0.85,
           lty = vapply(series, `[[`, 0, "lty"), col = vapply(series, `[[`, "", "colour"),
           legend = vapply(series, `[[`, "", "label"))
    dev.off()
    invisible(NULL)
}

if (sys.nframe() == 0L) {
    script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    draw_engine_plots(if (length(script)) dirname(normalizePath(script)) else "bench")
}
