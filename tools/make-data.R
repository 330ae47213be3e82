# Builds the bundled data sets in data/. Run from the repository root.
insulating_fluid <- data.frame(
  time = c(0.19, 0.78, 0.96, 1.31, 2.78, 4.85, 6.50, 7.35),
  event = 1,
  removed = c(0, 0, 3, 0, 3, 0, 0, 5)
)
ball_bearings <- data.frame(
  time = c(17.88, 28.92, 33.00, 41.52, 42.12, 45.60, 48.48, 51.84, 51.96,
           54.12, 55.56, 67.80, 68.64, 68.64, 68.88, 84.12, 93.12, 98.64,
           105.12, 105.84, 127.92, 128.04, 173.40)
)
save(insulating_fluid, file = "data/insulating_fluid.rda", compress = "bzip2")
save(ball_bearings, file = "data/ball_bearings.rda", compress = "bzip2")
