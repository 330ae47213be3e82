# Installs what wexlin needs that this machine lacks, then wexlin itself from
# this checkout (the working directory). Sourced by tools/demo.R (what the
# package needs to run) and tools/test.R (that and the test dependencies).
#
#   Rscript tools/setup.R            # what the package needs to run
#   Rscript tools/setup.R --tests    # ... and what the tests need
#   Rscript tools/setup.R --all      # ... and every Suggests (R CMD check)
#
# The lists come from DESCRIPTION: Depends, Imports and LinkingTo to run; for
# the tests, the Suggests that tests/ refers to (testthat always). Packages are
# installed with their dependencies from the CRAN mirror in
# getOption("repos"), in parallel over getOption("Ncpus") or the environment
# variable WEXLIN_NCPUS (default: all cores), into the first writable library
# (the user library is created when no library is writable).
local({
  root <- getwd()
  if (!file.exists(file.path(root, "DESCRIPTION")) ||
      !file.exists(file.path(root, "src", "sampler.cpp"))) {
    stop("run this from the root of the wexlin checkout", call. = FALSE)
  }
  args <- commandArgs(trailingOnly = TRUE)
  purpose <- getOption("wexlin.setup", "run")
  if ("--tests" %in% args) purpose <- "tests"
  if ("--all" %in% args) purpose <- "all"

  say <- function(...) message(sprintf(...))

  # Name a missing compiler before anything is built: every path below
  # compiles C++ (Rcpp, RcppArmadillo and wexlin's sampler).
  check_compiler <- function() {
    r <- file.path(R.home("bin"), "R")
    cxx <- tryCatch(system2(r, c("CMD", "config", "CXX"), stdout = TRUE, stderr = FALSE),
                    error = function(e) character(), warning = function(w) character())
    cxx <- trimws(paste(cxx, collapse = " "))
    tool <- strsplit(cxx, "[[:space:]]+")[[1]][1]
    if (is.na(tool) || !nzchar(tool) || !nzchar(Sys.which(tool))) {
      stop(sprintf(paste0(
        "no C++ compiler: R compiles C++ with '%s' (R CMD config CXX), which is ",
        "not on the PATH. wexlin and its dependencies Rcpp and RcppArmadillo are ",
        "C++; install a compiler first (Debian/Ubuntu: apt-get install g++; ",
        "Fedora: dnf install gcc-c++; macOS: xcode-select --install; ",
        "Windows: Rtools)."), if (nzchar(cxx)) cxx else "nothing"), call. = FALSE)
    }
  }

  # "pkg (>= 1.0)" entries of a DESCRIPTION field, as name -> constraint.
  parse_field <- function(desc, field) {
    if (!field %in% colnames(desc) || is.na(desc[1, field])) return(character())
    items <- trimws(strsplit(desc[1, field], ",")[[1]])
    items <- items[nzchar(items)]
    name <- sub("^([A-Za-z0-9.]+).*$", "\\1", items)
    constraint <- ifelse(grepl("\\(", items), sub("^[^(]*\\((.*)\\).*$", "\\1", items), "")
    stats::setNames(trimws(constraint), name)
  }

  # The Suggests that the tests use: named with ::, library(), require(),
  # requireNamespace() or skip_if_not_installed() anywhere under tests/.
  test_suggests <- function(suggests) {
    files <- list.files(file.path(root, "tests"), pattern = "\\.[Rr]$",
                        recursive = TRUE, full.names = TRUE)
    code <- unlist(lapply(files, readLines, warn = FALSE))
    used <- vapply(names(suggests), function(p) {
      q <- gsub(".", "\\.", p, fixed = TRUE)
      pattern <- sprintf(paste0("(^|[^A-Za-z0-9._])%s:::?|",
                                "(library|require|requireNamespace|skip_if_not_installed)",
                                "\\([\"']?%s[\"')]"), q, q)
      any(grepl(pattern, code))
    }, logical(1))
    suggests[used | names(suggests) == "testthat"]
  }

  desc <- read.dcf(file.path(root, "DESCRIPTION"))
  base <- rownames(utils::installed.packages(priority = "base"))
  wanted <- c(parse_field(desc, "Depends"), parse_field(desc, "Imports"),
              parse_field(desc, "LinkingTo"))
  suggests <- parse_field(desc, "Suggests")
  if (purpose == "tests") wanted <- c(wanted, test_suggests(suggests))
  if (purpose == "all") wanted <- c(wanted, suggests)
  wanted <- wanted[!names(wanted) %in% c("R", base)]
  wanted <- wanted[!duplicated(names(wanted))]

  check_compiler()

  # The first writable library, other than R's own; else the user library,
  # created as R itself would offer to.
  writable <- function(p) dir.exists(p) && file.access(p, 2) == 0
  candidates <- setdiff(normalizePath(.libPaths(), mustWork = FALSE),
                        normalizePath(.Library, mustWork = FALSE))
  lib <- Filter(writable, candidates)[1]
  if (is.na(lib)) {
    user <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1]][1]
    if (!is.na(user) && nzchar(user) && dir.create(user, recursive = TRUE, showWarnings = FALSE)) {
      lib <- normalizePath(user)
      say("Created the user library %s", lib)
    } else if (writable(.Library)) {
      lib <- normalizePath(.Library)
    } else {
      stop("no writable R library: set R_LIBS_USER to a directory you can write to",
           call. = FALSE)
    }
  }
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

  satisfied <- function(pkg, constraint) {
    path <- find.package(pkg, quiet = TRUE)
    if (length(path) == 0) return(FALSE)
    if (!nzchar(constraint)) return(TRUE)
    op <- sub("^([<>=!]+).*$", "\\1", constraint)
    version <- trimws(sub("^[<>=!]+", "", constraint))
    have <- packageVersion(pkg, lib.loc = dirname(path[1]))
    isTRUE(do.call(op, list(have, package_version(version))))
  }
  missing <- names(wanted)[!mapply(satisfied, names(wanted), wanted)]

  if (length(missing) > 0) {
    repos <- getOption("repos")
    if (is.null(repos) || any(repos == "@CRAN@")) {
      # The first mirror of R's own list, read from R's installation.
      utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
      repos <- getOption("repos")
    }
    db <- utils::available.packages()
    # What the missing packages need, recursively: every package absent or
    # older than a version asked for on the way. An older copy in a site
    # library (pillar 1.8.1 where bench asks for 1.10.1) would otherwise be
    # kept, and the install would stop when the new package first loads.
    todo <- character()
    absent <- character()
    queue <- stats::setNames(missing, rep("wexlin", length(missing)))
    while (length(queue) > 0) {
      pkg <- queue[[1]]
      by <- names(queue)[1]
      queue <- queue[-1]
      if (pkg %in% todo) next
      if (!pkg %in% rownames(db)) {
        absent <- c(absent, sprintf("%s (for %s)", pkg, by))
        next
      }
      todo <- c(todo, pkg)
      needs <- unlist(lapply(c("Depends", "Imports", "LinkingTo"), parse_field,
                             desc = db[pkg, , drop = FALSE]))
      needs <- needs[!names(needs) %in% c("R", base)]
      stale <- as.character(names(needs)[!mapply(satisfied, names(needs), needs)])
      stale <- setdiff(stale, todo)
      queue <- c(queue, stats::setNames(stale, rep(pkg, length(stale))))
    }
    # wexlin's own dependencies among them, and such as a package whose
    # current version needs a newer R than this one (the repositories list
    # only those this R can install).
    if (length(absent) > 0) {
      stop("needed but not on the package repositories (", paste(repos, collapse = ", "),
           ") for this R (", getRversion(), "): ", paste(unique(absent), collapse = ", "),
           call. = FALSE)
    }

    # fs (under testthat) builds against libuv; without its headers, fs's own
    # switch makes it build the copy it bundles.
    if (Sys.info()[["sysname"]] == "Linux" && "fs" %in% todo &&
        !nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) {
      headers <- any(file.exists(file.path(c("/usr/include", "/usr/local/include"), "uv.h")))
      if (!headers && nzchar(Sys.which("pkg-config"))) {
        headers <- system2("pkg-config", c("--exists", "libuv")) == 0
      }
      if (!headers) {
        say("libuv headers not found: fs will build its bundled libuv (USE_BUNDLED_LIBUV=1)")
        Sys.setenv(USE_BUNDLED_LIBUV = "1")
      }
    }

    ncpus <- suppressWarnings(as.integer(Sys.getenv("WEXLIN_NCPUS")))
    if (is.na(ncpus)) ncpus <- as.integer(getOption("Ncpus", 1L))
    if (is.na(ncpus) || ncpus <= 1L) ncpus <- parallel::detectCores()
    if (is.na(ncpus) || ncpus < 1L) ncpus <- 1L
    say("Installing %d packages into %s (%s, %d in parallel, from source where the mirror has no binaries):\n  %s",
        length(todo), lib, c(run = "to run wexlin", tests = "to run wexlin and its tests",
                             all = "to run and check wexlin")[[purpose]],
        ncpus, paste(strwrap(paste(sort(todo), collapse = " "), 76), collapse = "\n  "))
    logs <- file.path(tempdir(), "wexlin-setup-logs")
    started <- proc.time()[["elapsed"]]
    withCallingHandlers(
      utils::install.packages(todo, lib = lib, available = db, dependencies = FALSE,
                              Ncpus = ncpus, quiet = TRUE, keep_outputs = logs),
      warning = function(w) {
        message("  ", conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    failed <- todo[!vapply(todo, function(p) length(find.package(p, quiet = TRUE)) > 0, logical(1))]
    if (length(failed) > 0) {
      for (p in failed) {
        out <- file.path(logs, paste0(p, ".out"))
        if (file.exists(out)) {
          message("---- end of the install log of ", p, " ----")
          message(paste(utils::tail(readLines(out, warn = FALSE), 40), collapse = "\n"))
        }
      }
      stop("could not install: ", paste(failed, collapse = ", "), call. = FALSE)
    }
    say("Installed %d packages in %.0f s", length(todo), proc.time()[["elapsed"]] - started)
  }

  say("Installing wexlin from %s into %s", root, lib)
  log <- tempfile("wexlin-install", fileext = ".log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)),
                      shQuote(root)),
                    stdout = log, stderr = log)
  if (status != 0) {
    message(paste(readLines(log, warn = FALSE), collapse = "\n"))
    stop("installing wexlin failed", call. = FALSE)
  }
})
