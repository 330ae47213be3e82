# Sets everything up (what wexlin and its tests need that is missing, then
# wexlin from this checkout) and runs the test suite; ends with one line
# "N passed, N failed".
options(wexlin.setup = "tests")
source("tools/setup.R")
source("tools/run-tests.R")
