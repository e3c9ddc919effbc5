# A level that subset or the NA rule leaves without a row is no level of a
# bigLm or bigGlm fit, as model.frame() drops it for lm and glm: the
# reference level, the contrasts, the coefficients' names and predict()'s
# levels are those of the levels that remain. Zero weights keep their rows'
# levels, as in lm.

unused_frame <- function(n = 160L) {
  set.seed(20)
  g <- rep(1:4, length.out = n)
  d <- data.frame(x = rnorm(n), g = g)
  d$y <- d$x + c(0, 0.7, -0.4, 1.1)[g] + rnorm(n)
  d$yb <- as.numeric(d$y + rnorm(n) > 0.3)
  d$z <- d$x + rnorm(n, sd = 0.3)
  d$z[g == 3] <- NA
  d$f <- factor(g, labels = c("a", "b", "c", "d"))
  d$h <- as.character(d$f)
  d
}

# The data forms, each with the model's factor term: codes of a big.matrix
# through factor(g), a data.frame's factor, a character column, and a CSV
# file whose text column is a factor.
unused_forms <- function(d) {
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d[, c("y", "yb", "x", "z", "g", "h")], csv, row.names = FALSE)
  list(
    codes = list(data = bigmemory::as.big.matrix(as.matrix(d[, c("y", "yb", "x", "z", "g")])),
                 term = "factor(g)"),
    factor = list(data = d, term = "f"),
    character = list(data = d, term = "h"),
    csv = list(data = csv, term = "h"))
}

# The cases: the model (T is the factor term) and the rows it keeps.
unused_cases <- list(
  subset = list(model = "%s ~ x + T", subset = quote(g != 3)),
  missing = list(model = "%s ~ z + T", subset = NULL),
  reference = list(model = "%s ~ x + T", subset = quote(g != 1)),
  interaction = list(model = "%s ~ x * T", subset = quote(g != 2)))

unused_contrasts <- list(treatment = NULL, sum = "contr.sum", helmert = "contr.helmert",
                         matrix = matrix(c(1, 0, -1, 0, 1, -1), 3L))

unused_call <- function(fun, case, term, response, data, contrasts, extra = list()) {
  fm <- stats::as.formula(sub("T", term, sprintf(case$model, response), fixed = TRUE))
  args <- c(list(fm, data = data), if (!is.null(case$subset)) list(subset = case$subset),
            if (!is.null(contrasts)) list(contrasts = stats::setNames(list(contrasts), term)), extra)
  as.call(c(list(fun), args))
}

test_that("levels emptied by subset or NA rows are dropped as lm and glm drop them", {
  d <- unused_frame()
  forms <- unused_forms(d)
  on.exit(unlink(forms$csv$data))
  kept_rows <- function(case) {
    keep <- if (is.null(case$subset)) rep(TRUE, nrow(d)) else eval(case$subset, d)
    keep & !(grepl("z", case$model) & is.na(d$z))
  }
  for (cn in names(unused_cases)) for (kn in names(unused_contrasts)) for (fn in names(forms)) {
    case <- unused_cases[[cn]]
    form <- forms[[fn]]
    k <- unused_contrasts[[kn]]
    info <- paste(cn, kn, fn)
    ref <- eval(unused_call(quote(lm), case, form$term, "y", quote(d), k))
    # bigLm straight from a file keeps the levels of all its rows (its
    # chunks are parts, see bigLmPart); bigGlm imports the file first.
    if (fn == "csv") fit <- NULL else fit <- eval(unused_call(quote(bigLm), case, form$term, "y", form$data, k, list(threads = 1L)))
    new <- d[kept_rows(case), ][1:12, ]
    out <- d[!kept_rows(case), ][1:3, ]
    out$z[is.na(out$z)] <- 0
    if (!is.null(fit)) {
      expect_identical(names(coef(fit)), names(coef(ref)), info = info)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = info)
      expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-10, info = info)
      expect_equal(fit$df.residual, ref$df.residual, info = info)
      expect_identical(fit$xlevels, ref$xlevels, info = info)
      expect_equal(unname(predict(fit, newdata = new)), unname(predict(ref, newdata = new)),
                   tolerance = 1e-10, info = info)
      expect_error(predict(ref, newdata = out), "has new level", info = info)
      expect_error(predict(fit, newdata = out), "has new level", info = info)
    }

    gref <- eval(unused_call(quote(glm), case, form$term, "yb", quote(d), k, list(family = binomial())))
    gfit <- eval(unused_call(quote(bigGlm), case, form$term, "yb", form$data, k,
                             list(family = binomial(), threads = 1L)))
    expect_identical(names(coef(gfit)), names(coef(gref)), info = paste("glm", info))
    expect_equal(coef(gfit), coef(gref), tolerance = 1e-10, info = paste("glm", info))
    expect_equal(unname(vcov(gfit)), unname(vcov(gref)), tolerance = 1e-10, info = paste("glm", info))
    expect_equal(gfit$df.residual, gref$df.residual, info = paste("glm", info))
    expect_equal(unname(predict(gfit, newdata = new, type = "response")),
                 unname(predict(gref, newdata = new, type = "response")), tolerance = 1e-10,
                 info = paste("glm", info))
  }
})

