# Argument checks shared by the exported functions. Each raises a condition of
# class `wexlin_error` whose message names the argument and says what is
# wrong with it; `call` is the user's call of the exported function.

wexlin_abort <- function(message, call = NULL) {
  stop(structure(
    class = c("wexlin_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# A short description of a value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.list(x)) return("a list")
  if (!is.atomic(x)) return(sprintf("an object of type %s", typeof(x)))
  if (is.matrix(x)) return(sprintf("a %d x %d matrix", nrow(x), ncol(x)))
  if (length(x) != 1) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.character(x)) {
    return(if (is.na(x)) "NA" else sprintf("the string \"%s\"", x))
  }
  format(x)
}

is_number <- function(x) {
  is.numeric(x) && !is.factor(x) && length(x) == 1 && !is.na(x)
}

check_whole <- function(x, arg, min, max = .Machine$integer.max, call = NULL) {
  if (!is_number(x) || !is.finite(x) || x != round(x) || x < min || x > max) {
    range <- if (max == .Machine$integer.max) {
      sprintf("of at least %d", as.integer(min))
    } else {
      sprintf("from %d to %d", as.integer(min), as.integer(max))
    }
    wexlin_abort(sprintf("`%s` must be a whole number %s, not %s.",
                         arg, range, describe(x)), call)
  }
  invisible(as.integer(x))
}

check_seed <- function(seed, call = NULL) {
  if (is.null(seed)) return(NULL)
  if (!is_number(seed) || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max) {
    wexlin_abort(sprintf("`seed` must be NULL or one whole number, not %s.",
                         describe(seed)), call)
  }
  as.integer(seed)
}

check_positive_number <- function(x, arg, call = NULL) {
  if (!is_number(x) || !is.finite(x) || x <= 0) {
    wexlin_abort(sprintf("`%s` must be one positive finite number, not %s.",
                         arg, describe(x)), call)
  }
  invisible(as.double(x))
}

check_non_negative_number <- function(x, arg, call = NULL) {
  if (!is_number(x) || !is.finite(x) || x < 0) {
    wexlin_abort(sprintf("`%s` must be one non-negative finite number, not %s.",
                         arg, describe(x)), call)
  }
  invisible(as.double(x))
}

check_level <- function(level, call = NULL) {
  if (!is_number(level) || level <= 0 || level >= 1) {
    wexlin_abort(sprintf("`level` must be one number between 0 and 1, not %s.",
                         describe(level)), call)
  }
  invisible(level)
}

# Fails with "`arg` must <requirement>: element i is <value>." at the first
# element of `values` for which `bad` is TRUE.
check_elements <- function(values, bad, arg, requirement, call = NULL) {
  i <- which(bad)
  if (length(i) > 0) {
    wexlin_abort(sprintf("`%s` must %s: element %d is %s.", arg, requirement,
                         i[1], format(values[i[1]])), call)
  }
  invisible(values)
}

# Numeric vector checks: type, length, then values. Returns the values as a
# plain double vector.
check_numeric_vector <- function(x, arg, call = NULL, logical_ok = FALSE) {
  ok_type <- (is.numeric(x) || (logical_ok && is.logical(x))) &&
    !is.factor(x) && is.null(dim(x))
  if (!ok_type) {
    wexlin_abort(sprintf("`%s` must be a numeric vector, not %s.",
                         arg, describe(x)), call)
  }
  values <- as.double(x)
  check_elements(values, is.na(values), arg, "not contain missing values", call)
  check_elements(values, is.infinite(values), arg, "be finite", call)
}

check_times <- function(time, call = NULL) {
  if (!is.numeric(time) || is.factor(time) || !is.null(dim(time))) {
    wexlin_abort(sprintf("`time` must be a numeric vector or a Surv object, not %s.",
                         describe(time)), call)
  }
  values <- check_numeric_vector(time, "time", call)
  if (length(values) == 0) {
    wexlin_abort("`time` must contain at least one time.", call)
  }
  check_elements(values, values <= 0, "time", "be positive", call)
}

# Event weights or removal counts: recycled from length 1 to `n`.
check_weights <- function(x, arg, n, call = NULL) {
  values <- check_numeric_vector(x, arg, call, logical_ok = TRUE)
  if (length(values) != 1 && length(values) != n) {
    wexlin_abort(sprintf("`%s` must have length 1 or %d (the number of times), not %d.",
                         arg, n, length(values)), call)
  }
  check_elements(values, values < 0, arg, "not be negative", call)
  rep_len(values, n)
}

# A right-censored survival::Surv object split into times and event status.
split_surv <- function(time, call = NULL) {
  type <- attr(time, "type")
  if (!identical(type, "right")) {
    wexlin_abort(sprintf(paste0(
      "`time` must be a right-censored Surv object, not of type \"%s\": ",
      "interval and counting-process data are not supported."), type), call)
  }
  status <- unclass(time)[, "status"]
  check_elements(status, is.na(status), "time", "not contain missing values", call)
  list(time = unclass(time)[, "time"], event = as.double(status))
}

check_flag <- function(x, arg, call = NULL) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    wexlin_abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe(x)),
                 call)
  }
  invisible(x)
}
