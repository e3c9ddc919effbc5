# A one-factor bigLm fit of formula f to the big.matrix bm, on 1 and on 3
# threads, against fixest::feols on the same rows of the data.frame d:
# the rows, the coefficients, the iid, hetero and clustered vcov and the
# effects to 1e-8, and the two thread counts the same to the bit. With
# weights, column w weighs the rows. Returns the one-thread fit and feols's
# for the caller's own checks.
expectOneFactorAsFeols <- function(f, d, bm, weights, info) {
    fit <- function(threads)
        if (weights) bigLm(f, data = bm, weights = w, threads = threads) else bigLm(f, data = bm, threads = threads)
    one <- fit(1L)
    three <- fit(3L)
    args <- list(f, d, notes = FALSE)
    if (weights) args$weights <- ~w
    ref <- do.call(fixest::feols, args)
    expect_equal(nobs(one), nobs(ref), info = info)
    expect_equal(unname(coef(one)), unname(coef(ref)), tolerance = 1e-8, info = info)
    for (type in c("iid", "hetero", "cluster")) {
        expect_equal(unname(vcov(one, type = type)), unname(unclass(vcov(ref, vcov = type, attr = FALSE))),
                     tolerance = 1e-8, info = paste(info, type))
        expect_identical(vcov(three, type = type), vcov(one, type = type), info = paste(info, type))
    }
    expect_identical(coef(three), coef(one), info = info)
    expect_identical(fixef(three), fixef(one), info = info)
    fr <- fixest::fixef(ref)$g
    expect_equal(unname(fixef(one)$g[names(fr)]), unname(c(fr)), tolerance = 1e-8, info = info)
    list(fit = one, feols = ref)
}
