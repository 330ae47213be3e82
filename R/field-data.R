# Field data: frequency weights, delayed entry and a historical (power)
# prior, and their expansion into the rows the routine and the exact
# marginal take. Every one of them is a likelihood sum
#   sum_j e_j log h(x_j) + sum_j w_j log S(x_j)
# with real weights, so none changes the routine:
#   * a row with frequency weight k has event weight k e_j and survival
#     weight k (1 + r_j);
#   * a row whose units were observed from age tau_j > 0 adds a row at
#     tau_j with event weight 0 and survival weight -k (1 + r_j), which is
#     the -log S(tau_j) of left truncation;
#   * a historical data set adds its own rows with both weights multiplied
#     by its discount.
# In the routine's terms a survival weight w is `removed` = w - 1.

# Everything a fitter needs from the data arguments, validated in order:
# life_data() for the life data, then the weights, the entries and the prior;
# then the rows for the routine and the propriety of their posterior.
# Returns the life data (whose `data` gains `weight` and `entry` columns
# when those are given, and which gains a `prior` part) and `rows`, the
# routine's data and terminal term.
fit_inputs <- function(time, event, removed, terminal_time, terminal_count,
                       weights, entry, prior, call, event_given) {
  if (missing(time)) {
    wexlin_abort("`time` must be supplied: the failure or censoring times.", call)
  }
  split <- split_entry(time, entry, call)
  life <- life_data(split$time, event, removed, terminal_time, terminal_count,
                    call, event_given)
  life <- add_field_columns(life, weights, split$entry, call)
  life$prior <- check_prior(prior, call)
  rows <- likelihood_rows(life)
  stats <- marginal_stats(rows$data, rows$terminal)
  check_proper(stats, call)
  check_entry_proper(stats, call)
  check_shape_range(stats, call)
  c(life, list(rows = rows))
}

# A counting-process Surv(entry, time, status) becomes a right-censored Surv
# and the entries.
split_entry <- function(time, entry, call = NULL) {
  if (!inherits(time, "Surv") || !identical(attr(time, "type"), "counting")) {
    return(list(time = time, entry = entry))
  }
  if (!is.null(entry)) {
    wexlin_abort(paste0("`entry` must not be given with a Surv(entry, time, ",
                        "status) `time`: its first column gives the entries."),
                 call)
  }
  parts <- unclass(time)
  list(time = survival::Surv(parts[, "stop"], parts[, "status"]),
       entry = parts[, "start"])
}

add_field_columns <- function(life, weights, entry, call = NULL) {
  n <- nrow(life$data)
  if (!is.null(weights)) {
    life$data$weight <- check_weights(weights, "weights", n, call)
  }
  if (!is.null(entry)) {
    entry <- check_weights(entry, "entry", n, call)
    time <- life$data$time
    check_elements(entry, entry >= time, "entry",
                   "be earlier than the time of its row (a unit is observed from its entry age to its time)",
                   call)
    life$data$entry <- entry
  }
  life
}

# The rows of the likelihood in the routine's form: data.frame(time, event,
# removed) and the terminal term. Plain data come back unchanged, so their
# chains stay those of the rows as given; a prior's terminal term becomes a
# row, since the routine has one terminal term.
likelihood_rows <- function(life) {
  d <- life$data
  rows <- weighted_rows(d$time, d$event, d$removed, d$weight, d$entry, 1)
  prior <- life$prior
  if (!is.null(prior)) {
    p <- prior$data
    extra <- weighted_rows(p$time, p$event, p$removed, p$weight, NULL,
                           prior$discount)
    if (!is.null(prior$terminal) && prior$terminal$count > 0) {
      extra <- rbind(extra, data.frame(
        time = prior$terminal$time, event = 0,
        removed = prior$terminal$count * prior$discount - 1))
    }
    rows <- rbind(rows, extra)
  }
  list(data = rows, terminal = life$terminal)
}

# Rows with frequency weights `weight` (NULL: 1), entries `entry` (NULL:
# all 0) and a `discount` on both weights. A row whose factor is 1 keeps its
# numbers as they are.
weighted_rows <- function(time, event, removed, weight, entry, discount) {
  factor <- (if (is.null(weight)) 1 else weight) * discount
  factor <- rep_len(factor, length(time))
  scaled <- factor != 1
  units <- 1 + removed
  event[scaled] <- event[scaled] * factor[scaled]
  removed[scaled] <- units[scaled] * factor[scaled] - 1
  rows <- data.frame(time = time, event = event, removed = removed)
  late <- if (is.null(entry)) FALSE else entry > 0
  if (any(late)) {
    rows <- rbind(rows, data.frame(time = entry[late], event = 0,
                                   removed = -units[late] * factor[late] - 1))
  }
  rows
}

# Delayed entry changes what the alpha -> 0 tail of the marginal looks like:
# there S(alpha) tends to W = sum of all survival weights, the net weight of
# the units observed from age 0 (every late entrant's +w and -w cancel).
# When W = 0, S(alpha) shrinks like alpha, the marginal density of
# log(alpha) grows like 1/alpha, and the posterior does not exist.
check_entry_proper <- function(stats, call = NULL) {
  if (all(stats$weight >= 0)) return(invisible(stats))
  net <- sum(stats$weight)
  if (net <= 1e-9 * sum(abs(stats$weight))) {
    wexlin_abort(paste0(
      "`entry` must leave some units observed from age 0: every unit here ",
      "entered late, and then the posterior does not exist. As the shape ",
      "alpha goes to 0, such data cannot tell the Weibull model from a ",
      "power law, the likelihood levels off, and the density of log(alpha) ",
      "grows like 1/alpha, which cannot be integrated under the prior ",
      "1/(alpha beta). Add units observed from age 0 (entry 0), or a historical() prior ",
      "whose units were."), call)
  }
  invisible(stats)
}

# A line saying how the data were weighted and entered, for the header.
field_line <- function(x) {
  d <- x$data
  parts <- character()
  if (!is.null(d$weight)) {
    parts <- c(parts, sprintf("frequency weights (%s rows stand for %s units)",
                              format(nrow(d)),
                              format(sum((1 + d$removed) * d$weight))))
  }
  if (!is.null(d$entry)) {
    weight <- if (is.null(d$weight)) 1 else d$weight
    parts <- c(parts, sprintf("delayed entry (%s units observed from a later age)",
                              format(sum(((1 + d$removed) * weight)[d$entry > 0]))))
  }
  if (length(parts) == 0) return(character())
  paste0("Field data: ", paste(parts, collapse = "; "))
}

# The prior and the routine's rows, kept on the fit for its methods.
add_field_parts <- function(fit, life) {
  fit$prior <- life$prior
  fit$rows <- life$rows
  fit
}
