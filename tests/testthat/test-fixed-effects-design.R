# A fit with absorbed factors reads its data and its per-row arguments
# through the same design as every other formula fit: each data form and
# each form of subset, weights, offset and na.action gives lm's fit with
# dummy columns on the same rows (the absorbed effects are those dummies;
# a singleton row is fitted exactly by its own level, so it changes neither
# the coefficients nor the residual sum of squares).

feDesignPanel <- function(n = 600, seed = 3) {
    set.seed(seed)
    d <- data.frame(g1 = sample(12, n, TRUE), g2 = sample(5, n, TRUE), x1 = rnorm(n), x2 = rnorm(n),
                    w = runif(n, 0.2, 2), o = rnorm(n) / 4)
    d$y <- d$x1 - 0.5 * d$x2 + d$g1 / 4 + sin(d$g2) + d$o + rnorm(n)
    d
}

# The path of the descriptor file of a file-backed copy of d, in a folder
# of its own.
feDescriptorPath <- function(d) {
    dir <- tempfile("fe-design")
    dir.create(dir)
    bigmemory::as.big.matrix(as.matrix(d), backingfile = "panel.bin", descriptorfile = "panel.desc",
                             backingpath = dir)
    file.path(dir, "panel.desc")
}

feOracle <- function(f, d, rows, weights = NULL, offset = NULL) {
    d <- d[rows, ]
    d$.w <- if (is.null(weights)) 1 else weights[rows]
    d$.o <- if (is.null(offset)) 0 else offset[rows]
    lm(f, d, weights = .w, offset = .o)
}

test_that("every data form and every form of the per-row arguments gives lm's fit", {
    d <- feDesignPanel()
    d$x1[c(11, 40)] <- NA
    d$y[77] <- NA
    d$g2[90] <- NA
    desc <- feDescriptorPath(d)
    on.exit(unlink(dirname(desc), recursive = TRUE), add = TRUE)
    forms <- list(
        big.matrix = bigmemory::as.big.matrix(as.matrix(d)),
        data.frame = d,
        descriptor = desc,
        list = list(bigmemory::as.big.matrix(as.matrix(d[1:250, ])),
                    bigmemory::as.big.matrix(as.matrix(d[-(1:250), ]))))
    keep <- d$x2 > -1
    wv <- d$w
    keepNA <- keep
    keepNA[c(3, 300)] <- NA
    complete <- stats::complete.cases(d)
    # Each: the arguments of the fit, and the rows, weights and offset of lm's.
    rowForms <- list(
        list(name = "expressions", args = list(subset = quote(x2 > -1), weights = quote(w * 2)),
             rows = keep, w = 2 * d$w),
        list(name = "vectors", args = list(subset = keep, weights = wv), rows = keep, w = d$w),
        list(name = "a subset with NA, weights by column name", args = list(subset = keepNA, weights = "w"),
             rows = keep & !is.na(keepNA), w = d$w),
        list(name = "offset expression, na.exclude", args = list(offset = quote(o), na.action = na.exclude),
             rows = TRUE, o = d$o),
        list(name = "offset vector, na.omit by name", args = list(offset = d$o, na.action = "na.omit"),
             rows = TRUE, o = d$o))
    for (form in names(forms)) for (rf in rowForms) {
        info <- paste(form, rf$name)
        fit <- do.call(bigLm, c(list(y ~ x1 + x2 | g1 + g2, data = forms[[form]]), rf$args))
        ref <- feOracle(y ~ x1 + x2 + factor(g1) + factor(g2), d, which(rf$rows & complete), rf$w, rf$o)
        expect_equal(coef(fit), coef(ref)[c("x1", "x2")], tolerance = 1e-7, info = info)
        expect_equal(fit$rss, sum(weighted.residuals(ref)^2), tolerance = 1e-7, info = info)
        expect_equal(nobs(fit) + fit$singletons, nobs(ref), info = info)
    }
})

test_that("na.fail stops at a missing value on every road; a missing offset leaves its row", {
    d <- feDesignPanel()
    bm <- bigmemory::as.big.matrix(as.matrix(d))
    parts <- list(bigmemory::as.big.matrix(as.matrix(d[1:300, ])),
                  bigmemory::as.big.matrix(as.matrix(d[-(1:300), ])))
    off <- d$o
    off[c(5, 420)] <- NA
    # Plain columns of one big.matrix (compiled passes), of several (rows
    # read in R), and a term that needs a model frame.
    for (case in list(list(f = y ~ x1 + x2 | g1, data = bm), list(f = y ~ x1 + x2 | g1, data = parts),
                      list(f = y ~ I(x1) + x2 | g1, data = bm))) {
        info <- paste(deparse(case$f), length(case$data))
        fit <- bigLm(case$f, data = case$data, offset = off, fixef.rm = "none")
        ref <- feOracle(y ~ x1 + x2 + factor(g1), d, which(!is.na(off)), offset = off)
        expect_equal(unname(coef(fit)), unname(coef(ref)[c("x1", "x2")]), tolerance = 1e-8, info = info)
        expect_equal(nobs(fit), 598, info = info)
        expect_equal(fit$n.dropped, 2, info = info)
        expect_error(bigLm(case$f, data = case$data, offset = off, na.action = na.fail), "missing values",
                     info = info)
    }
})

