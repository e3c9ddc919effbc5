# Bad input of every kind, handed to every exported function and every .Call
# entry point. Each case runs in a child R process (tests/testthat/fuzz/
# child.R, which also builds the fixtures: X, y and big.matrices of it), so
# that a crash fails the case instead of ending the suite. A case expects an
# error whose message matches a pattern, or a value equal to base R's on
# X = x[,]; either way the matrices it touches must keep their bytes.

fuzz_cases <- list()
fuzz_case <- function(group, label, code, error = NULL, value = NULL, touches = "dbl",
                      tolerance = 1e-10, attributes = TRUE) {
    stopifnot(xor(is.null(error), is.null(value)))
    fuzz_cases[[length(fuzz_cases) + 1L]] <<- list(
        id = sprintf("case%04d", length(fuzz_cases) + 1L), group = group,
        label = paste(group, label, sep = ": "), code = code,
        expect = if (is.null(error)) "value" else "error", pattern = error, oracle = value,
        touches = touches, tolerance = tolerance, attributes = attributes)
}
# code with `arg` replaced by the value's expression
with_arg <- function(template, value) do.call(substitute, list(template, list(arg = value)))

# Values of a scalar argument that no function takes: wrong types, lengths 0
# and 2, missing and non-finite, negative, fractional and huge counts.
bad_types <- alist(chr = "a", list = list(1), null = NULL, fun = sum)
bad_lengths <- alist(len0 = logical(0), len0num = numeric(0), len2 = c(1, 1), len2lgl = c(TRUE, FALSE))
bad_numbers <- alist(na = NA, nan = NaN, inf = Inf, minf = -Inf, neg = -1, frac = 0.5,
                     huge = 2^31, vhuge = 1e300)

# The matrices that the summaries take, with their oracle on X = x[,].
matrix_inputs <- c("dbl", "int", "chr", "sht", "flt", "corner", "lastrow", "lastcol", "tail5",
                   "norows", "fb", "ro")
bad_matrices <- list(
    raw = "must be a big.matrix of type \"char\", \"short\", \"integer\", \"float\" or \"double\", not \"raw\"",
    sep = "separated columns is not supported",
    nil = "external pointer is not valid",
    cut = "the backing file .*cut.bin of the big.matrix holds 72 bytes, fewer than the 144 bytes")

# ---- the summaries and products ------------------------------------------
summaries <- list(colSums = quote(colSums(M[, , drop = FALSE], na.rm = TRUE)),
                  colMeans = quote(colMeans(M[, , drop = FALSE], na.rm = TRUE)),
                  colMins = quote(apply(M[, , drop = FALSE], 2, min, na.rm = TRUE)),
                  colMaxs = quote(apply(M[, , drop = FALSE], 2, max, na.rm = TRUE)))
for (f in names(summaries)) {
    fn <- as.name(f)
    for (m in matrix_inputs) {
        M <- as.name(m)
        oracle <- do.call(substitute, list(summaries[[f]], list(M = M)))
        fuzz_case(f, m, bquote(.(fn)(.(M), na.rm = TRUE)), value = oracle, touches = m)
    }
    for (m in names(bad_matrices))
        fuzz_case(f, m, bquote(.(fn)(.(as.name(m)))), error = bad_matrices[[m]], touches = m)
    for (v in c(bad_types, bad_lengths, bad_numbers, alist(cplx = 1i, one = 1)))
        fuzz_case(f, paste("na.rm =", deparse(v)), with_arg(bquote(.(fn)(dbl, na.rm = arg)), v),
                  error = "'na.rm' must be TRUE or FALSE, not ")
}
for (f in c("colSums", "colMeans")) {
    fn <- as.name(f)
    fuzz_case(f, "dims = 1L", bquote(.(fn)(dbl, dims = 1L)), value = bquote(.(fn)(X)))
    for (v in c(bad_types, bad_lengths, bad_numbers, alist(two = 2, zero = 0)))
        fuzz_case(f, paste("dims =", deparse(v)), with_arg(bquote(.(fn)(dbl, dims = arg)), v),
                  error = "'dims' must be 1 for a big.matrix, not ")
}

