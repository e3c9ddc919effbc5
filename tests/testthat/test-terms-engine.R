# The terms passes against crossprod(model.matrix()) of the same formula on
# x[,] as a data.frame, factors as factor(codes, levels = 1:G).

# The engine's X'X and X'y in model.matrix's order, and the oracle's.
both_grams <- function(formula, fx, contrasts = list(), weights = NULL, subset = NULL,
                       type = "double", threads = 2) {
  x <- big(fx$m, type = type)
  layout <- terms_for(formula, colnames(fx$m), fx$levels, contrasts, weights = weights,
                      subset = subset)
  blocks <- Kestrova:::termsGram(x, layout$terms, threads = threads)
  ours <- Kestrova:::expandTermsGram(blocks, layout$codings)
  df <- frame_of(fx$m, fx$levels)
  keep <- rep(TRUE, nrow(df))
  if (!is.null(subset)) keep <- keep & (eval(subset, df) %in% TRUE)
  w <- if (is.null(weights)) rep(1, nrow(df)) else eval(weights, df)
  keep <- keep & w != 0
  ctr <- lapply(contrasts, function(k) k)
  mf <- model.frame(formula, df[keep, , drop = FALSE])
  X <- model.matrix(formula, mf, contrasts.arg = if (length(ctr)) ctr)
  wk <- w[as.integer(rownames(mf))]
  y <- model.response(mf)
  list(ours = ours, order = layout$order, layout = layout, x = x,
       X = X, xtx = crossprod(X, wk * X), xty = drop(crossprod(X, wk * y)),
       yty = sum(wk * y^2), sums = colSums(wk * X), count = nrow(X))
}

term_cases <- list(
  numeric = list(f = y ~ x1 + I(x2^2) + log(x2) + x1:x3 + poly(x3, 3, raw = TRUE)),
  transforms = list(f = y ~ sqrt(x2) + exp(x1 / 4) + abs(x3) + log1p(x2) + I(-x1 * 2 - x3)),
  treatment = list(f = y ~ x1 + f),
  sum = list(f = y ~ x1 + f, contrasts = list(f = "contr.sum")),
  helmert = list(f = y ~ f + g, contrasts = list(f = "contr.helmert", g = "contr.sum")),
  poly = list(f = y ~ x2 + f, contrasts = list(f = "contr.poly")),
  user = list(f = y ~ f, contrasts = list(f = cbind(c(1, 0, -1, 0), c(0, 1, 1, 2)))),
  f_x = list(f = y ~ f:x1),
  x_times_f = list(f = y ~ x1 * f),
  f_times_g = list(f = y ~ f * g, contrasts = list(g = "contr.sum")),
  f_g_only = list(f = y ~ x1 + f:g),
  unused_level = list(f = y ~ h + f),
  no_intercept = list(f = y ~ 0 + f + x2),
  three_way = list(f = y ~ f:g:x2 + h),
  weights = list(f = y ~ x1 * f + g, weights = quote(w)),
  subset = list(f = y ~ x1 + f + g, subset = quote(x1 > -1 & (x3 < 1 | f == 2))),
  weights_subset = list(f = y ~ f * x2, weights = quote(w * 2), subset = quote(!(x2 >= 2.5)))
)

test_that("the terms Gram agrees with crossprod(model.matrix()) for every kind of term", {
  fx <- terms_fixture()
  for (name in names(term_cases)) {
    case <- term_cases[[name]]
    r <- both_grams(case$f, fx, contrasts = case$contrasts %||% list(), weights = case$weights,
                    subset = case$subset)
    o <- r$order
    expect_identical(length(o), ncol(r$X), label = name)
    expect_equal(r$ours$xtx[o, o], unname(r$xtx), tolerance = 1e-10, label = name)
    expect_equal(r$ours$xty[o], unname(r$xty), tolerance = 1e-10, label = name)
    expect_equal(r$ours$yty, r$yty, tolerance = 1e-12, label = name)
    expect_equal(r$ours$sums[o], unname(r$sums), tolerance = 1e-10, label = name)
    expect_identical(r$ours$count, as.double(r$count), label = name)
  }
})

test_that("codes of every element type, NA codes and NA values are dropped as na.omit does", {
  fx <- terms_fixture(na = TRUE)
  for (type in c("double", "integer", "short", "float")) {
    m <- fx$m
    if (type != "double") m[, c("y", "x1", "x2", "x3", "w")] <- round(m[, c("y", "x1", "x2", "x3", "w")] * 8)
    m[, "x2"] <- abs(m[, "x2"]) + 1
    r <- both_grams(y ~ x1 + log(x2) + f * g, list(m = m, levels = fx$levels), type = type)
    o <- r$order
    expect_equal(r$ours$xtx[o, o], unname(r$xtx), tolerance = 1e-10, label = type)
    expect_equal(r$ours$xty[o], unname(r$xty), tolerance = 1e-10, label = type)
    expect_identical(r$ours$dropped, 12 - sum(is.na(m[, "f"]) & is.na(m[, "x1"])), label = type)
    expect_identical(r$ours$count, as.double(r$count), label = type)
  }
})