test_that("an offset() term of the formula is taken, as lm takes it", {
    d <- feDesignPanel()
    fit <- bigLm(y ~ x1 + x2 + offset(o) | g1 + g2, data = bigmemory::as.big.matrix(as.matrix(d)))
    ref <- lm(y ~ x1 + x2 + factor(g1) + factor(g2) + offset(o), d)
    expect_equal(coef(fit), coef(ref)[c("x1", "x2")], tolerance = 1e-7)
    expect_equal(fit$rss, sum(residuals(ref)^2), tolerance = 1e-7)
    # With the offset argument as well, both are taken.
    both <- bigLm(y ~ x1 + x2 + offset(o) | g1 + g2, data = d, offset = o)
    expect_equal(coef(both), coef(lm(y ~ x1 + x2 + factor(g1) + factor(g2) + offset(2 * o), d))[c("x1", "x2")],
                 tolerance = 1e-7)
})

test_that("the Poisson fit with absorbed factors reads every data form and per-row form as glm", {
    set.seed(8)
    n <- 800
    d <- data.frame(g1 = sample(10, n, TRUE), x1 = rnorm(n), x2 = rnorm(n), w = runif(n, 0.5, 2),
                    o = rnorm(n) / 5)
    d$y <- rpois(n, exp(0.3 * d$x1 - 0.2 * d$x2 + d$g1 / 10 + d$o))
    d$x2[17] <- NA
    keep <- d$x1 > -1.2
    desc <- feDescriptorPath(d)
    on.exit(unlink(dirname(desc), recursive = TRUE), add = TRUE)
    cases <- list(
        list(data = d, args = list(subset = quote(x1 > -1.2), weights = quote(w))),
        list(data = desc, args = list(subset = keep, weights = d$w)),
        list(data = list(bigmemory::as.big.matrix(as.matrix(d[1:400, ])),
                         bigmemory::as.big.matrix(as.matrix(d[-(1:400), ]))),
             args = list(subset = keep, weights = "w", offset = quote(o), na.action = na.exclude),
             offset = TRUE),
        list(data = bigmemory::as.big.matrix(as.matrix(d)), f = y ~ x1 + x2 + offset(o) | g1,
             args = list(subset = keep, weights = quote(w)), offset = TRUE))
    for (i in seq_along(cases)) {
        case <- cases[[i]]
        f <- if (is.null(case$f)) y ~ x1 + x2 | g1 else case$f
        fit <- do.call(bigGlm, c(list(f, data = case$data, family = poisson(), epsilon = 1e-12), case$args))
        rows <- keep & stats::complete.cases(d)
        ref <- glm(y ~ x1 + x2 + factor(g1), poisson(), d[rows, ], weights = w,
                   offset = if (isTRUE(case$offset)) o else rep(0, sum(rows)),
                   control = glm.control(epsilon = 1e-12))
        expect_equal(coef(fit), coef(ref)[c("x1", "x2")], tolerance = 1e-7, info = paste("case", i))
        expect_equal(fit$nobs, sum(rows), info = paste("case", i))
    }
})

test_that("a data.frame's factor or text column absorbed under a subset gives fixest's fit", {
  skip_if_not_installed("fixest")
  set.seed(3)
  n <- 400
  d <- data.frame(y = rnorm(n), x = rnorm(n), f = factor(sample(letters[1:20], n, TRUE)))
  d$y <- d$y + as.integer(d$f) / 5
  d$s <- as.character(d$f)
  for (g in c("f", "s")) {
    form <- stats::as.formula(paste("y ~ x |", g))
    ref <- fixest::feols(form, d, subset = ~ x > -0.5, vcov = "iid")
    fit <- bigLm(form, data = d, subset = x > -0.5, vcov = "iid", threads = 2)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = g)
    expect_equal(nobs(fit), nobs(ref), label = g)
    expect_equal(unname(sqrt(diag(vcov(fit)))), as.vector(fixest::se(ref)), tolerance = 1e-8, label = g)
  }
})
