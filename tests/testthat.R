library(testthat)
library(wexlin)

test_check("wexlin")
