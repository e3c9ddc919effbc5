# The IRLS pass over terms against two oracles: the native pass over plain
# columns (irls_big) on model.matrix's columns of the same formula, for
# every scalar it returns, and glm() for whole fits.

# Responses for every family beside terms_fixture()'s columns: yb binary,
# yc counts, yg positive (Gamma), yn positive (gaussian, log link), wi
# whole weights with zeros (binomial), off an offset.
irls_fixture <- function(n = 400, seed = 21, na = FALSE) {
  fx <- terms_fixture(n, seed, na)
  m <- fx$m
  set.seed(seed + 1)
  x1 <- ifelse(is.na(m[, "x1"]), 0, m[, "x1"])
  fe <- c(0, 0.4, -0.3, 0.2)[ifelse(is.na(m[, "f"]), 1, m[, "f"])]
  off <- runif(n, -0.2, 0.2)
  mu <- exp(0.3 + 0.3 * x1 + fe)
  m <- cbind(m, yb = rbinom(n, 1, plogis(0.2 + 0.8 * x1 + fe)), yc = rpois(n, mu * exp(off)),
             yg = rgamma(n, shape = 4, rate = 4 / mu), yn = mu * exp(rnorm(n, sd = 0.15)),
             wi = sample(c(0, 1, 2, 3), n, TRUE), off = off)
  list(m = m, levels = fx$levels)
}

glm_case <- function(case, fx) {
  df <- frame_of(fx$m, fx$levels)
  args <- list(formula = case$f, family = case$family, data = df,
               contrasts = case$contrasts, control = list(epsilon = 1e-10, maxit = 50))
  if (!is.null(case$weights)) args$weights <- eval(case$weights, df)
  if (!is.null(case$offset)) args$offset <- eval(case$offset, df)
  if (!is.null(case$subset)) args$subset <- eval(case$subset, df) %in% TRUE
  suppressWarnings(do.call(stats::glm, args))
}

# glm leaves unused levels out of its model frame; the engine keeps every
# cell and codes the unused ones by zero rows of the term's coding matrix,
# as the model design does (`engine`, beside glm's contrasts).
engine_contrasts <- function(case) modifyList(case$contrasts %||% list(), case$engine %||% list())

terms_case <- function(case, fx, threads = 2) {
  layout <- terms_for(case$f, colnames(fx$m), fx$levels, engine_contrasts(case),
                      weights = case$weights, subset = case$subset, offset = case$offset)
  fit <- suppressWarnings(Kestrova:::termsGlm(big(fx$m), layout$terms, layout$codings, case$family,
                                              control = list(epsilon = 1e-10, maxit = 50),
                                              threads = threads, order = layout$order))
  list(fit = fit, layout = layout)
}

irls_cases <- list(
  logit_treatment = list(f = yb ~ x1 + f, family = binomial()),
  probit_sum = list(f = yb ~ f + g + x2, family = binomial("probit"), contrasts = list(g = "contr.sum")),
  cloglog_f_x = list(f = yb ~ x1 + f:x2, family = binomial("cloglog"), weights = quote(wi)),
  poisson_offset_unused = list(f = yc ~ x1 + f + h, family = poisson(), offset = quote(off),
                               engine = list(h = contr.treatment(5)[, -3])),
  poisson_subset = list(f = yc ~ f * x1, family = poisson(), subset = quote(x1 > -1.5 & g != 2)),
  gamma_inverse = list(f = yg ~ f + x2, family = Gamma()),
  gamma_log = list(f = yg ~ x1 + f:g, family = Gamma("log"), weights = quote(w)),
  gaussian_weights = list(f = yn ~ x1 * f + g, family = gaussian(), weights = quote(w),
                          contrasts = list(f = "contr.sum")),
  gaussian_log_offset = list(f = yn ~ f + log(x2), family = gaussian("log"), offset = quote(off)),
  logit_no_intercept = list(f = yb ~ 0 + f + x1, family = binomial(), weights = quote(wi),
                            subset = quote(x2 < 2.8))
)

