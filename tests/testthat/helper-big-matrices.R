# Fixtures and oracles for the big.matrix utilities.

# Loaded ahead, so that its start-up settings do not undo big()'s.
loadNamespace("bigmemory")

# The five element types: bigmemory's name, the width of the integer types
# (NA for the floating ones) and the R type of results.
element_types <- list(
  char    = list(type = "char",    bits = 8,  result = "character"),
  short   = list(type = "short",   bits = 16, result = "integer"),
  integer = list(type = "integer", bits = 32, result = "integer"),
  float   = list(type = "float",   bits = NA, result = "double"),
  double  = list(type = "double",  bits = NA, result = "double")
)

call_big <- function(name, ...) .Call(name, ..., PACKAGE = "Kestrova")

# The entry points read only through the pointer of a big.matrix that the
# package has seen: the R functions show it theirs, and the fixtures that
# hand @address to an entry point directly show it theirs here.
seen <- function(x) Kestrova:::checkBigMatrix(x, "x")

# A big.matrix of the given values; narrowing them to the type is intended.
big <- function(values, type = "double", nrow = NROW(values), ...) {
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old))
  seen(bigmemory::as.big.matrix(matrix(values, nrow), type = type, ...))
}

# Values that are exact in the type and whose sums and cross products base R
# forms exactly in double precision (every partial sum below 2^53), while the
# integer types' own arithmetic overflows.
table_values <- function(type, n = 5, p = 3) {
  set.seed(20240601)
  limit <- c(char = 127, short = 32767, integer = 2^25 - 1)[type]
  if (is.na(limit)) return(matrix(round(runif(n * p, -100, 100) * 4) / 4, n))
  matrix(round(runif(n * p, -limit, limit)), n)
}

# The one-byte string of a char value; the byte 0 gives "".
byte_string <- function(value) if (value %% 256 == 0) "" else rawToChar(as.raw(value %% 256))

# What an entry point returns for exact values computed by base R: wrapped
# into the type's width, then converted to the R type of its results. Dims
# are kept.
as_element_result <- function(values, type) {
  described <- element_types[[type]]
  if (!is.na(described$bits)) {
    m <- 2^described$bits
    values[] <- (values + m / 2) %% m - m / 2
  }
  switch(described$result,
    character = {
      out <- vapply(values, byte_string, "")
      dim(out) <- dim(values)
      out
    },
    integer = {
      values[values == -2^31] <- NA
      storage.mode(values) <- "integer"
      values
    },
    double = {
      storage.mode(values) <- "double"
      values
    }
  )
}

# A view with no rows (or no columns) of a shared big.matrix: bigmemory
# refuses to create such a matrix, but an existing view can be narrowed.
empty_view <- function(type, rows = TRUE, n = 2, p = 3) {
  parent <- bigmemory::big.matrix(n, p, type = type, init = 1, shared = TRUE)
  view <- bigmemory::sub.big.matrix(parent)
  if (rows) {
    bigmemory:::SetRowOffsetInfo(view@address, 0, 0)
  } else {
    bigmemory:::SetColumnOffsetInfo(view@address, 0, 0)
  }
  seen(view)
}

# The external pointer of a big.matrix after a save and reload: its address
# is null.
null_address <- function(x) unserialize(serialize(x@address, NULL))

# Runs `code` and checks that the big.matrix holds the same values after it.
expect_unchanged <- function(x, code) {
  before <- x[, , drop = FALSE]
  value <- code
  expect_identical(x[, , drop = FALSE], before)
  invisible(value)
}

# An error from an entry point, with its exact message and the class vector
# that R code can catch it by.
expect_cpp_error <- function(code, message, class = "Rcpp::exception") {
  err <- expect_error(code)
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}