test_that("a factor left with one level is lm's error, on every form and both fits", {
  d <- unused_frame()
  forms <- unused_forms(d)
  on.exit(unlink(forms$csv$data))
  case <- list(model = "%s ~ x + T", subset = quote(g == 2))
  for (fn in names(forms)) {
    form <- forms[[fn]]
    expect_error(eval(unused_call(quote(lm), case, form$term, "y", quote(d), NULL)), "2 or more levels")
    if (fn != "csv") expect_error(eval(unused_call(quote(bigLm), case, form$term, "y", form$data, NULL,
                                  list(threads = 1L))), "2 or more levels", info = fn)
    expect_error(eval(unused_call(quote(bigGlm), case, form$term, "yb", form$data, NULL,
                                  list(family = binomial(), threads = 1L))), "2 or more levels", info = fn)
  }
})

test_that("a contrasts matrix for the levels before the cut is lm's error", {
  d <- unused_frame()
  K <- stats::contr.sum(4)
  expect_error(lm(y ~ x + f, d, subset = g != 3, contrasts = list(f = K)), "contrast matrix rows")
  expect_error(bigLm(y ~ x + f, d, subset = g != 3, contrasts = list(f = K), threads = 1L),
               "contrast matrix rows")
})

test_that("zero weights keep their level, as lm keeps it", {
  d <- unused_frame()
  w <- ifelse(d$g == 3, 0, 1)
  bm <- bigmemory::as.big.matrix(as.matrix(cbind(d[, c("y", "x", "g")], w = w)))
  ref <- lm(y ~ x + factor(g), d, weights = w)
  # The column w of bm, and a vector of the caller's (the pass that leaves
  # zero-weight rows out cannot count their levels: they are read again).
  wv <- w
  for (fit in list(column = suppressWarnings(bigLm(y ~ x + factor(g), bm, weights = w, threads = 1L)),
                   vector = suppressWarnings(bigLm(y ~ x + factor(g), bm, weights = wv, threads = 1L)),
                   subset = suppressWarnings(bigLm(y ~ x + factor(g), bm, weights = wv, subset = x > -1,
                                                   threads = 1L)))) {
    if (!is.null(fit$call$subset)) ref <- lm(y ~ x + factor(g), d, weights = w, subset = x > -1)
    expect_identical(names(coef(fit)), names(coef(ref)))
    expect_identical(is.na(coef(fit)), is.na(coef(ref)))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  }
  # Zero weights only on rows a subset of the caller's leaves out: the
  # pass's own count, which drops the level as lm does.
  keep <- d$g != 3
  fit <- bigLm(y ~ x + factor(g), bm, weights = wv, subset = keep, threads = 1L)
  expect_false(is.null(fit$level.counts))
  ref <- lm(y ~ x + factor(g), d, weights = w, subset = g != 3)
  expect_identical(names(coef(fit)), names(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
})

test_that("declared levels without a row are dropped as lm drops them", {
  d <- unused_frame()
  bm <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "x", "g")]))
  ref <- lm(y ~ x + factor(g), d)
  fit <- bigLm(y ~ x + factor(g), bm, levels = list(g = 1:6), threads = 1L)
  expect_identical(fit$xlevels, ref$xlevels)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  d$f6 <- factor(d$g, levels = 1:6)
  ref <- lm(y ~ x + f6, d, subset = g != 2)
  fit <- bigLm(y ~ x + f6, d, subset = g != 2, threads = 1L)
  expect_identical(fit$xlevels, ref$xlevels)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  gref <- glm(yb ~ x + factor(g, levels = 0:4), binomial, d, subset = g != 2)
  gfit <- bigGlm(yb ~ x + factor(g, levels = 0:4), d, family = binomial(), subset = g != 2, threads = 1L)
  expect_identical(gfit$xlevels, gref$xlevels)
  expect_equal(coef(gfit), coef(gref), tolerance = 1e-10)
})

