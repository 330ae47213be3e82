# Sets everything up and runs a small demonstration fit.
source("tools/setup.R")
library(wexlin)
set.seed(2026)
times <- c(17.88, 28.92, 33.00, 41.52, 42.12, 45.60, 48.48, 51.84, 51.96,
           54.12, 55.56, 67.80, 68.64, 68.64, 68.88, 84.12, 93.12, 98.64,
           105.12, 105.84, 127.92, 128.04, 173.40)
chains <- wexlin:::mcmc_kernel(20000L, 5000L, times, rep(1, 23), rep(0, 23),
                               FALSE, 0, 0)
summ <- t(vapply(chains, function(x) c(mean = mean(x), quantile(x, c(0.025, 0.975))),
                 numeric(3)))
print(round(summ, 3))
