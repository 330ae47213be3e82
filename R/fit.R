#' Fit a Weibull lifetime model by Metropolis sampling
#'
#' Draws from the posterior distribution of the shape \eqn{\alpha} and scale
#' \eqn{\beta} of a Weibull lifetime model (the `shape` and `scale` of
#' [stats::rweibull()]) with a component-wise random-walk Metropolis sampler,
#' run as several independent chains.
#'
#' @section The data:
#' Observation \eqn{j} contributes `event[j]` times its log-hazard and
#' `1 + removed[j]` times its log-survival to the log-likelihood, and the
#' `terminal_count` units still on test at `terminal_time` add
#' `terminal_count` times the log-survival at `terminal_time`:
#' \deqn{\ell(\alpha, \beta) = \sum_j [e_j \log h(x_j) + (1 + r_j) \log S(x_j)]
#'   + c \log S(T),}
#' with \eqn{h(x) = (\alpha/\beta)(x/\beta)^{\alpha - 1}} and
#' \eqn{S(x) = \exp(-(x/\beta)^\alpha)}. So
#' * **complete data** are failure times with `event = 1`, `removed = 0`;
#' * **right-censored data** mark each censored unit with `event = 0` (and
#'   `removed = 0`), or come as a `survival::Surv(time, status)` object;
#' * **progressively Type-II censored data** are the failure times with
#'   `event = 1` and, in `removed`, the number of surviving units withdrawn
#'   at each failure;
#' * **a test stopped at time T** with units still running adds
#'   `terminal_time = T` and `terminal_count` = the number of those units;
#' * **grouped (field) data** give each row a frequency weight in
#'   `weights`: a row with weight k stands for k identical units, so its
#'   event and survival weights are multiplied by k, and a fleet of millions
#'   fits as fast as its few hundred rows;
#' * **delayed entry** (left truncation): a unit observed only from age
#'   \eqn{\tau_j > 0} (`entry`, or `Surv(entry, time, status)`) adds
#'   \eqn{-\log S(\tau_j)}, a row at \eqn{\tau_j} with event weight 0 and
#'   survival weight -1. The terminal units count as observed from age 0;
#' * **earlier data** enter through `prior = historical(...)`, a power prior
#'   (see [historical()]).
#'
#' Or give a formula, `Surv(time, status) ~ 1` or `Surv(entry, time, status)
#' ~ 1`, with `data`, in which `weights`, `entry`, `event` and `removed` are
#' then looked up too. `~ group` fits one model per level of `group` (with
#' the seeds `seed`, `seed + 1`, ... in the order of the levels) and returns them as a `wexlin_fits` list, printed as
#' a table by group; compare two groups with [compare_fits()].
#'
#' The posterior exists only when the event weights sum to more than 1 and
#' not every failure lies at the largest time in the data (counting
#' censored and terminal times); other data are refused with an error that
#' says why. The same checks serve [weibull_exact()]. With delayed entry the
#' posterior also needs some units observed from age 0: when every unit
#' entered late the likelihood tends to that of a power law for truncated
#' data as \eqn{\alpha \to 0}, and the density of \eqn{\log\alpha} grows
#' like \eqn{1/\alpha} there.
#'
#' @section The sampler:
#' Each chain starts at \eqn{\alpha = 1.5}, \eqn{\beta = 2} and in every
#' iteration proposes a new \eqn{\alpha} and then a new \eqn{\beta}, each by a
#' normal step with standard deviation 0.05 on the log scale, accepted or
#' rejected by the Metropolis rule. The stationary density is proportional to
#' \eqn{\exp(\ell(\alpha, \beta)) / (\alpha \beta)}: the likelihood times the
#' scale-invariant prior \eqn{1/(\alpha\beta)}. Since the chains start far from
#' the posterior for data on a large time scale, keep a generous `warmup`.
#'
#' @section Chains, parallelism and seeds:
#' The chains are run with [future.apply::future_lapply()]: one after another
#' by default, in parallel under whatever [future::plan()] is set
#' (`multisession` or `multicore` on one machine, a cluster beyond it). Each
#' chain has its own parallel-safe random-number stream, so the chains for a
#' given seed are the same whichever plan runs them. With `seed = NULL` the
#' streams are derived from R's current random state ([set.seed()] reproduces
#' a fit); with a `seed`, the fit is reproducible and R's own random state is
#' left as it was.
#'
#' @param time Failure or censoring times: positive finite numbers. Or a
#'   right-censored [survival::Surv()] object, whose status gives `event`.
#' @param event Event weight of each time, usually 1 for a failure and 0 for
#'   a censored unit; recycled from length 1. Not to be given with a `Surv`.
#' @param removed Number of units removed from test at each time
#'   (progressive censoring): whole non-negative numbers, recycled from
#'   length 1.
#' @param terminal_time Time at which the test was stopped with
#'   `terminal_count` units still running, or `NULL` for none; not earlier
#'   than any of `time`.
#' @param terminal_count Number of units still on test at `terminal_time`:
#'   a whole non-negative number.
#' @param iter Number of chain states per chain, the initial state included:
#'   at least 2. The routine keeps every state, about 32 bytes per iteration
#'   and 16 per kept draw for each chain; a run needing more memory than
#'   `getOption("wexlin.memory_budget")` (bytes; by default half the
#'   machine's memory) is refused before it starts.
#' @param warmup Number of leading states dropped from each chain; each chain
#'   keeps `iter - warmup` draws.
#' @param chains Number of chains.
#' @param seed `NULL`, or one whole number making the fit reproducible.
#' @param weights Frequency weights, one per row (recycled from length 1):
#'   non-negative numbers, or `NULL` for 1.
#' @param entry Age from which each row's units were observed (delayed
#'   entry), earlier than its time: non-negative numbers, or `NULL` for 0.
#'   Not to be given with a `Surv(entry, time, status)`.
#' @param prior `NULL`, or earlier data from [historical()].
#' @param data A data frame in which a formula `time` and the arguments
#'   `weights`, `entry`, `event` and `removed` are evaluated.
#'
#' @return An object of class `wexlin_fit`, a list with
#'   * `draws`: the kept draws, a 3-d array `[iteration, chain, variable]`
#'     with variables `"alpha"` and `"beta"`;
#'   * `acceptance`: a `chains` x 2 matrix, the share of kept iterations in
#'     which each parameter moved;
#'   * `data`: a data frame of `time`, `event` and `removed` (and `weight`
#'     and `entry` when given), and `terminal`, a list of `time` and `count`
#'     (`NULL` without a terminal term);
#'   * `prior`: the [historical()] prior, or `NULL`;
#'   * `rows`: the rows of the likelihood as the routine takes them
#'     (`data` and `terminal`), with the weights, entries and prior
#'     written out;
#'   * `settings`: `iter`, `warmup`, `chains` and `seed`;
#'   * `call` and `elapsed` (seconds).
#'
#'   See [summary.wexlin_fit()], [plot.wexlin_fit()], [reliability()] and the
#'   conversions [as.array.wexlin_fit()] and [as.mcmc.list.wexlin_fit()].
#'
#' @examples
#' # Complete data: 23 ball bearing failure times.
#' fit <- weibull_mcmc(ball_bearings$time, iter = 4000, chains = 2, seed = 1)
#' fit
#' life_quantile(fit, 0.1) # B10 life
#'
#' # Progressively Type-II censored data.
#' fit2 <- weibull_mcmc(insulating_fluid$time, removed = insulating_fluid$removed,
#'                      iter = 4000, chains = 2, seed = 1)
#' summary(fit2)
#'
#' # Right-censored data, as event indicators or as a Surv object.
#' time <- c(12, 30, 41, 55, 60, 60)
#' status <- c(1, 1, 1, 1, 0, 0)
#' fit3 <- weibull_mcmc(survival::Surv(time, status), iter = 4000, chains = 2,
#'                      seed = 1)
#'
#' # Ten units, stopped at 60 hours with six still running.
#' fit4 <- weibull_mcmc(c(12, 30, 41, 55), terminal_time = 60,
#'                      terminal_count = 6, iter = 4000, chains = 2, seed = 1)
#'
#' # Field data: counts of units by age, some observed only from a later age.
#' field <- data.frame(entry = c(0, 0, 0, 20, 20), age = c(15, 30, 45, 35, 50),
#'                     failed = c(1, 1, 0, 1, 0), n = c(3, 5, 400, 2, 250))
#' fit5 <- weibull_mcmc(survival::Surv(entry, age, failed) ~ 1, data = field,
#'                      weights = n, iter = 4000, chains = 2, seed = 1)
#' @export
weibull_mcmc <- function(time, event = 1, removed = 0, terminal_time = NULL,
                         terminal_count = 0, iter = 10000,
                         warmup = floor(iter / 2), chains = 4, seed = NULL,
                         weights = NULL, entry = NULL, prior = NULL,
                         data = NULL) {
  call <- match.call()
  if (!missing(time) && inherits(time, "formula")) {
    return(fit_formula(weibull_mcmc, call, parent.frame()))
  }
  check_no_data(data, call)
  life <- fit_inputs(time, event, removed, terminal_time, terminal_count,
                     weights, entry, prior, call, event_given = !missing(event))
  iter <- check_iter(iter, call)
  warmup <- check_whole(warmup, "warmup", 0, iter - 1, call)
  chains <- check_whole(chains, "chains", 1, call = call)
  seed <- check_seed(seed, call)
  check_mcmc_memory(iter, warmup, chains, nrow(life$rows$data), call)

  started <- proc.time()[["elapsed"]]
  runs <- run_chains(life$rows$data, life$rows$terminal, iter, warmup, chains,
                     seed)
  fit <- new_wexlin_fit(
    runs, data = life$data, terminal = life$terminal,
    settings = list(iter = iter, warmup = warmup, chains = chains, seed = seed),
    call = call, elapsed = proc.time()[["elapsed"]] - started
  )
  add_field_parts(fit, life)
}