test_that("one pass over terms gives every statistic of the plain-column pass on model.matrix", {
  fx <- irls_fixture()
  df <- frame_of(fx$m, fx$levels)
  for (name in names(irls_cases)) {
    case <- irls_cases[[name]]
    layout <- terms_for(case$f, colnames(fx$m), fx$levels, engine_contrasts(case),
                        weights = case$weights, subset = case$subset, offset = case$offset)
    X <- model.matrix(case$f, df, contrasts.arg = case$contrasts)
    if (!is.null(case$engine)) X <- X[, colSums(X != 0) > 0]
    keep <- if (is.null(case$subset)) rep(TRUE, nrow(df)) else eval(case$subset, df) %in% TRUE
    y <- model.response(model.frame(case$f, df))
    w <- if (is.null(case$weights)) NULL else as.double(eval(case$weights, df))
    off <- if (is.null(case$offset)) NULL else as.double(eval(case$offset, df))
    plain <- big(cbind(X, y))
    bm <- big(fx$m)
    fam <- case$family
    set.seed(4)
    b <- rnorm(ncol(X), sd = 0.05)
    if (fam$link == "inverse") b[1] <- b[1] + 2
    if (fam$family == "binomial" && fam$link != "logit") b <- b / 4
    # The engine's coefficients from model order.
    engine <- numeric(ncol(X))
    engine[layout$order] <- b
    effects <- Kestrova:::termsEffects(engine, layout$dense, layout$codings)
    for (at in list(list(NULL, NULL, FALSE), list(b, NULL, TRUE), list(b, b / 2, TRUE))) {
      want <- call_big("irls_big", plain@address, seq_len(ncol(X)), FALSE, ncol(X) + 1L, NULL, off,
                       keep, w, TRUE, at[[1]], if (at[[3]]) at[[2]] else FALSE, fam$family, fam$link, 1L)
      pe <- if (is.null(at[[2]])) NULL else {
        e <- numeric(ncol(X)); e[layout$order] <- at[[2]]
        Kestrova:::termsEffects(e, layout$dense, layout$codings)
      }
      got <- Kestrova:::termsIrlsPass(bm, layout$terms, fam$family, fam$link,
                                      current = if (!is.null(at[[1]])) effects, previous = pe,
                                      pearson = at[[3]], threads = 2)
      label <- paste(name, if (is.null(at[[1]])) "start" else "beta", at[[3]])
      scalars <- setdiff(names(want), c("gram", "sums"))
      expect_equal(got[scalars], want[scalars], tolerance = 1e-12, label = label)
      s <- Kestrova:::expandTermsGram(got, layout$codings)
      o <- layout$order
      p <- ncol(X)
      expect_equal(s$xtx[o, o], want$gram[1:p, 1:p], tolerance = 1e-11, label = label)
      expect_equal(s$xty[o], want$gram[1:p, p + 1], tolerance = 1e-11, label = label)
      expect_equal(s$yty, want$gram[p + 1, p + 1], tolerance = 1e-11, label = label)
      expect_equal(s$sums[o], want$sums[1:p], tolerance = 1e-11, label = label)
    }
  }
})

test_that("fits over terms agree with glm for every family, link and kind of term", {
  fx <- irls_fixture()
  for (name in names(irls_cases)) {
    case <- irls_cases[[name]]
    want <- glm_case(case, fx)
    got <- terms_case(case, fx)$fit
    expect_equal(unname(got$coefficients), unname(coef(want)), tolerance = 1e-7, label = name)
    expect_equal(got$deviance, want$deviance, tolerance = 1e-10, label = name)
    expect_equal(got$null.deviance, want$null.deviance, tolerance = 1e-10, label = name)
    expect_equal(got$aic, want$aic, tolerance = 1e-10, label = name)
    expect_identical(got$rank, want$rank, label = name)
    expect_identical(as.integer(got$df.residual), want$df.residual, label = name)
    expect_identical(as.integer(got$df.null), want$df.null, label = name)
    expect_identical(got$iter, want$iter, label = name)
    expect_identical(got$converged, want$converged, label = name)
    expect_equal(unname(got$cov.unscaled), unname(suppressWarnings(summary(want))$cov.unscaled),
                 tolerance = 1e-6, label = name)
    positive <- want$weights > 0
    expect_equal(got$dispersion.pearson, sum((want$weights * want$residuals^2)[positive]),
                 tolerance = 1e-8, label = name)
  }
})

test_that("NA codes and NA values leave the fit as glm's na.omit leaves them", {
  fx <- irls_fixture(na = TRUE)
  for (name in c("logit_treatment", "gaussian_weights", "poisson_offset_unused", "gamma_log")) {
    case <- irls_cases[[name]]
    want <- glm_case(case, fx)
    got <- terms_case(case, fx)$fit
    expect_gt(length(want$na.action), 0)
    expect_identical(got$dropped, as.double(length(want$na.action)), label = name)
    expect_equal(unname(got$coefficients), unname(coef(want)), tolerance = 1e-7, label = name)
    expect_equal(got$deviance, want$deviance, tolerance = 1e-10, label = name)
    expect_equal(got$null.deviance, want$null.deviance, tolerance = 1e-10, label = name)
    expect_identical(as.integer(got$df.residual), want$df.residual, label = name)
  }
})

