# extractAIC, drop1, add1, step and the sequential anova of one bigGlm fit,
# against glm's, over several families and links, with weights of 0 and an
# aliased column.

selection_data <- function() {
    set.seed(21)
    n <- 120
    d <- data.frame(a = rnorm(n), b = rnorm(n), c = rnorm(n))
    d$a2 <- 2 * d$a  # aliased with a
    d$y01 <- rbinom(n, 1, plogis(0.5 + d$a - 0.7 * d$b))
    d$k <- rpois(n, exp(0.3 + 0.4 * d$a + 0.2 * d$c))
    d$g <- rgamma(n, shape = 3, rate = 3 / exp(1 + 0.3 * d$b))
    d$z <- 1 + d$a - d$b + rnorm(n)
    d$w <- rep(c(1, 2, 0, 1, 3), length.out = n)
    d
}

selection_cases <- list(
    logit = list(f = y01 ~ a + b + c, family = binomial()),
    probit_weighted = list(f = y01 ~ a + b + c, family = binomial("probit"), weights = "w"),
    poisson = list(f = k ~ a + b + c, family = poisson()),
    poisson_weighted = list(f = k ~ a + b + c, family = poisson(), weights = "w"),
    cloglog = list(f = y01 ~ a + b + c, family = binomial("cloglog")),
    gamma_log = list(f = g ~ a + b + c, family = Gamma("log")),
    gaussian_weighted = list(f = z ~ a + b + c, family = gaussian(), weights = "w"),
    aliased = list(f = y01 ~ a + a2 + b, family = binomial()))

# glm's own methods evaluate its call again, so the oracle's call holds its
# data and weights as values.
selection_fits <- function(case, d, bm) {
    ours <- if (is.null(case$weights)) bigGlm(case$f, data = bm, family = case$family)
            else bigGlm(case$f, data = bm, family = case$family, weights = case$weights)
    args <- list(case$f, data = d, family = case$family)
    if (!is.null(case$weights)) args$weights <- d[[case$weights]]
    list(ours = ours, ref = do.call(glm, args))
}

expect_same_table <- function(ours, ref, label) {
    expect_identical(names(ours), names(ref), label = label)
    expect_identical(rownames(ours), rownames(ref), label = label)
    expect_equal(as.data.frame(ours), as.data.frame(ref), tolerance = 1e-6, ignore_attr = TRUE,
                 label = label)
}

test_that("extractAIC, drop1, add1 and anova of one fit are glm's", {
    d <- selection_data()
    bm <- as_big(as.matrix(d))
    for (name in names(selection_cases)) {
        case <- selection_cases[[name]]
        fits <- selection_fits(case, d, bm)
        expect_equal(extractAIC(fits$ours), extractAIC(fits$ref), tolerance = 1e-7, label = name)
        expect_equal(extractAIC(fits$ours, k = log(nobs(fits$ref))),
                     extractAIC(fits$ref, k = log(nobs(fits$ref))), tolerance = 1e-7, label = name)
        for (test in c("none", "Chisq", "F")) {
            info <- paste(name, test)
            ours <- suppressWarnings(drop1(fits$ours, test = test))
            ref <- suppressWarnings(drop1(fits$ref, test = test))
            expect_same_table(ours, ref, paste("drop1", info))
        }
        small <- update(fits$ours, . ~ . - c)
        smallRef <- update(fits$ref, . ~ . - c)
        if (name != "aliased") for (test in c("none", "Chisq", "F")) {
            info <- paste(name, test)
            ours <- suppressWarnings(add1(small, ~ . + c, test = test))
            ref <- suppressWarnings(add1(smallRef, ~ . + c, test = test))
            expect_same_table(ours, ref, paste("add1", info))
        }
        for (test in list(NULL, "Chisq", "F")) {
            info <- paste(name, if (is.null(test)) "none" else test)
            ours <- suppressWarnings(anova(fits$ours, test = test))
            ref <- suppressWarnings(anova(fits$ref, test = test))
            expect_same_table(ours, ref, paste("anova", info))
        }
    }
})

test_that("step() on a bigGlm takes glm's path", {
    d <- selection_data()
    bm <- as_big(as.matrix(d))
    for (name in c("logit", "poisson", "gamma_log", "gaussian_weighted")) {
        case <- selection_cases[[name]]
        fits <- selection_fits(case, d, bm)
        ours <- step(fits$ours, trace = 0)
        ref <- suppressWarnings(step(fits$ref, trace = 0))
        expect_equal(coef(ours), coef(ref), tolerance = 1e-6, label = name)
        expect_identical(as.character(ours$anova$Step), as.character(ref$anova$Step), label = name)
        expect_equal(ours$anova$AIC, ref$anova$AIC, tolerance = 1e-7, label = name)
    }
})

test_that("the selection methods of a bigGlm refuse what they cannot do, by name", {
    d <- selection_data()
    fit <- bigGlm(y01 ~ a + b, data = as_big(as.matrix(d)), family = binomial())
    expect_error(drop1(fit, ~ c), "scope is not a subset of term labels")
    expect_error(add1(fit), "no terms in scope")
    expect_error(drop1(fit, lambda = 1), "lambda")
    expect_error(anova(fit, test = "Rao"), "Rao")
    expect_warning(drop1(fit, test = "F"), "quasibinomial")
})