test_that("the fit on the levels that remain is bit-identical on 1 and 2 threads", {
  d <- unused_frame(4000L)
  bm <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "yb", "x", "z", "g")]))
  one <- bigLm(y ~ z * factor(g), bm, subset = g != 1, threads = 1L)
  two <- bigLm(y ~ z * factor(g), bm, subset = g != 1, threads = 2L)
  expect_identical(coef(one), coef(two))
  expect_identical(vcov(one), vcov(two))
  gone <- bigGlm(yb ~ z + factor(g), bm, family = binomial(), subset = g != 4, threads = 1L)
  gtwo <- bigGlm(yb ~ z + factor(g), bm, family = binomial(), subset = g != 4, threads = 2L)
  expect_identical(coef(gone), coef(gtwo))
})

test_that("parallel fits, residual files, update and anova keep the fit's levels", {
  d <- unused_frame()
  bm <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "yb", "x", "z", "g")]))
  ref <- lm(y ~ x + z + factor(g), d, subset = g != 1)
  par <- bigLm(y ~ x + z + factor(g), bm, subset = g != 1, parallel = TRUE, chunks = 3L, threads = 1L)
  expect_identical(names(coef(par)), names(coef(ref)))
  expect_equal(coef(par), coef(ref), tolerance = 1e-10)
  dir <- withr::local_tempdir()
  fb <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "x", "z", "g")]), backingfile = "d.bin",
                                 descriptorfile = "d.desc", backingpath = dir)
  res <- bigLm(y ~ x + z + factor(g), fb, subset = g != 1, residuals = "file", threads = 1L)
  expect_equal(coef(res), coef(ref), tolerance = 1e-10)
  written <- residuals(res)[, 1]
  expect_equal(written[!is.na(written)], unname(residuals(ref)), tolerance = 1e-10)
  fit <- bigLm(y ~ x + z + factor(g), bm, subset = g != 1, threads = 1L)
  expect_equal(coef(update(fit, . ~ . - x)), coef(update(ref, . ~ . - x)), tolerance = 1e-10)
  a <- anova(fit)
  b <- anova(ref)
  expect_equal(a$Df, b$Df)
  expect_equal(a$`Sum Sq`, b$`Sum Sq`, tolerance = 1e-10)
  expect_equal(drop1(fit)$RSS, drop1(ref)$RSS, tolerance = 1e-10)
  gfit <- bigGlm(yb ~ x + factor(g), bm, family = binomial(), subset = g != 1, threads = 1L)
  gref <- glm(yb ~ x + factor(g), binomial, d, subset = g != 1)
  expect_equal(anova(gfit)$Deviance, anova(gref)$Deviance, tolerance = 1e-10)
  expect_equal(coef(update(gfit, . ~ . - x)), coef(update(gref, . ~ . - x)), tolerance = 1e-10)
  expect_identical(fit$call$levels, NULL)
})

test_that("merged parts keep the parts' levels: an empty level is an aliased coefficient", {
  # A part cannot see the others' rows, so the parts' levels are those of
  # `levels =` or of their data before subset; the merged fit is lm's with
  # drop.unused.levels = FALSE.
  d <- unused_frame()
  bm <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "x", "g")]))
  p1 <- bigLmPart(y ~ x + factor(g), bm, rows = c(1, 80), subset = g != 3, levels = list(g = 1:4))
  p2 <- bigLmPart(y ~ x + factor(g), bm, rows = c(81, 160), subset = g != 3, levels = list(g = 1:4))
  fit <- suppressWarnings(bigLm(p1 + p2))
  kept <- d[d$g != 3, ]
  kept$g <- factor(kept$g, levels = 1:4)
  ref <- lm.fit(model.matrix(~ x + g, kept), kept$y)
  expect_identical(names(coef(fit)), sub("^g", "factor(g)", names(coef(ref))))
  expect_identical(unname(is.na(coef(fit))), unname(is.na(coef(ref))))
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
})

test_that("factors absorbed after the bar are unaffected by an emptied level", {
  skip_if_not_installed("fixest")
  d <- unused_frame()
  bm <- bigmemory::as.big.matrix(as.matrix(d[, c("y", "x", "g")]))
  fit <- bigLm(y ~ x | g, bm, subset = g != 3, threads = 1L)
  ref <- fixest::feols(y ~ x | g, d, subset = d$g != 3)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
})