for (m in matrix_inputs)
    fuzz_case("crossprod", m, bquote(crossprod(.(as.name(m)))),
              value = bquote(crossprod(.(as.name(m))[, , drop = FALSE])), touches = m)
for (m in names(bad_matrices))
    fuzz_case("crossprod", m, bquote(crossprod(.(as.name(m)))), error = bad_matrices[[m]], touches = m)

products <- alist(right = M %*% v, left = v %*% M)
for (side in names(products)) {
    template <- products[[side]]
    length_of <- if (side == "right") quote(ncol) else quote(nrow)
    for (m in matrix_inputs) {
        M <- as.name(m)
        v <- bquote(seq_len(.(length_of)(.(M))) - 2)
        code <- do.call(substitute, list(template, list(M = M, v = v)))
        oracle <- do.call(substitute, list(template, list(M = bquote(.(M)[, , drop = FALSE]), v = v)))
        fuzz_case(paste("%*%", side), m, code, value = oracle, touches = m)
    }
    for (m in names(bad_matrices)) {
        v <- if (side == "right") quote(c(1, 2, 3)) else quote(as.numeric(1:6))
        code <- do.call(substitute, list(template, list(M = as.name(m), v = v)))
        fuzz_case(paste("%*%", side), m, code, error = bad_matrices[[m]], touches = m)
    }
    arg <- if (side == "right") "'y'" else "'x'"
    vectors <- alist(len0 = numeric(0), len2 = c(1, 2), len7 = 1:7, chr = c("a", "b", "c"),
                     list = list(1, 2, 3), mat = matrix(1, 3, 1), null = NULL)
    for (v in names(vectors)) {
        code <- do.call(substitute, list(template, list(M = quote(dbl), v = vectors[[v]])))
        fuzz_case(paste("%*%", side), paste("vector", v), code,
                  error = sprintf("%s must be a numeric vector of length [36], not |requires numeric/complex matrix/vector arguments|non-conformable", arg))
    }
    special <- if (side == "right") quote(c(NA, Inf, 1)) else quote(c(NA, NaN, Inf, -Inf, 1, 2))
    code <- do.call(substitute, list(template, list(M = quote(dbl), v = special)))
    oracle <- do.call(substitute, list(template, list(M = quote(X), v = special)))
    fuzz_case(paste("%*%", side), "NA, NaN and Inf in the vector", code, value = oracle, attributes = FALSE)
}

# ---- bigLm ---------------------------------------------------------------
lm_coef <- function(M, y) quote(stats::setNames(lm.fit(M, y)$coefficients, colnames(M)))
for (method in c("llt", "ldlt")) {
    for (m in c("dbl", "tail5", "fb", "ro")) {
        M <- as.name(m)
        fuzz_case("bigLm", paste(method, m),
                  bquote(coef(bigLm(.(M), y[seq_len(nrow(.(M)))], method = .(method)))),
                  value = bquote(stats::setNames(lm.fit(.(M)[, , drop = FALSE], y[seq_len(nrow(.(M)))])$coefficients,
                                                 colnames(.(M)))), touches = m)
    }
    fuzz_case("bigLm", paste(method, "n = p: sigma and se NaN, as lm"),
              with_arg(quote(unlist(bigLm(corner, 5, method = arg)[c("s", "se")])), method),
              value = quote(c(s = NaN, se = NaN)), touches = "corner", attributes = FALSE)
}
# The Gram of X * 1e-160 underflows; the QR factor does not.
fuzz_case("bigLm", "qr X * 1e-160",
          quote(coef(bigLm(as.big.matrix(X * 1e-160), y, method = "qr")) * 1e-160),
          value = quote(stats::setNames(lm.fit(X, y)$coefficients, colnames(X))), tolerance = 1e-3)
fuzz_case("bigLm", "llt with fewer rows than columns: lm's rank 1",
          quote(suppressWarnings(bigLm(lastrow, 1))$rank), value = quote(1L), touches = "lastrow")
fuzz_case("bigLm", "ldlt with fewer rows than columns: rank 1",
          quote(suppressWarnings(bigLm(lastrow, 1, method = "ldlt"))$rank), value = quote(1L), touches = "lastrow")
