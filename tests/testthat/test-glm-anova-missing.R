# The sequential table refits the smaller models; glm fits them to the rows
# of the whole model, so a row left out for a missing value of a later term
# must be left out of every smaller model too.
set.seed(3)
n <- 300
d <- data.frame(z = rbinom(n, 1, 0.4), a = rnorm(n), b = runif(n), s = rnorm(n),
                k = sample(1:4, n, TRUE), w = runif(n))
d$b[sample(n, 40)] <- NA
d$a[sample(n, 10)] <- NA
bm <- bigmemory::as.big.matrix(as.matrix(d))

cases <- list(
    list(f = z ~ a + b, fam = binomial()),
    list(f = z ~ a + b, fam = binomial(), subset = quote(s > 0)),
    list(f = z ~ a + factor(k) + b, fam = poisson(), weights = quote(w), subset = quote(s > -1)),
    list(f = z ~ a + log(b), fam = binomial(), na.action = "na.exclude"),
    list(f = z ~ b + a, fam = binomial(), subset = 30:250)
)

for (cs in cases) for (form in c("big.matrix", "data.frame")) {
    test_that(sprintf("anova() of %s on a %s with missing values has glm's rows", deparse(cs$f), form), {
        data <- if (form == "big.matrix") bm else d
        args <- list(formula = cs$f, family = cs$fam, weights = cs$weights, subset = cs$subset,
                     na.action = if (is.null(cs$na.action)) "na.omit" else cs$na.action)
        args <- args[!vapply(args, is.null, NA)]
        g <- do.call(glm, c(args, list(data = d)))
        fit <- do.call(bigGlm, c(args, list(data = data, threads = 2)))
        a <- anova(g, test = "Chisq")
        b <- anova(fit, test = "Chisq")
        expect_equal(b$`Resid. Df`, a$`Resid. Df`)
        expect_equal(b$`Resid. Dev`, a$`Resid. Dev`, tolerance = 1e-10)
        expect_equal(b$`Pr(>Chi)`, a$`Pr(>Chi)`, tolerance = 1e-8)
    })
}
