# bigLmPart takes the caller's per-row vectors over all rows of data and
# cuts them to its rows; they are read as every fit reads them.
set.seed(11)
n <- 300
d <- data.frame(y = rnorm(n), a = rnorm(n), b = runif(n))
bm <- bigmemory::as.big.matrix(as.matrix(d))
w <- runif(n)
w[c(5, 200)] <- 0
o <- rnorm(n)
lg <- rnorm(n) > -0.5
lg[c(3, 250)] <- NA

merged <- function(...) {
    p1 <- bigLmPart(y ~ a + b, data = bm, rows = c(1, 150), threads = 1, ...)
    p2 <- bigLmPart(y ~ a + b, data = bm, rows = c(151, n), threads = 1, ...)
    bigLm(c(p1, p2))
}

cases <- list(
    "negative row numbers" = list(args = list(subset = -(1:40)), rows = 41:n),
    "positive row numbers" = list(args = list(subset = c(7:90, 140:210)), rows = c(7:90, 140:210)),
    "row numbers with zeros" = list(args = list(subset = c(0, 10:260)), rows = 10:260),
    "logical with NA" = list(args = list(subset = lg), rows = which(lg & !is.na(lg))),
    "weights with zeros" = list(args = list(weights = w), rows = seq_len(n)),
    "offset" = list(args = list(offset = o), rows = seq_len(n))
)
for (nm in names(cases)) test_that(sprintf("merged parts with %s agree with lm", nm), {
    cs <- cases[[nm]]
    fit <- do.call(merged, cs$args)
    sub <- d[cs$rows, ]
    ref <- lm(y ~ a + b, sub, weights = if (!is.null(cs$args$weights)) w[cs$rows],
              offset = if (!is.null(cs$args$offset)) o[cs$rows])
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
    expect_equal(fit$df.residual, ref$df.residual)
})

test_that("a part refuses per-row vectors as a fit does", {
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), subset = c(4, 4, 9)), "more than once")
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), subset = c(-2, 5)), "all positive")
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), subset = n + 1), "from 1 to the rows")
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), weights = w[1:100]), "one value per row")
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), weights = -w), "must not be negative")
    expect_error(bigLmPart(y ~ a, data = bm, rows = c(1, 100), weights = nosuchthing), "not a column of data")
})
