# glmnet exports a bigGlm of its own and registers print.bigGlm: a fit whose
# class were "bigGlm" would be printed by whichever package was loaded last.
# Kestrova's fits have classes of its own name; each package's fit must
# print, summarise and predict in either load order, in a fresh R process.

collision_script <- '
args <- commandArgs(TRUE)
out <- args[[1L]]
for (p in args[-1L]) suppressPackageStartupMessages(library(p, character.only = TRUE))
set.seed(7)
d <- data.frame(a = rnorm(200), b = rnorm(200))
d$y <- rbinom(200, 1, plogis(0.5 + d$a - d$b))
d$z <- 1 + d$a + rnorm(200)
bm <- bigmemory::as.big.matrix(as.matrix(d))
res <- list()
g <- Kestrova::bigGlm(y ~ a + b, data = bm, family = binomial(), threads = 1)
l <- Kestrova::bigLm(z ~ a + b, data = bm, threads = 1)
res$kestrova_class <- c(class(g), class(l))
res$kestrova_print <- c(paste(capture.output(print(g)), collapse = "\n"),
                        paste(capture.output(print(l)), collapse = "\n"))
res$kestrova_summary <- list(coef(summary(g)), coef(summary(l)))
res$kestrova_predict <- list(predict(g, d[1:5, ], type = "response"), predict(l, d[1:5, ]))
X <- as.matrix(d[, c("a", "b")])
n <- glmnet::bigGlm(X, d$y, family = "binomial")
res$glmnet_print <- paste(capture.output(print(n)), collapse = "\n")
res$glmnet_predict <- drop(predict(n, X[1:5, ], type = "response"))
saveRDS(res, out)
'

test_that("Kestrova's and glmnet's fits keep their own methods in either load order", {
  skip_if_not_installed("glmnet")
  script <- tempfile(fileext = ".R")
  writeLines(collision_script, script)
  on.exit(unlink(script))
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  d <- local({
    set.seed(7)
    d <- data.frame(a = rnorm(200), b = rnorm(200))
    d$y <- rbinom(200, 1, plogis(0.5 + d$a - d$b))
    d$z <- 1 + d$a + rnorm(200)
    d
  })
  g <- glm(y ~ a + b, data = d, family = binomial())
  l <- lm(z ~ a + b, data = d)
  for (order in list(c("glmnet", "Kestrova"), c("Kestrova", "glmnet"))) {
    label <- paste(order, collapse = " then ")
    out <- tempfile(fileext = ".rds")
    log <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script), shQuote(out), order),
                                    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs))))
    expect(is.null(attr(log, "status")) && file.exists(out),
           sprintf("the child R process for %s failed:\n%s", label, paste(log, collapse = "\n")))
    if (!file.exists(out)) next
    res <- readRDS(out)
    unlink(out)
    expect_false(any(c("bigGlm", "bigLm") %in% res$kestrova_class), label = label)
    expect_match(res$kestrova_print[1], "Residual Deviance", label = label)
    expect_match(res$kestrova_print[2], "Coefficients:", label = label)
    expect_equal(res$kestrova_summary[[1]], coef(summary(g)), tolerance = 1e-6, label = label)
    expect_equal(res$kestrova_summary[[2]], coef(summary(l)), tolerance = 1e-8, label = label)
    expect_equal(unname(res$kestrova_predict[[1]]),
                 unname(predict(g, d[1:5, ], type = "response")), tolerance = 1e-6)
    expect_equal(unname(res$kestrova_predict[[2]]), unname(predict(l, d[1:5, ])), tolerance = 1e-8)
    # glmnet's own fit still prints and predicts by its methods.
    expect_false(grepl("Residual Deviance", res$glmnet_print), label = label)
    expect_length(res$glmnet_predict, 5)
  }
})
