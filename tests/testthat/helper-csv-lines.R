# A CSV of 3000 good lines (y double, x integer, g text) with one bad line
# put in by each case, and the message each must give: the tables of the
# fits that read CSV files by blocks (fread's road, the package's reader).

csvLines <- function() c("y,x,g", sprintf("%d.25,%d,%s", 1:3000, 1:3000, c("a", "b")))

badCsvCases <- list(
    list(line = 2900, text = "7,abc,a", error = "line 2900, column x: \"abc\" is not a number, and the column is integer"),
    list(line = 2950, text = "7,2.5,a", error = "line 2950, column x: 2.5 is not an integer, and the column is integer"),
    list(line = 2990, text = "7,2", error = "line 2990: 2 fields where the header has 3"),
    list(line = 2999, text = "abc,2,a", error = "line 2999, column y: \"abc\" is not a number, and the column is double")
)

# For each case, writes dir/b.csv with its bad line and expects fit(csv,
# threads) to fail naming the file and the case's error, on 1 and 2 threads.
# Returns the file's path.
expectBadCsvLines <- function(dir, cases, fit) {
    csv <- file.path(dir, "b.csv")
    for (case in cases) {
        lines <- csvLines()
        lines[case$line] <- case$text
        writeLines(lines, csv)
        for (threads in c(1L, 2L))
            expect_error(fit(csv, threads), paste0("^bigLm: .*b\\.csv, ", case$error), info = case$text)
    }
    csv
}