for (m in c("int", "chr", "sht", "flt"))
    fuzz_case("bigLm", m, bquote(coef(bigLm(.(as.name(m)), y[seq_len(nrow(.(as.name(m))))]))),
              value = bquote(stats::setNames(lm.fit(.(as.name(m))[, , drop = FALSE] + 0, y[seq_len(nrow(.(as.name(m))))])$coefficients,
                                             colnames(.(as.name(m))))), touches = m)
fuzz_case("bigLm", "raw", quote(bigLm(raw, y)), error = "'x' must be a big.matrix of type \"double\", .* not \"raw\"",
          touches = "raw")
for (m in c("sep", "nil", "cut"))
    fuzz_case("bigLm", m, bquote(bigLm(.(as.name(m)), y)), error = bad_matrices[[m]], touches = m)
for (v in alist(matrix = X, list = list(1), null = NULL, ptr = dbl@address, df = as.data.frame(X)))
    fuzz_case("bigLm", paste("x =", deparse(v)), with_arg(quote(bigLm(arg, y)), v),
              error = "'x' must be a big.matrix, not ")
ys <- list(
    list("length 5", quote(y[-1]), "'y' must have one value per row of 'x' \\(6\\), not 5"),
    list("length 7", quote(c(y, 1)), "'y' must have one value per row of 'x' \\(6\\), not 7"),
    list("length 0", quote(numeric(0)), "'y' must have one value per row of 'x' \\(6\\), not 0"),
    list("character", quote(as.character(y)), "'y' must be a numeric vector, not a character vector of length 6"),
    list("list", quote(as.list(y)), "'y' must be a numeric vector, not a list of length 6"),
    list("NULL", quote(NULL), "'y' must be a numeric vector, not NULL"),
    list("factor", quote(factor(y)), "'y' must be a numeric vector, not a factor of length 6"),
    list("6 x 2 matrix", quote(cbind(y, y)), "'y' must be a numeric vector, not a matrix of 6 rows and 2 columns"),
    list("NA and na.fail", quote(replace(y, 2, NA)), "missing values in object"),
    list("Inf", quote(replace(y, 1, Inf)), "'y' must hold finite values or NA, but holds 1 infinite values \\(the first, Inf, at row 1\\)"),
    list("-Inf", quote(replace(y, 4, -Inf)), "'y' must hold finite values or NA, but holds 1 infinite values \\(the first, -Inf, at row 4\\)"))
for (case in ys) fuzz_case("bigLm", paste("y", case[[1]]), with_arg(quote(bigLm(dbl, arg, na.action = na.fail)), case[[2]]),
                           error = case[[3]])
fuzz_case("bigLm", "y NA: the row leaves the fit", quote(coef(bigLm(dbl, replace(y, 2, NA)))),
          value = quote(lm.fit(X[-2, ], y[-2])$coefficients))
fuzz_case("bigLm", "y NaN: the row leaves the fit", quote(coef(bigLm(dbl, replace(y, 3, NaN)))),
          value = quote(lm.fit(X[-3, ], y[-3])$coefficients))
fuzz_case("bigLm", "y a 6 x 1 matrix", quote(coef(bigLm(dbl, cbind(y)))), value = quote(lm.fit(X, y)$coefficients))
fuzz_case("bigLm", "y logical", quote(coef(bigLm(dbl, y > 3))), value = quote(lm.fit(X, as.numeric(y > 3))$coefficients))
for (v in c(bad_types, bad_lengths, bad_numbers, alist(zero = 0, lgl = TRUE)))
    fuzz_case("bigLm", paste("blocks =", deparse(v)), with_arg(quote(bigLm(dbl, y, blocks = arg)), v),
              error = "'blocks' must be a single whole number between 1 and 2147483647, not |'blocks' must be a single whole number")
for (b in list(1, 2L, 6, 7, 1000))
    fuzz_case("bigLm", paste("blocks =", b), bquote(coef(bigLm(dbl, y, blocks = .(b)))),
              value = quote(lm.fit(X, y)$coefficients))