test_that("codes out of range, not whole, or NA give NA blocks when rows are not dropped", {
  m <- cbind(y = 1:6, f = c(1, 2, 3, 2, 1, 2))
  x <- big(m)
  layout <- list(intercept = TRUE, response = list(op = 1L, arg = 1),
                 factors = list(list(columns = 2L, levels = 3L)))
  b <- Kestrova:::termsGram(x, layout, threads = 1)
  expect_identical(b$factors[[1]]$diag, c(2, 3, 1))
  expect_identical(b$factors[[1]]$cross[, 2], c(1 + 5, 2 + 4 + 6, 3))
  for (bad in list(c(4, 1), c(2.5, 1), c(0, 1), c(NA, 1))) {
    m2 <- m
    m2[bad[2], "f"] <- bad[1]
    x2 <- big(m2)
    kept <- Kestrova:::termsGram(x2, layout, threads = 1)
    expect_true(all(is.na(kept$factors[[1]]$diag)), label = format(bad[1]))
    expect_identical(kept$factors[[1]]$missing, 1)
    dropped <- Kestrova:::termsGram(x2, modifyList(layout, list(dropIncomplete = TRUE)), threads = 1)
    expect_identical(dropped$dropped, 1)
    expect_identical(dropped$factors[[1]]$diag, c(1, 3, 1))
  }
  w <- big(cbind(m, w = c(1, -1, 0, 2, NA, 1)))
  weighted <- modifyList(layout, list(weights = list(op = 1L, arg = 3), dropIncomplete = TRUE))
  b <- Kestrova:::termsGram(w, weighted, threads = 1)
  expect_identical(c(b$dropped, b$negative.weights, b$count), c(1, 1, 4))
})

test_that("column programs follow R's NA and logical rules", {
  vals <- c(-2, 0, 1, NA, 3, NaN, 0.5, 1)
  m <- cbind(a = vals, b = rev(vals), one = 1)
  x <- big(m)
  df <- as.data.frame(m)
  exprs <- alist(a & b, a | b, !a, a < b, a >= b, a == b, a != b, a > 0 & b < 3,
                 (a > 0) | (b > 0), a^b, a^0, 1^b, a / b, -a, log(abs(a) + 1, 2), sqrt(abs(a)),
                 a - b * 2, exp(a), log1p(abs(b)), b <= 0.5)
  for (e in exprs) {
    p <- Kestrova:::compileProgram(e, colnames(m))
    layout <- list(dense = list(p))
    got <- Kestrova:::termsRowProduct(x, layout, 1, threads = 1)
    want <- as.double(eval(e, df))
    expect_identical(is.na(got), is.na(want), label = deparse(e))
    expect_equal(got[!is.na(want)], want[!is.na(want)], label = deparse(e))
  }
  expect_null(Kestrova:::compileProgram(quote(foo(a)), colnames(m)))
  expect_null(Kestrova:::compileProgram(quote(a + z), colnames(m)))
  expect_null(Kestrova:::compileProgram(quote(a && b), colnames(m)))
  expect_null(Kestrova:::compileProgram(quote(c(a, b)), colnames(m)))
})

test_that("row products with factor terms agree with model.matrix %*% b", {
  fx <- terms_fixture()
  x <- big(fx$m)
  df <- frame_of(fx$m, fx$levels)
  for (case in list(list(f = y ~ x1 * f + log(x2) + g, contrasts = list(g = "contr.helmert")),
                    list(f = y ~ 0 + f:g + x3:h))) {
    layout <- terms_for(case$f, colnames(fx$m), fx$levels, case$contrasts %||% list())
    X <- model.matrix(case$f, df, contrasts.arg = case$contrasts)
    set.seed(3)
    b <- rnorm(ncol(X))
    ours <- numeric(ncol(X))
    ours[layout$order] <- b
    nd <- layout$dense
    at <- nd + cumsum(c(0, vapply(layout$codings, ncol, 1L)))
    effects <- lapply(seq_along(layout$codings), function(t)
      drop(layout$codings[[t]] %*% ours[at[t] + seq_len(ncol(layout$codings[[t]]))]))
    got <- Kestrova:::termsRowProduct(x, layout$terms, ours[seq_len(nd)], effects, threads = 2)
    expect_equal(got, unname(drop(X %*% b)), tolerance = 1e-12)
    off <- Kestrova:::termsRowProduct(x, modifyList(layout$terms, list(offset = list(op = 1L, arg = 3))),
                                      ours[seq_len(nd)], effects, rows = c(10, 50), threads = 2)
    expect_equal(off, unname(drop(X %*% b))[11:50] + fx$m[11:50, "x2"], tolerance = 1e-12)
  }
})

