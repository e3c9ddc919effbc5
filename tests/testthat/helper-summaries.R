# Fixtures for the colSums, colMeans, colMins, colMaxs, crossprod and %*%
# methods, whose oracle is base R on x[, , drop = FALSE].

# What to write into a big.matrix of the type for x[,] to read NA back:
# bigmemory's float NA is FLT_MIN (2^-126), and an NA written into a float
# matrix is stored as NaN instead.
missing_value <- function(type) if (type == "float") 2^-126 else NA

floating_types <- c("float", "double")

# A 6 x 4 big.matrix of the type, of table_values(), named r1..r6 and a..d.
# With `missing`, column a stays complete, b has an NA in row 2, and c and d
# an NA each with, in the floating types, a NaN before it (c) or after it (d):
# base R's sums of the two columns differ, NaN for c and NA for d, and since
# c's NaN and d's NA share row 3, so do its entries (c, d) and (d, c) of the
# cross product.
summary_fixture <- function(type, missing = FALSE) {
  values <- table_values(type, n = 6, p = 4)
  dimnames(values) <- list(paste0("r", 1:6), c("a", "b", "c", "d"))
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old))
  x <- bigmemory::as.big.matrix(values, type = type)
  if (missing) {
    na <- missing_value(type)
    nan <- if (type %in% floating_types) NaN else na
    x[2, "b"] <- na
    x[3, "c"] <- nan
    x[5, "c"] <- na
    x[3, "d"] <- na
    x[6, "d"] <- nan
  }
  seen(x)
}

# Every element type, with and without missing values, as the whole matrix
# and as a view that skips its first row and column (so both offsets are
# honoured, and the view starts on the NA of column b).
summary_cases <- function() {
  cases <- list()
  for (type in names(element_types)) {
    for (missing in c(FALSE, TRUE)) {
      x <- summary_fixture(element_types[[type]]$type, missing)
      view <- bigmemory::sub.big.matrix(x, firstRow = 2, firstCol = 2)
      label <- paste(type, if (missing) "with NA" else "without NA")
      cases[[length(cases) + 1]] <- list(x = x, info = paste(label, "matrix"))
      cases[[length(cases) + 1]] <- list(x = view, info = paste(label, "view"))
    }
  }
  cases
}

# A big.matrix whose elements cannot be read into R: every `[` method of
# big.matrix is replaced by an error, so a method that built x[,] (or any
# part of it) in R fails on it.
unreadable_class <- local({
  env <- new.env()
  generator <- methods::setClass("unreadableBigMatrix", contains = "big.matrix", where = env)
  for (method in methods::findMethods("[", classes = "big.matrix")) {
    signature <- stats::setNames(as.character(method@defined), names(method@defined))
    signature[["x"]] <- "unreadableBigMatrix"
    methods::setMethod("[", do.call(methods::signature, as.list(signature)),
                       function(x, i, j, ..., drop = TRUE) stop("the elements were read into R"),
                       where = env)
  }
  generator
})
unreadable <- function(x) unreadable_class(x)
