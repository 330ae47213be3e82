# Sets everything up (missing dependencies, then wexlin from this checkout)
# and runs the test suite; ends with one line "N passed, N failed".
source("tools/setup.R")
source("tools/run-tests.R")
