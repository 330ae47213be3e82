# Sets up what wexlin needs to run (not its test dependencies), fits the
# bundled ball-bearing data (four chains, run length set by convergence),
# prints the summary and the B10 life, and writes a figure of the traces and
# the Weibull probability plot (median ranks and the posterior band).
source("tools/setup.R")
library(wexlin)

fit <- weibull_mcmc(ball_bearings$time, seed = 2026)
print(summary(fit))

cat("\nB10 life (millions of revolutions by which 10% have failed):\n")
print(life_quantile(fit, 0.1), row.names = FALSE)

dir.create("output", showWarnings = FALSE)
path <- file.path("output", "ball_bearings.png")
grDevices::png(path, width = 1000, height = 1100, res = 110)
plot(fit, type = c("trace", "probability"))
invisible(grDevices::dev.off())
cat("\nFigure written to", normalizePath(path), "\n")