for (v in alist(svd = "svd", na = NA_character_, num = 1, len0 = character(0)))
    fuzz_case("bigLm", paste("method =", deparse(v)), with_arg(quote(bigLm(dbl, y, method = arg)), v),
              error = "'arg' (should be one of|must be of length 1|must be NULL or a character vector)")

fit_then <- function(code) bquote({ fit <- bigLm(dbl, y); .(code) })
for (m in c("raw", "nil", "cut"))
    fuzz_case("predict", paste("newdata", m), fit_then(bquote(predict(fit, .(as.name(m))))),
              error = if (m == "raw") "'newdata' must be a big.matrix of type \"double\", .* not \"raw\""
                      else bad_matrices[[m]], touches = m)
fuzz_case("predict", "newdata tail5", fit_then(quote(predict(fit, tail5))),
          value = quote(drop(X[-1, ] %*% lm.fit(X, y)$coefficients)), touches = "tail5", attributes = FALSE)
fuzz_case("predict", "newdata with 2 columns", fit_then(quote(predict(fit, X[, 1:2]))),
          error = "'newdata' lacks the columns c of the model matrix")

# ---- the .Call entry points ----------------------------------------------
# Every pointer that is not the live, seen pointer of a big.matrix.
bad_pointers <- list(
    s4 = list(quote(dbl), "expecting an external pointer"),
    number = list(1, "expecting an external pointer"),
    null = list(NULL, "expecting an external pointer"),
    nil = list(quote(nilptr), "external pointer is not valid"),
    foreign = list(quote(foreign), "expecting the external pointer of a big.matrix"),
    unseen = list(quote(unseen), "expecting the external pointer of a big.matrix"),
    separated = list(quote(sep@address), "separated columns is not supported"),
    cut = list(quote(cut@address), bad_matrices$cut))
entries <- list(
    colsums_big = list(quote(ep("colsums_big", P)), quote(colSums(X))),
    colmin_big = list(quote(ep("colmin_big", P)), quote(apply(X, 2, min))),
    colmax_big = list(quote(ep("colmax_big", P)), quote(apply(X, 2, max))),
    crossprod_big = list(quote(ep("crossprod_big", P)), quote(crossprod(X))),
    prod_vec_big = list(quote(ep("prod_vec_big", P, c(1, 2, 3))), quote(drop(X %*% c(1, 2, 3)))),
    prod_vec_big_right = list(quote(ep("prod_vec_big_right", as.numeric(1:6), P)), quote(drop(1:6 %*% X))),
    colsums_na_big = list(quote(ep("colsums_na_big", P, TRUE, 2L)), quote(colSums(X))),
    colmeans_na_big = list(quote(ep("colmeans_na_big", P, FALSE, 2L)), quote(colMeans(X))),
    colmin_na_big = list(quote(ep("colmin_na_big", P, TRUE, 2L)$values), quote(apply(X, 2, min))),
    colmax_na_big = list(quote(ep("colmax_na_big", P, FALSE, 2L)$values), quote(apply(X, 2, max))),
    crossprod_na_big = list(quote(ep("crossprod_na_big", P, 2L)), quote(crossprod(X))),
    prod_vec_na_big = list(quote(ep("prod_vec_na_big", P, c(1, 2, 3), 2L)), quote(X %*% c(1, 2, 3))),
    prod_vec_na_big_right = list(quote(ep("prod_vec_na_big_right", as.numeric(1:6), P, 2L)), quote(1:6 %*% X)),
    gram_big = list(quote(ep("gram_big", P, c(3L, 1L), TRUE, 0L, as.numeric(1:6), NULL, NULL, NULL, FALSE, NULL, 2L)$gram),
                    quote(unname(crossprod(cbind(1, X[, c(3, 1)], 1:6))))),
    rowprod_big = list(quote(ep("rowprod_big", P, 1:3, FALSE, c(1, 2, 3), NULL, 2L)), quote(drop(X %*% c(1, 2, 3)))),
    colprod_big = list(quote(ep("colprod_big", P, 1:3, as.numeric(1:6), 2L)), quote(drop(1:6 %*% X))),
    bigLm_Impl = list(quote(ep("bigLm_Impl", P, y, 1L, 1L)$coefficients), quote(lm.fit(X, y)$coefficients)))