test_that("the terms Gram is the same to the bit on 1, 2 and 4 threads, with factors", {
  set.seed(5)
  n <- 70000
  m <- cbind(y = rnorm(n), x = rnorm(n), w = runif(n), f = sample(1:40, n, TRUE),
             g = sample(1:7, n, TRUE))
  m[sample(n, 30), "x"] <- NA
  x <- big(m)
  layout <- list(intercept = TRUE, dense = list(list(op = 1L, arg = 2)),
                 response = list(op = 1L, arg = 1), weights = list(op = 1L, arg = 3),
                 subset = list(op = c(1L, 2L, 16L), arg = c(1, -2, 0)),
                 factors = list(list(columns = 4L, levels = 40L),
                                list(columns = c(4L, 5L), levels = c(40L, 7L),
                                     carrier = list(op = 1L, arg = 2))),
                 dropIncomplete = TRUE)
  one <- Kestrova:::termsGram(x, layout, threads = 1)
  expect_gt(one$dropped, 0)
  for (threads in c(2, 4)) expect_identical(Kestrova:::termsGram(x, layout, threads = threads), one)
  e <- list(rnorm(40), rnorm(280))
  p1 <- Kestrova:::termsRowProduct(x, layout, c(0.5, 2), e, threads = 1)
  expect_identical(Kestrova:::termsRowProduct(x, layout, c(0.5, 2), e, threads = 4), p1)
})

test_that("malformed terms lists are refused with errors that name the field", {
  x <- big(cbind(y = 1:4, f = c(1, 2, 1, 2)))
  y <- list(op = 1L, arg = 1)
  refused <- list(
    list(list(response = y, colour = TRUE), "no field 'colour'"),
    list(list(response = list(op = 1L, arg = 3)), "column number of the big.matrix"),
    list(list(response = list(op = 1L, arg = 0.5)), "column number"),
    list(list(response = list(op = 99L, arg = 0)), "opcode 99"),
    list(list(response = list(op = NA_integer_, arg = 0)), "opcode NA"),
    list(list(response = list(op = 3L, arg = 0)), "more operands than the stack"),
    list(list(response = list(op = c(1L, 1L), arg = c(1, 1))), "exactly one value"),
    list(list(response = list(op = 1L, arg = c(1, 2))), "same length"),
    list(list(response = list(op = 1.0, arg = 1)), "integer vector"),
    list(list(response = list(op = rep(1L, 40), arg = rep(1, 40))), "deeper than 32"),
    list(list(response = y, subset = y), "subset must end in a comparison"),
    list(list(response = y, intercept = NA), "intercept must be TRUE or FALSE"),
    list(list(response = y, dense = list(NULL)), "dense\\[\\[1\\]\\] must be a program"),
    list(list(response = y, factors = list(list(columns = 2L, levels = 0L))), "at least 1"),
    list(list(response = y, factors = list(list(columns = 5L, levels = 2L))), "column numbers"),
    list(list(response = y, factors = list(list(columns = 2L))), "levels must be an integer"),
    list(list(response = y, factors = list(list(columns = 2L, levels = 2L, carrier = list(op = 8L, arg = 0)))),
         "factors\\[\\[1\\]\\]\\$carrier"),
    list(list(response = y, factors = list(list(columns = 2L, levels = 1025L),
                                           list(columns = 2L, levels = 1024L))), "cross table"),
    list(list(response = y, factors = list(list(columns = 2L, levels = 1048577L))),
         "factors\\[\\[1\\]\\] has 1048577 cells"),
    list(list(response = y, factors = list(list(columns = c(2L, 2L, 2L), levels = c(1000L, 1000L, 1000L)))),
         "cells; at most"),
    list(list(), "a response, an intercept or a dense column"),
    list(1:3, "terms must be a list")
  )
  for (case in refused)
    expect_error(Kestrova:::termsGram(x, case[[1]], threads = 1), case[[2]], label = case[[2]])
  layout <- list(intercept = TRUE, factors = list(list(columns = 2L, levels = 2L)))
  expect_error(Kestrova:::termsRowProduct(x, layout, c(1, 2), list(c(1, 2))), "coefficients must be")
  expect_error(Kestrova:::termsRowProduct(x, layout, 1, list(1)), "effects\\[\\[1\\]\\] must be")
  expect_error(Kestrova:::termsRowProduct(x, layout, 1, list()), "effects must be a list of 1")
  expect_error(Kestrova:::termsGram(x, list(response = y), rows = c(0, 9)), "rows must give")
})