# The roads whose rows this process never holds whole: a CSV file, parquet
# row groups and a query read a chunk at a time, and descriptor files read
# on their hosts. Each chunk or part counts the levels of the rows it keeps
# and the merged fit drops those no row has, as lm does.
unused_sources <- function(d, dir) {
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d[, c("y", "x", "z", "g", "h")], csv, row.names = FALSE)
  out <- list(csv = list(data = csv, extra = list()))
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    pq <- file.path(dir, "d.parquet")
    # Row groups smaller than a level's run of rows: some groups lack levels.
    nanoparquet::write_parquet(d[, c("y", "x", "z", "g", "h")], pq, row_groups = c(1L, 41L, 81L, 121L))
    out$parquet <- list(data = pq, extra = list())
  }
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "d.sqlite"))
    DBI::dbWriteTable(con, "d", d[, c("y", "x", "z", "g", "h")])
    out$query <- list(data = con, extra = list(query = "SELECT * FROM d", chunk = 30L))
  }
  out
}

test_that("fits from files and queries drop the levels their chunks leave without a row, as lm", {
  d <- unused_frame()
  # Rows in runs of one level, so that chunks and row groups miss levels.
  d <- d[order(d$g, d$x), ]
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  sources <- unused_sources(d, dir)
  on.exit(if (!is.null(sources$query)) DBI::dbDisconnect(sources$query$data), add = TRUE)
  terms <- c(text = "h", codes = "factor(g)")
  for (cn in names(unused_cases)) for (sn in names(sources)) for (tn in names(terms)) {
    case <- unused_cases[[cn]]
    src <- sources[[sn]]
    info <- paste(cn, sn, tn)
    ref <- eval(unused_call(quote(lm), case, terms[[tn]], "y", quote(d), NULL))
    fit <- eval(unused_call(quote(bigLm), case, terms[[tn]], "y", src$data, NULL,
                            c(list(threads = 1L), src$extra)))
    expect_identical(names(coef(fit)), names(coef(ref)), info = info)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = info)
    expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-10, info = info)
    expect_equal(fit$df.residual, ref$df.residual, info = info)
    expect_identical(fit$xlevels, ref$xlevels, info = info)
    keep <- (if (is.null(case$subset)) TRUE else eval(case$subset, d)) & !(grepl("z", case$model) & is.na(d$z))
    new <- d[keep, ][c(1, 40, 80), ]
    expect_equal(unname(predict(fit, newdata = new)), unname(predict(ref, newdata = new)),
                 tolerance = 1e-10, info = info)
  }
  # One level left is lm's error; zero weights keep their level, as in lm.
  for (sn in names(sources)) {
    src <- sources[[sn]]
    expect_error(do.call(bigLm, c(list(y ~ x + h, src$data, subset = quote(g == 2), threads = 1L), src$extra)),
                 "2 or more levels", info = sn)
    d$w <- ifelse(d$g == 3, 0, 1)
    ref <- lm(y ~ x + h, d, weights = w)
    fit <- suppressWarnings(do.call(bigLm, c(list(y ~ x + h, src$data, weights = d$w, threads = 1L), src$extra)))
    expect_identical(names(coef(fit)), names(coef(ref)), info = sn)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = sn)
  }
})

test_that("fits on hosts drop the levels their parts leave without a row, as lm", {
  skip_if_not_installed("mirai")
  d <- unused_frame()
  d <- d[order(d$g, d$x), ]
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  paths <- file.path(dir, c("one.desc", "two.desc"))
  halves <- list(1:70, 71:160)
  for (i in 1:2)
    bigmemory::as.big.matrix(as.matrix(d[halves[[i]], c("y", "x", "z", "g")]), backingpath = dir,
                             backingfile = sub("desc$", "bin", basename(paths[i])),
                             descriptorfile = basename(paths[i]))
  withr::local_envvar(R_LIBS = paste(unique(c(dirname(system.file(package = "Kestrova")), .libPaths())),
                                     collapse = .Platform$path.sep))
  hosts <- c("levels-one", "levels-two")
  for (h in hosts) mirai::daemons(1L, .compute = h)
  on.exit(for (h in hosts) mirai::daemons(0L, .compute = h), add = TRUE)
  for (cn in names(unused_cases)) {
    case <- unused_cases[[cn]]
    ref <- eval(unused_call(quote(lm), case, "factor(g)", "y", quote(d), NULL))
    fit <- eval(unused_call(quote(bigLm), case, "factor(g)", "y", paths, NULL,
                            list(parallel = "mirai", hosts = hosts, chunks = 2L, threads = 1L)))
    expect_identical(names(coef(fit)), names(coef(ref)), info = cn)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = cn)
    expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-10, info = cn)
    expect_equal(fit$df.residual, ref$df.residual, info = cn)
    expect_identical(fit$xlevels, ref$xlevels, info = cn)
  }
})