raw_messages <- "Undefined type for provided big.matrix|type for provided big.matrix not available|Unavailable type for provided big.matrix"
for (e in names(entries)) {
    code <- entries[[e]][[1]]
    fuzz_case(e, "seen pointer", do.call(substitute, list(code, list(P = quote(dbl@address)))),
              value = entries[[e]][[2]], attributes = FALSE)
    fuzz_case(e, "read-only attached", do.call(substitute, list(code, list(P = quote(ro@address)))),
              value = entries[[e]][[2]], attributes = FALSE, touches = "ro")
    fuzz_case(e, "raw", do.call(substitute, list(code, list(P = quote(raw@address)))),
              error = raw_messages, touches = "raw")
    for (p in names(bad_pointers))
        fuzz_case(e, paste("pointer", p), do.call(substitute, list(code, list(P = bad_pointers[[p]][[1]]))),
                  error = bad_pointers[[p]][[2]], touches = if (p == "cut") "cut" else "dbl")
}
fuzz_case("register_big_matrix", "a big.matrix", quote(ep("register_big_matrix", dbl)), value = quote(TRUE))
fuzz_case("register_big_matrix", "a nil big.matrix", quote(ep("register_big_matrix", nil)), value = quote(FALSE),
          touches = character(0))
for (v in alist(ptr = dbl@address, foreign = foreign, number = 1, null = NULL, mat = X))
    fuzz_case("register_big_matrix", deparse(v), with_arg(quote(ep("register_big_matrix", arg)), v),
              error = "x must be a big.matrix \\(an S4 object of class \"big.matrix\"\\)")

# Scalar arguments of the entry points.
# The sums, means and extremes take a thread count after na_rm.
flag_entries <- list(colsums_na_big = list(2L), colmeans_na_big = list(2L), colmin_na_big = list(2L),
                     colmax_na_big = list(2L))
for (e in names(flag_entries)) {
    flag_call <- function(arg) as.call(c(list(quote(ep), e, quote(dbl@address), arg), flag_entries[[e]]))
    for (v in alist(na = NA, nan = NaN, inf = Inf, huge = 2^31, vhuge = 1e300))
        fuzz_case(e, paste("na_rm =", deparse(v)), flag_call(v), error = "na_rm must be TRUE or FALSE")
    for (v in c(bad_types, bad_lengths))
        fuzz_case(e, paste("na_rm =", deparse(v)), flag_call(v),
                  error = "expecting a single value|not compatible with requested type")
    for (v in alist(neg = -1, frac = 0.5))
        fuzz_case(e, paste("na_rm =", deparse(v)), flag_call(v), value = flag_call(v != 0))
}
# Thread counts of every entry point that takes one.
thread_entries <- list(
    crossprod_na_big = function(t) bquote(ep("crossprod_na_big", int@address, .(t))),
    colsums_na_big = function(t) bquote(ep("colsums_na_big", int@address, TRUE, .(t))),
    prod_vec_na_big = function(t) bquote(ep("prod_vec_na_big", int@address, c(1, 2, 3), .(t))),
    gram_big = function(t) bquote(ep("gram_big", int@address, 1:3, FALSE, 0L, NULL, NULL, NULL, NULL, FALSE, NULL, .(t))$gram),
    rowprod_big = function(t) bquote(ep("rowprod_big", int@address, 1:3, FALSE, c(1, 2, 3), NULL, .(t))))
thread_values <- list(crossprod_na_big = quote(crossprod(X)), colsums_na_big = quote(colSums(X, na.rm = TRUE)),
                      prod_vec_na_big = quote(X %*% c(1, 2, 3)), gram_big = quote(unname(crossprod(X))),
                      rowprod_big = quote(drop(X %*% c(1, 2, 3))))
