# Extracts the numbers that the vignette plots from the committed benchmark
# report, so that the vignette builds without running the benchmark.
#
# Usage, from the repository root:  Rscript tools/bench_csv.R
# Reads bench/report.md; writes vignettes/bench-fits.csv (one row per fit
# and size) and vignettes/bench-memory.csv (the fresh-process memory table).

report <- readLines("bench/report.md")
seconds <- function(text) {
    value <- as.numeric(sub(" .*", "", text))
    ifelse(grepl("ms$", text), value / 1000, value)
}
cells <- function(line) trimws(strsplit(sub("^\\|", "", sub("\\|$", "", line)), "|", fixed = TRUE)[[1]])

section <- function(from, to) {
    start <- grep(from, report)[1L]
    end <- start + grep(to, report[-seq_len(start)])[1L]
    report[start:(end - 1L)]
}

fits <- section("^## Fits", "^## Kernels")
rows <- list()
size <- NULL
for (line in fits) {
    if (grepl("^### ", line)) {
        size <- sub("^### ([^:]+):.*", "\\1", line)
        n <- as.numeric(sub(".*n = ([0-9,]+).*", "\\1", gsub(",", "", line)))
        p <- as.numeric(sub(".*p = ([0-9]+).*", "\\1", line))
        next
    }
    if (is.null(size) || !grepl("^\\| ", line) || grepl("^\\| case|^\\|---", line)) next
    cell <- cells(line)
    rows[[length(rows) + 1L]] <- data.frame(size = size, n = n, p = p, case = cell[1L],
                                            seconds = seconds(cell[2L]),
                                            ratio_llt = as.numeric(cell[5L]),
                                            peak_mb = as.numeric(cell[6L]))
}
write.csv(do.call(rbind, rows), "vignettes/bench-fits.csv", row.names = FALSE)

memory <- section("^## Extra memory of one fit", "^## Findings")
memory <- memory[grepl("^\\| [a-z.]", memory) & !grepl("^\\| method", memory)]
memory <- do.call(rbind, lapply(memory, function(line) {
    cell <- cells(line)
    data.frame(method = cell[1L], n = as.numeric(gsub(",", "", cell[2L])), p = as.numeric(cell[3L]),
               x_mb = as.numeric(cell[4L]), extra_mb = as.numeric(cell[7L]),
               seconds = seconds(cell[11L]))
}))
write.csv(memory, "vignettes/bench-memory.csv", row.names = FALSE)
