# NIST's certified values for the well-conditioned StRD datasets. R CMD check
# runs the tests from a copy of the package, so the data are found through
# KESTROVA_NIST_DIR, or else beside the source tree; without them, skip.
nist_dir <- function() nist_data_dir()

nist_problem <- function(dir, name) {
    cert <- read.csv(file.path(dir, "certified.csv"))
    cert <- cert[cert$dataset == name, ]
    summary <- read.csv(file.path(dir, "certified_summary.csv"))
    data <- read.csv(file.path(dir, paste0(name, ".csv")))
    list(X = unname(model.matrix(as.formula(cert$model[1]), data)), y = data$y,
         coef = cert$certified_estimate, sd = cert$certified_sd,
         s = summary$resid_sd[summary$dataset == name])
}

# The relative error of the worst entry: all.equal's mean would let the small
# coefficients of a polynomial hide behind the large ones.
worst_error <- function(estimate, certified) max(abs(estimate - certified) / abs(certified))

test_that("the solvers reach NIST's certified values where the data allow it", {
    dir <- nist_dir()
    native <- compile_native("solver_family_caller.cpp")
    # These reach 12 or more digits on the coefficients and 14 on the
    # standard errors; 10 and 11 leave room for other platforms' rounding.
    # Pontius's condition number of 1e13 leaves the normal equations about
    # 11 digits and SymmEigen none: its threshold drops a direction.
    cases <- list(Norris = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  NoInt1 = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  NoInt2 = c("llt", "ldlt", "qr", "colpivqr", "svd", "symmeigen"),
                  Pontius = c("qr", "colpivqr", "svd"))
    for (name in names(cases)) {
        d <- nist_problem(dir, name)
        for (method in cases[[name]]) {
            fit <- native$fitNative(d$X, d$y, method)
            info <- paste(name, method)
            expect_lt(worst_error(fit$coef, d$coef), 1e-10, label = info)
            expect_lt(worst_error(d$s * fit$se, d$sd), 1e-11, label = info)
        }
    }
})