for (e in names(thread_entries)) {
    for (v in alist(zero = 0, frac = 0.5, neg = -1, na = NA, nan = NaN, inf = Inf, huge = 2^31, vhuge = 1e300))
        fuzz_case(e, paste("threads =", deparse(v)), thread_entries[[e]](v),
                  error = "threads must be a whole number of at least 1", touches = "int")
    for (v in c(bad_types, bad_lengths))
        fuzz_case(e, paste("threads =", deparse(v)), thread_entries[[e]](v),
                  error = "expecting a single value|not compatible with requested type", touches = "int")
    for (v in list(1L, 3L, 2147483647L))
        fuzz_case(e, paste("threads =", v), thread_entries[[e]](v), value = thread_values[[e]], touches = "int",
                  attributes = FALSE)
}
# The engine's design arguments.
gram_call <- function(columns = quote(1:3), intercept = FALSE, ycol = 0L, y = NULL, offset = NULL, mask = NULL,
                      w = NULL, drop = FALSE, rows = NULL)
    bquote(ep("gram_big", dbl@address, .(columns), .(intercept), .(ycol), .(y), .(offset), .(mask), .(w), .(drop),
              .(rows), 1L))
design_errors <- list(
    list(gram_call(columns = 4L), "columns must be column numbers of the big.matrix"),
    list(gram_call(columns = 0L), "columns must be column numbers of the big.matrix"),
    list(gram_call(columns = NA_integer_), "columns must be column numbers of the big.matrix"),
    list(gram_call(columns = c(1, 2)), "columns must be an integer vector"),
    list(gram_call(intercept = NA), "intercept must be TRUE or FALSE"),
    list(gram_call(intercept = 1L), "intercept must be TRUE or FALSE"),
    list(gram_call(ycol = 4L), "response_column must be 0 or a column number of the big.matrix"),
    list(gram_call(ycol = -1L), "response_column must be 0 or a column number of the big.matrix"),
    list(gram_call(ycol = 1L, y = as.numeric(1:6)), "give the response as a column or as a vector, not both"),
    list(gram_call(y = 1:6), "response must be NULL or a double vector with one value per row"),
    list(gram_call(y = c(1, 2)), "response must be NULL or a double vector with one value per row"),
    list(gram_call(offset = 1), "offset must be NULL or a double vector with one value per row"),
    list(gram_call(w = rep(1, 7)), "weights must be NULL or a double vector with one value per row"),
    list(gram_call(mask = rep(1L, 6)), "mask must be NULL or a logical vector with one value per row"),
    list(gram_call(drop = NA), "drop_incomplete must be TRUE or FALSE"),
    list(gram_call(rows = c(0L, 6L)), "rows must be NULL or a double vector c\\(first, end\\)"),
    list(gram_call(rows = c(3, 2)), "rows must give 0 <= first <= end <= the row count"),
    list(gram_call(rows = c(0, 7)), "rows must give 0 <= first <= end <= the row count"),
    list(gram_call(rows = c(0.5, 2)), "rows must give 0 <= first <= end <= the row count"),
    list(gram_call(rows = c(NA, 2)), "rows must give 0 <= first <= end <= the row count"))
for (k in seq_along(design_errors))
    fuzz_case("gram_big", paste("design", k), design_errors[[k]][[1]], error = design_errors[[k]][[2]])
fuzz_case("gram_big", "no columns, rows 2 to 4", as.call(list(quote(`$`), gram_call(columns = integer(0), intercept = TRUE, rows = c(1, 4)), quote(gram))),
          value = quote(matrix(3, 1, 1)), attributes = FALSE)

vector_entries <- list(prod_vec_big = quote(ep("prod_vec_big", dbl@address, V)),
                       prod_vec_big_right = quote(ep("prod_vec_big_right", V, dbl@address)),
                       prod_vec_na_big = quote(ep("prod_vec_na_big", dbl@address, V, 1L)),
                       prod_vec_na_big_right = quote(ep("prod_vec_na_big_right", V, dbl@address, 1L)))
for (e in names(vector_entries))
    for (v in alist(len0 = numeric(0), len2 = c(1, 2), len7 = as.numeric(1:7), int = 1:3, chr = c("a", "b", "c"),
                    list = list(1, 2, 3), null = NULL))
        fuzz_case(e, paste("vector", deparse(v)), do.call(substitute, list(vector_entries[[e]], list(V = v))),
                  error = "Dimensions imcompatible|y must have one value per (row|column) of the big.matrix|Wrong R type for mapped vector|not compatible with requested type")

