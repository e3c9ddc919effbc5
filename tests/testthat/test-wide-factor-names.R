# The column names, assign and contrasts of a terms fit with a factor of
# many levels come from the levels, not from model.matrix's dense contrasts:
# they must be model.matrix's. The internal option kestrova.wideFactor = 1
# names every design with a factor that way, so that small designs show it.

wideNameData <- function(n = 400) {
    set.seed(2003)
    data.frame(y = rnorm(n), x = runif(n), z = rnorm(n), f = sample(1:4, n, TRUE), h = sample(1:3, n, TRUE))
}

wideNameFormulas <- list(
    y ~ x + factor(f),
    y ~ factor(f) + x + z,
    y ~ x * factor(f),
    y ~ factor(f):x + z,
    y ~ factor(f) * factor(h),
    y ~ factor(f):factor(h) + x:z,
    y ~ 0 + factor(f) + x,
    y ~ log(z^2) + I(x^2) + factor(h) + factor(f)
)

test_that("a terms fit named from the levels has lm's names, assign and contrasts, and lm's fit", {
    d <- wideNameData()
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    for (f in wideNameFormulas) {
        ref <- lm(f, data = d)
        for (wide in c(1L, 1e6L)) {
            # factor(f):factor(h) without its main effects has an aliased
            # column, as in lm: its warning is expected.
            fit <- withCallingHandlers(
                withr::with_options(list(kestrova.wideFactor = wide), bigLm(f, data = bm, threads = 2L)),
                warning = function(w) if (startsWith(conditionMessage(w), "X'X is singular"))
                    invokeRestart("muffleWarning"))
            label <- sprintf("%s, wide = %d", deparse(f), wide)
            expect_identical(fit$road, "terms", label = label)
            expect_identical(names(coef(fit)), names(coef(ref)), label = label)
            expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
            expect_identical(fit$assign, ref$assign, label = label)
            expect_identical(fit$contrasts, ref$contrasts, label = label)
        }
    }
})

test_that("a 300-level factor is named from its levels, as lm names it", {
    set.seed(2004)
    n <- 3000
    d <- data.frame(y = rnorm(n), x = runif(n), g = sample(1:300, n, TRUE))
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    fit <- bigLm(y ~ x + factor(g), data = bm, threads = 2L)
    ref <- lm(y ~ x + factor(g), data = d)
    expect_identical(names(coef(fit)), names(coef(ref)))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
    expect_identical(fit$contrasts, ref$contrasts)
})