test_that("the terms IRLS pass and fit are the same to the bit on 1, 2 and 4 threads", {
  set.seed(8)
  n <- 70000
  f <- sample(1:40, n, TRUE)
  x <- rnorm(n)
  m <- cbind(y = rbinom(n, 1, plogis(0.5 * x + (f %% 5 - 2) / 4)), x = x, w = sample(0:3, n, TRUE),
             f = f, g = sample(1:7, n, TRUE), off = runif(n, -0.1, 0.1))
  m[sample(n, 30), "x"] <- NA
  m[sample(n, 20), "f"] <- NA
  fx <- list(m = m, levels = list(f = 40L, g = 7L))
  layout <- terms_for(y ~ x * g + f, colnames(m), fx$levels, weights = quote(w), offset = quote(off),
                      subset = quote(x > -2.5))
  bm <- big(m)
  e <- list(coefficients = c(0.1, 0.3),
            effects = lapply(layout$terms$factors, function(f) rnorm(prod(f$levels), sd = 0.1)))
  one <- Kestrova:::termsIrlsPass(bm, layout$terms, "binomial", "logit", e, e, TRUE, threads = 1)
  expect_gt(one$dropped, 0)
  fit1 <- Kestrova:::termsGlm(bm, layout$terms, layout$codings, binomial(), threads = 1,
                              order = layout$order)
  # Many tiles, rows dropped inside them: still glm's fit.
  df <- frame_of(m, fx$levels)
  want <- glm(y ~ x * g + f, binomial(), df, weights = w, offset = off, subset = x > -2.5)
  expect_equal(unname(fit1$coefficients), unname(coef(want)), tolerance = 1e-8)
  expect_equal(fit1$deviance, want$deviance, tolerance = 1e-10)
  for (threads in c(2, 4)) {
    expect_identical(Kestrova:::termsIrlsPass(bm, layout$terms, "binomial", "logit", e, e, TRUE,
                                              threads = threads), one)
    fit <- Kestrova:::termsGlm(bm, layout$terms, layout$codings, binomial(), threads = threads,
                               order = layout$order)
    expect_identical(fit[c("coefficients", "deviance", "cov.unscaled", "aic", "iter")],
                     fit1[c("coefficients", "deviance", "cov.unscaled", "aic", "iter")])
  }
  # The passes over row ranges add up to the pass over all rows.
  parts <- lapply(list(c(0, 30000), c(30000, n)), function(r)
    Kestrova:::termsIrlsPass(bm, layout$terms, "binomial", "logit", e, e, TRUE, rows = r, threads = 2))
  for (field in c("gram", "deviance", "pearson", "rows", "count", "dropped", "log.density"))
    expect_equal(parts[[1]][[field]] + parts[[2]][[field]], one[[field]], tolerance = 1e-12, label = field)
  expect_equal(parts[[1]]$factors[[3]]$cross + parts[[2]]$factors[[3]]$cross, one$factors[[3]]$cross,
               tolerance = 1e-12)
})

test_that("terms IRLS arguments that cannot be read are refused with errors that name them", {
  x <- big(cbind(y = c(0, 1, 1, 0), f = c(1, 2, 1, 2), w = c(1, -1, 1, 1)))
  terms <- list(intercept = TRUE, response = list(op = 1L, arg = 1),
                factors = list(list(columns = 2L, levels = 2L)))
  good <- list(coefficients = 0.1, effects = list(c(0, 0.2)))
  pass <- function(...) Kestrova:::termsIrlsPass(x, ..., threads = 1)
  refused <- list(
    list(list(terms, "binomial", "nolink"), "no native pass for the link \"nolink\""),
    list(list(terms, "tweedie", "log"), "no native pass for the family \"tweedie\""),
    list(list(terms, NA_character_, "log"), "family must be a single string"),
    list(list(modifyList(terms, list(response = NULL)), "binomial", "logit"), "must have a response"),
    list(list(terms, "binomial", "logit", list(coefficients = c(1, 2), effects = list(c(0, 0)))),
         "current\\$coefficients must be a double vector of 1"),
    list(list(terms, "binomial", "logit", list(coefficients = 1, effects = list(0))),
         "current\\$effects\\[\\[1\\]\\] must be a double vector of 2"),
    list(list(terms, "binomial", "logit", list(coefficients = 1)), "current\\$effects must be a list of 1"),
    list(list(terms, "binomial", "logit", list(coefficients = NaN, effects = list(c(0, 0)))),
         "current must hold finite values"),
    list(list(terms, "binomial", "logit", list(coef = 1)), "current has no field 'coef'"),
    list(list(terms, "binomial", "logit", good, list(coefficients = 1), TRUE), "previous\\$effects"),
    list(list(terms, "binomial", "logit", good, NULL, NA), "pearson must be TRUE or FALSE"),
    list(list(terms, "binomial", "logit", good, NULL, NULL), "pearson must be TRUE or FALSE")
  )
  for (case in refused) expect_error(do.call(pass, case[[1]]), case[[2]], label = case[[2]])
  weighted <- modifyList(terms, list(weights = list(op = 1L, arg = 3)))
  expect_identical(pass(weighted, "binomial", "logit")$negative.weights, 1)
  expect_error(Kestrova:::termsGlm(x, weighted, list(contr.treatment(2)), binomial(), threads = 1),
               "negative weights not allowed")
  expect_error(Kestrova:::termsGlm(x, terms, list(contr.treatment(2)), quasi(), threads = 1),
               "'family': the terms pass serves no family \"quasi\"")
  expect_error(Kestrova:::termsGlm(x, terms, list(), binomial(), threads = 1), "one coding matrix")
  expect_error(Kestrova:::termsGlm(x, terms, list(contr.treatment(2)), binomial(), threads = 1,
                                   order = c(1, 1)), "permutation of 1..2")
  missing <- big(cbind(y = c(0, 1, 1, 0, 1), f = c(1, 2, NA, 2, 1)))
  expect_error(Kestrova:::termsGlm(missing, terms, list(contr.treatment(2)), binomial(), threads = 1),
               "factor term 1 has rows with a missing code")
})