# Runs the chains, one routine call each, and returns a list of their kept
# draws and acceptance rates.
run_chains <- function(data, terminal, iter, warmup, chains, seed) {
  if (!is.null(seed)) {
    restore <- save_random_state()
    on.exit(restore(), add = TRUE)
  }
  one_chain <- function(chain) {
    sample_chain(data, terminal, iter, warmup)
  }
  future.apply::future_lapply(
    seq_len(chains), one_chain,
    future.seed = if (is.null(seed)) TRUE else seed,
    future.packages = "wexlin"
  )
}

# One chain. The routine is asked for one state before the first kept one,
# when there is one, so that every kept iteration's move can be seen.
sample_chain <- function(data, terminal, iter, warmup) {
  use_terminal <- !is.null(terminal)
  res <- mcmc_kernel(
    iter, max(warmup - 1L, 0L), data$time, data$event, data$removed,
    use_terminal, if (use_terminal) terminal$time else 0,
    if (use_terminal) terminal$count else 0
  )
  draws <- cbind(alpha = res$alpha[, 1], beta = res$beta[, 1])
  moved <- draws[-1, , drop = FALSE] != draws[-nrow(draws), , drop = FALSE]
  acceptance <- if (nrow(moved) > 0) colMeans(moved) else c(alpha = NA_real_, beta = NA_real_)
  if (warmup > 0) draws <- draws[-1, , drop = FALSE]
  list(draws = draws, acceptance = acceptance)
}

# Returns a function that puts R's random state back as it is now.
save_random_state <- function() {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  function() {
    if (!identical(RNGkind(), kind)) do.call(RNGkind, as.list(kind))
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }
}

new_wexlin_fit <- function(runs, data, terminal, settings, call, elapsed) {
  n_keep <- settings$iter - settings$warmup
  chains <- length(runs)
  variables <- c("alpha", "beta")
  draws <- array(
    NA_real_, dim = c(n_keep, chains, 2),
    dimnames = list(iteration = as.character(seq_len(n_keep)),
                    chain = as.character(seq_len(chains)),
                    variable = variables)
  )
  acceptance <- matrix(NA_real_, chains, 2,
                       dimnames = list(chain = as.character(seq_len(chains)),
                                       variable = variables))
  for (k in seq_len(chains)) {
    draws[, k, ] <- runs[[k]]$draws
    acceptance[k, ] <- runs[[k]]$acceptance
  }
  structure(
    list(draws = draws, acceptance = acceptance, data = data,
         terminal = terminal, settings = settings, call = call,
         elapsed = elapsed),
    class = "wexlin_fit"
  )
}
