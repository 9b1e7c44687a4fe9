library(testthat)
library(kestle)

test_check("kestle")
