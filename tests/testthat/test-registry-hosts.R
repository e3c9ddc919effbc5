# No file of the repository names a package registry's host: packages are
# named by name, and come from the repositories the user's R and apt are
# configured with. The hosts are read from this machine's configuration, so
# this file names none either.

# The checkout this test file sits in, or NULL when it runs from a copy (as
# R CMD check runs the tests) or from an installed package.
repository_root <- function(from = getwd()) {
  dir <- normalizePath(from, mustWork = FALSE)
  repeat {
    if (file.exists(file.path(dir, "DESCRIPTION")) && file.exists(file.path(dir, ".git")) &&
        any(grepl("^Package: *Kestrova *$", readLines(file.path(dir, "DESCRIPTION"), warn = FALSE))))
      return(dir)
    parent <- dirname(dir)
    if (parent == dir) return(NULL)
    dir <- parent
  }
}

hosts_in <- function(text) {
  urls <- regmatches(text, gregexpr("[A-Za-z][A-Za-z0-9+.-]*://[^/[:space:]\"'<>]+", text))
  hosts <- sub("^[^:]+://", "", unlist(urls))
  hosts <- sub("^[^@]*@", "", hosts)      # user:password@
  hosts <- sub(":[0-9]*$", "", hosts)     # :port
  tolower(hosts[nzchar(hosts)])
}

# The hosts of R's repositories and of apt's sources, with the domain each
# lies in (so that another host of the same registry is caught too, as a
# mirror of it would be).
configured_hosts <- function() {
  apt <- c("/etc/apt/sources.list",
           Sys.glob("/etc/apt/sources.list.d/*.list"), Sys.glob("/etc/apt/sources.list.d/*.sources"))
  text <- c(unname(unlist(getOption("repos"))),
            unlist(lapply(apt[file.exists(apt)], readLines, warn = FALSE)))
  hosts <- unique(hosts_in(text))
  hosts <- hosts[grepl("[.]", hosts) & !hosts %in% c("localhost", "127.0.0.1")]
  labels <- strsplit(hosts, ".", fixed = TRUE)
  domains <- vapply(labels[lengths(labels) > 2L], function(l) paste(utils::tail(l, 2L), collapse = "."), "")
  unique(c(hosts, domains))
}

repository_files <- function(root) {
  files <- suppressWarnings(system2("git", c("-C", shQuote(root), "ls-files", "--cached", "--others",
                                             "--exclude-standard"), stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(files, "status"))) skip("git cannot list the repository's files")
  files <- unique(files)
  files[file.exists(file.path(root, files)) & !dir.exists(file.path(root, files))]
}

test_that("the host finder reads hosts as apt and R write them", {
  expect_identical(hosts_in(c("deb http://a.example.org/debian main",
                              "URIs: https://user:pw@b.example.net:8080/x y",
                              "no host here", "file:///local")),
                   c("a.example.org", "b.example.net"))
})

test_that("no file of the repository names a package registry's host", {
  root <- repository_root()
  if (is.null(root)) skip("not run from a checkout of the repository")
  hosts <- configured_hosts()
  if (!length(hosts)) skip("no package repository is configured on this machine")
  files <- repository_files(root)
  expect_gt(length(files), 10)
  named <- character()
  for (file in files) {
    bytes <- readBin(file.path(root, file), "raw", file.size(file.path(root, file)))
    if (any(bytes == as.raw(0L))) next   # binary
    text <- tolower(rawToChar(bytes))
    for (host in hosts)
      if (grepl(host, text, fixed = TRUE)) named <- c(named, sprintf("%s names %s", file, host))
  }
  expect(length(named) == 0L, paste(c("registry hosts named in the repository:", named), collapse = "\n"))
})
