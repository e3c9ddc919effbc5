library(testthat)
library(Kestrova)

test_check("Kestrova")