impl <- function(...) as.call(c(list(quote(ep), "bigLm_Impl", quote(dbl@address)), list(...)))
for (v in alist(two = 2L, neg = -1, na = NA, nan = NaN, inf = Inf, huge = 2^31))
    fuzz_case("bigLm_Impl", paste("type =", deparse(v)), impl(quote(y), v, 1L), error = "invalid type")
for (v in c(bad_types, bad_lengths))
    fuzz_case("bigLm_Impl", paste("type =", deparse(v)), impl(quote(y), v, 1L),
              error = "expecting a single value|not compatible with requested type")
for (v in c(bad_types, bad_lengths))
    fuzz_case("bigLm_Impl", paste("blocks =", deparse(v)), impl(quote(y), 1L, v),
              error = "expecting a single value|not compatible with requested type")
for (v in c(bad_numbers, alist(zero = 0, many = 1000L, max = 2147483647L)))
    fuzz_case("bigLm_Impl", paste("blocks =", deparse(v)), as.call(list(quote(`$`), impl(quote(y), 1L, v), quote(coefficients))),
              value = quote(lm.fit(X, y)$coefficients), attributes = FALSE)
for (v in alist(len5 = y[-1], len0 = numeric(0), chr = as.character(y), list = as.list(y), null = NULL))
    fuzz_case("bigLm_Impl", paste("y", deparse(v)), impl(v, 1L, 1L),
              error = "size mismatch|not compatible with requested type")
fuzz_case("bigLm_Impl", "llt with fewer rows than columns",
          quote(ep("bigLm_Impl", lastrow@address, 1, 0L, 1L)),
          error = "method llt needs at least as many rows as columns: X has 1 rows and 3 columns", touches = "lastrow")
fuzz_case("bigLm_Impl", "integer y", as.call(list(quote(`$`), impl(quote(as.integer(y)), 0L, 1L), quote(coefficients))),
          value = quote(lm.fit(X, y)$coefficients), attributes = FALSE)

# ---- running them ----------------------------------------------------------
# Runs the cases in `batches` child processes, one after the other. When a
# child dies, the first case of its batch without a result is the one that
# killed it; the rest of the batch goes on in a new child.
run_fuzz <- function(cases, batches = 6L) {
    work <- tempfile("kestrova-fuzz-")
    dir.create(work)
    on.exit(unlink(work, recursive = TRUE))
    script <- test_path("fuzz", "child.R")
    env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
             "OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2")
    result_file <- function(case) file.path(work, paste0(case$id, ".rds"))
    results <- vector("list", length(cases))
    batch <- rep(seq_len(batches), length.out = length(cases))
    for (b in seq_len(batches)) {
        pending <- which(batch == b)
        while (length(pending)) {
            file <- file.path(work, "cases.rds")
            log <- file.path(work, "child.log")
            saveRDS(cases[pending], file)
            system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(file), shQuote(work)),
                    stdout = log, stderr = log, env = env)
            done <- file.exists(vapply(cases[pending], result_file, ""))
            for (i in pending[done]) results[[i]] <- readRDS(result_file(cases[[i]]))
            if (all(done)) break
            killer <- pending[which(!done)[1L]]
            results[[killer]] <- list(kind = "crash", log = tail(readLines(log), 20L))
            pending <- pending[-seq_len(which(!done)[1L])]
        }
    }
    results
}

test_that("every function and entry point refuses bad input clearly, or answers as base R, and leaves the matrix alone", {
    results <- run_fuzz(fuzz_cases)
    for (i in seq_along(fuzz_cases)) {
        case <- fuzz_cases[[i]]
        r <- results[[i]]
        info <- paste(case$label, "--", deparse1(case$code))
        if (r$kind == "crash") {
            fail(paste("the child process died in", info, "\n", paste(r$log, collapse = "\n")))
            next
        }
        expect_identical(r$kind, case$expect, label = info, info = r$message)
        if (r$kind == "error" && case$expect == "error")
            expect_match(r$message, case$pattern, info = info)
        if (r$kind == "value" && case$expect == "value")
            expect_true(r$equal, label = info, info = r$message)
        expect_true(r$unchanged, label = paste("bytes unchanged by", info))
    }
})
