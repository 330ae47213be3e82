# A literal plain-R transcription of the sampler's arithmetic, used as an
# independent oracle: every operation is one R operation (each rounded on its
# own), sums run in a loop in increasing order from +0.0, and the four draws
# of an iteration come from R's own rnorm() and runif().

oracle_shape_increment <- function(times, events, removals, use_terminal,
                                   terminal_time, terminal_count,
                                   alpha, beta, alpha_new) {
  d <- 0
  for (j in seq_along(times)) {
    e <- events[[j]]
    d_alpha <- alpha_new - alpha
    d_log <- log(alpha_new) - log(alpha)
    y <- times[[j]] / beta
    a <- ((d_alpha * log(y)) + d_log) * e
    w <- removals[[j]] + 1
    b <- (y^alpha_new - y^alpha) * w
    d <- d + (a - b)
  }
  if (use_terminal) {
    y_end <- terminal_time / beta
    d <- d - ((y_end^alpha_new - y_end^alpha) * terminal_count)
  }
  d
}

oracle_scale_increment <- function(times, events, removals, use_terminal,
                                   terminal_time, terminal_count,
                                   alpha, beta, beta_new) {
  d <- 0
  for (j in seq_along(times)) {
    e <- events[[j]]
    a <- ((log(beta) * alpha) - (log(beta_new) * alpha)) * e
    w <- removals[[j]] + 1
    x <- times[[j]]
    b <- ((x / beta_new)^alpha - (x / beta)^alpha) * w
    d <- d + (a - b)
  }
  if (use_terminal) {
    d <- d - (((terminal_time / beta_new)^alpha -
                 (terminal_time / beta)^alpha) * terminal_count)
  }
  d
}

oracle_kernel <- function(n_iter, burn_in, times, events, removals,
                          use_terminal, terminal_time, terminal_count) {
  shape <- numeric(n_iter)
  scale <- numeric(n_iter)
  alpha <- 1.5
  beta <- 2
  shape[1] <- alpha
  scale[1] <- beta
  data <- list(times, events, removals, use_terminal, terminal_time,
               terminal_count)
  for (i in seq_len(n_iter - 1)) {
    alpha_new <- exp(rnorm(1, 0, 0.05) + log(alpha))
    delta <- suppressWarnings(do.call(oracle_shape_increment,
                                      c(data, list(alpha, beta, alpha_new))))
    if (isTRUE(log(runif(1)) < delta)) alpha <- alpha_new
    shape[i + 1] <- alpha
    beta_new <- exp(rnorm(1, 0, 0.05) + log(beta))
    delta <- suppressWarnings(do.call(oracle_scale_increment,
                                      c(data, list(alpha, beta, beta_new))))
    if (isTRUE(log(runif(1)) < delta)) beta <- beta_new
    scale[i + 1] <- beta
  }
  keep <- seq.int(burn_in + 1, n_iter)
  list(alpha = matrix(shape[keep], ncol = 1), beta = matrix(scale[keep], ncol = 1))
}

# The generator's state after the draws of `n_iter` - 1 iterations.
seed_after_iterations <- function(seed, n_iter) {
  set.seed(seed)
  for (i in seq_len(n_iter - 1)) {
    rnorm(1)
    runif(1)
    rnorm(1)
    runif(1)
  }
  .Random.seed
}

# Runs `expr` from `seed` and returns the generator's state afterwards along
# with the value or the condition raised.
run_from_seed <- function(seed, expr) {
  set.seed(seed)
  value <- tryCatch(expr, error = identity)
  list(value = value, seed = .Random.seed)
}

kernel_args <- function(n_iter = 20L, burn_in = 0L, times = c(0.5, 1.2, 3.1),
                        events = c(1, 1, 0), removals = c(0, 2, 0),
                        use_terminal = FALSE, terminal_time = 0,
                        terminal_count = 0) {
  list(n_iter = n_iter, burn_in = burn_in, times = times, events = events,
       removals = removals, use_terminal = use_terminal,
       terminal_time = terminal_time, terminal_count = terminal_count)
}
