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
#' scale-invariant prior \eqn{1/(\alpha\beta)}.
#'
#' @section Reparametrisation:
#' With `reparametrise = TRUE` (the default) the chains run on the times
#' \eqn{x' = (x/c)^k}. A Weibull \eqn{(\alpha, \beta)} time is a Weibull
#' \eqn{(\alpha/k, (\beta/c)^k)} one, the log-likelihood changes only by the
#' constant \eqn{\sum_j e_j \log|dx'/dx_j|} and the prior keeps its form, so
#' the draws, mapped back by \eqn{\alpha = k\alpha'} and
#' \eqn{\beta = c\,\beta'^{1/k}}, are draws from the same posterior, whatever
#' the time scale of the data. The fixed step is 0.05 on the log scale of
#' \eqn{\alpha} whatever \eqn{k} is, but \eqn{0.05/k} on that of \eqn{\beta};
#' so \eqn{k} is chosen to give that step a useful size: it puts the
#' posterior mode (the maximum-likelihood estimate) at
#' \eqn{\alpha' = (48/\sqrt{d})\,\lambda^3}, kept between 1.5 and 800,
#' with \eqn{d} the number of failures (the sum of the event weights) and
#' \eqn{\lambda \ge 1} the mode of \eqn{\alpha}'s exact marginal
#' over its median. With few failures the chains then mix four to five times
#' faster per iteration than with the mode at the fixed start. \eqn{\lambda}
#' is near 1 from about ten failures on; with very few failures among many
#' censored units it is large (1.75 for 3 failures among 30, 2.8 for 2 among
#' 20), and the upper tail of \eqn{\beta}, which lies where \eqn{\alpha} is
#' small, is then sampled well only with the mode that high (its
#' autocorrelation time fell two- to three-fold for 3 of 30 and twenty-fold for 2 of
#' 20). The start, \eqn{\alpha' = 1.5}, is then below the mode, and
#' \eqn{c} puts \eqn{\beta' = 2} at the most likely \eqn{\beta} for that
#' \eqn{\alpha}, so the chains start on the posterior's ridge and reach its
#' bulk within a few hundred to some ten thousand iterations; from 1,024 failures on, the start
#' is the mode. Where \eqn{\alpha'} would otherwise often reach beyond the
#' range in which the routine screens its moves (very few failures: 40% of
#' the posterior for 2 failures among 20), \eqn{c} instead centres the
#' log times, which leaves under 0.1% beyond it and the start below the ridge
#' (by two to eight standard deviations of \eqn{\log\beta'} given
#' \eqn{\alpha'}; the warm-up covers it). Rows at one time are merged for the routine (their weights
#' add), which leaves the likelihood as it is and makes each iteration
#' cheaper. `k`, `c` and the `start` \eqn{(\alpha, \beta)} on the original
#' scale are kept in `settings$reparametrisation`.
#'
#' @section Run length:
#' With `iter = NULL` (the default) the run is sized by convergence: it aims
#' at a rank-normalised split R-hat of at most 1.01 and a bulk and a tail
#' effective sample size of at least 400 for both parameters (Vehtari et al.
#' 2021, computed with the posterior package). A first short run (1,000
#' iterations per chain, at least 4,000 when the start is below the mode) measures
#' the effective draws per iteration, and each following run is sized from
#' the one before, with a margin, for about 100 effective draws per chain,
#' until one meets the targets; while a run's R-hat shows its chains have
#' not mixed, the next grows by a factor of 4 to 8 (but a run after the
#' first with fewer than 200 effective draws, unless chains were added to
#' it, is followed by one twice as long on new random-number streams: a
#' chain that sank to shapes near 0 stays there for millions of iterations
#' of its stream); where the exact marginal
#' cannot be gridded, so that no run is compared with the exact posterior
#' (below), such a run ends the sequence only with twice the effective draws
#' asked for. A run is trusted to size
#' the next only with 200 effective draws. Once a run's R-hat meets its
#' target (with 200 effective draws in all and at least 40 a chain; 100
#' where twice the effective draws are asked for), its chains are long
#' enough and only their number falls short: chains of the same length are
#' added to them (with a seed, those that a single run with all of them
#' would have drawn), and all are judged together, as a run sized from a
#' mixed one; while together they meet R-hat (with 40 a chain), more are
#' added for the ESS, and when they miss it, the next run's chains are at
#' least twice as long. Warm-up is 5% of each chain, and,
#' when the start is below the mode, at least 200 iterations per unit of
#' \eqn{\alpha'} at the mode (2,000 to 50,000; at most half the chain). The kept draws are thinned to at most
#' `getOption("wexlin.max_draws", 1000)` per chain. The routine keeps every
#' state of a chain after warm-up in memory, and a chain takes up to about
#' 54 bytes per state (with R's copies of it), so a chain is at most
#' `getOption("wexlin.chain_memory", 2^29)` bytes (the whole run takes some
#' 40 MB more); when that binds, the run uses more chains instead of longer
#' ones. No run is planned past `time_budget` seconds in all, and when the
#' time left allows no run larger than the last, the last is kept. When a
#' budget binds, the run
#' depends on the machine's speed; otherwise the same seed gives the same
#' fit.
#'
#' With `iter` given, exactly `iter` states per chain are run, `warmup` of them
#' dropped and none thinned.
#'
#' A fit that misses the targets warns at fit time with a condition of class
#' `wexlin_convergence_warning` (a `wexlin_warning`), saying what was missed
#' and what to do; [reliability()], [life_quantile()], [mean_life()] and
#' [plot.wexlin_fit()] mention such a fit once per session. Besides R-hat
#' and ESS, the fit's 0.5%, 1%, 2.5%, 10%, 50%, 90%, 97.5%, 99% and 99.5% quantiles of \eqn{\alpha} and
#' \eqn{\beta} are compared with those of the exact posterior (as
#' [weibull_exact()] computes it) and must lie within 5 Monte Carlo standard
#' errors of them, measured in probability: the exact posterior's
#' probability below the fit's quantile may differ from p by at most 5
#' times \eqn{\sqrt{p(1-p)/\mathrm{ESS}}}{sqrt(p (1 - p) / ESS)}, with the
#' quantile's ESS (`posterior::ess_quantile()`). Where the distribution
#' function is nearly linear this is the fit's quantile less the exact one
#' over its standard error (`posterior::mcse_quantile()`); where the
#' scale's upper tail spans decades, that standard error, a width in the
#' scale's own units, does not measure the error, and even independent draws
#' from the exact posterior came out millions of them off. The comparison is
#' kept in `fit$agreement`. With very few failures among many censored units (2 or 3
#' failures among 20 to 30 units, say), the shape's lower tail and the
#' scale's upper tail reach far from the mode, and the chains see them only
#' through rare, long excursions: the chains then agree with one another
#' and pass R-hat and ESS while the 97.5% quantile of \eqn{\beta} is far
#' off, which only the comparison catches. A run sized by convergence
#' therefore ends only when the comparison holds too; when it does not, as
#' many chains of the same length are added (with a seed, on the streams
#' that follow), and when those together still miss a target, the next
#' run's chains are twice as long, on new streams, within `time_budget`
#' (so too when chains added for the effective sample size then disagree). For such a run
#' `fit$agreement` is thus the rule it stopped by, not an independent check
#' of it, and such fits still lean a little away from those tails: with 2
#' failures (four data sets, 20 seeds each), the 2.5% quantile of
#' \eqn{\alpha} lay on average 0.8 standard errors above the exact one, and
#' the 97.5% quantile of \eqn{\beta} as far below (independent exact draws:
#' 0.2). An exact quantile beyond double precision (the scale's, with two
#' failures among thousands of units) is not compared (`gap` `NA`). [weibull_exact()]
#' draws such posteriors exactly at once.
#'
#' Progress is reported per chain through the progressr package, for every
#' run; nothing is shown unless a handler is set, for example with
#' `progressr::handlers(global = TRUE)` or [progressr::with_progress()].
#'
#' @section Chains, parallelism and seeds:
#' The chains are run with [future.apply::future_lapply()]: one after another
#' by default, in parallel under whatever [future::plan()] is set
#' (`multisession` or `multicore` on one machine, a cluster beyond it). Each
#' chain has its own parallel-safe random-number stream (L'Ecuyer-CMRG, as
#' `future.seed` gives it), so the chains for a
#' given seed are the same whichever plan runs them: chain i draws from the
#' seed's stream i, and the kept chains of a run sized by convergence are
#' chains `settings$streams` of a fixed run with the same seed, `iter` and
#' `warmup` and as many chains as the last of them, thinned (new streams
#' follow all those used before). The stream sets the
#' whole state of a Mersenne-Twister generator, which draws the chain with
#' Kinderman-Ramage normals, whatever normal kind R is set to. Both draw
#' faster than L'Ecuyer-CMRG's own generator and R's default normals
#' (inversion): a chain of 8e5 iterations, thinned as in a fit, took 16% to
#' 21% less time than with inversion, and a whole default fit 7% to 10%
#' less. With `seed = NULL` the
#' streams are derived from R's current random state ([set.seed()] reproduces
#' a fit); with a `seed`, the fit is reproducible and R's own random state is
#' left as it was (but for the normal that Box-Muller keeps in reserve, which
#' setting a seed drops).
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
#' @param iter `NULL` for a run sized by convergence (see "Run length"), or
#'   the number of chain states per chain, the initial state included: at
#'   least 2. A fixed run peaks at about 130 bytes per kept draw of all
#'   chains (the draws and the copies the diagnostics make of them; warm-up
#'   takes none), and about 90 more per kept draw of each chain run in
#'   parallel; one needing more memory than
#'   `getOption("wexlin.memory_budget")` (bytes; by default half the
#'   machine's memory) is refused before it starts.
#' @param warmup With `iter` given, the number of leading states dropped from
#'   each chain, which then keeps `iter - warmup` draws; `NULL` for
#'   `floor(iter / 2)`. Must be `NULL` with `iter = NULL`.
#' @param chains Number of chains; a run sized by convergence may use more:
#'   when its chains are long enough for R-hat but too few for the effective
#'   sample size, when they meet R-hat and ESS but disagree with the exact
#'   posterior (twice as many), and when memory bounds the length of each.
#' @param seed `NULL`, or one whole number making the fit reproducible.
#' @param reparametrise `TRUE` to run the chains on reparametrised times that
#'   give the fixed step a useful size and put the start on the posterior's
#'   ridge (see "Reparametrisation").
#' @param time_budget Seconds that a run sized by convergence may plan to
#'   take in all.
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
#'     which each parameter moved (of a chain of more than 65,536 kept
#'     iterations, the share of 65,536 of them evenly spread over it, whose
#'     standard error is at most 0.002);
#'   * `data`: a data frame of `time`, `event` and `removed` (and `weight`
#'     and `entry` when given), and `terminal`, a list of `time` and `count`
#'     (`NULL` without a terminal term);
#'   * `prior`: the [historical()] prior, or `NULL`;
#'   * `rows`: the rows of the likelihood as the routine takes them
#'     (`data` and `terminal`), with the weights, entries and prior
#'     written out;
#'   * `settings`: what was run: `iter`, `warmup`, `chains`, `seed`, `streams`
#'     (the kept chains' random-number streams with a seed, see below), `thin`
#'     (every `thin`-th state after warm-up is kept), `reparametrisation`
#'     (`k`, `c` and the chains' `start` on the original scale, or `NULL`), `pilot` (for a run sized by convergence, a
#'     data frame of the runs whose chains are not among the kept ones: their `iter`, `warmup`,
#'     `chains`, `thin`, `seconds`, `max_rhat` and `min_ess`; `NULL` for a
#'     fixed run), `runs` (for a run sized by convergence, every run made,
#'     with `added` `TRUE` for chains added to the run before; `max_rhat`,
#'     `min_ess` and `max_gap`, the largest gap to the exact quantiles in
#'     standard errors, `NA` where not compared, are those of the chains
#'     pooled so far), `time_budget` and `limited_by` (`"memory"`, `"time"` or
#'     `NULL`: what bounded the kept run);
#'   * `agreement`: a data frame of the fit's 0.5%, 1%, 2.5%, 10%, 50%, 90%, 97.5%, 99% and 99.5% quantiles
#'     of each `variable` against the exact posterior's: `p`, `exact`,
#'     `estimate`, its Monte Carlo standard error `mcse`, `exact_p`, the
#'     exact posterior's probability below `estimate`, and `gap`, `exact_p`
#'     less `p` in Monte Carlo standard errors of a share `p` (`NULL` when
#'     the exact marginal or its quantiles cannot be computed);
#'   * `call` and `elapsed` (seconds).
#'
#'   See [summary.wexlin_fit()], [plot.wexlin_fit()], [reliability()] and the
#'   conversions [as.array.wexlin_fit()] and [as.mcmc.list.wexlin_fit()].
#'
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. *Bayesian Analysis*,
#'   16(2), 667--718.
#' @examples
#' # Complete data: 23 ball bearing failure times.
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' fit
#' fit$settings$iter # chosen by convergence
#' life_quantile(fit, 0.1) # B10 life
#'
#' # Progressively Type-II censored data.
#' fit2 <- weibull_mcmc(insulating_fluid$time, removed = insulating_fluid$removed,
#'                      seed = 1)
#' summary(fit2)
#'
#' # Right-censored data, as event indicators or as a Surv object.
#' time <- c(8, 12, 19, 30, 41, 47, 55, 60, 60, 60)
#' status <- c(1, 1, 1, 1, 1, 1, 1, 0, 0, 0)
#' fit3 <- weibull_mcmc(survival::Surv(time, status), seed = 1)
#'
#' # Twenty units, stopped at 50 hours with twelve still running.
#' fit4 <- weibull_mcmc(c(5, 9, 14, 20, 22, 31, 40, 44), terminal_time = 50,
#'                      terminal_count = 12, seed = 1)
#'
#' # Field data: counts of units by age, some observed only from a later
#' # age. Heavily censored data need long chains; weibull_exact() takes the
#' # same arguments and draws from the same posterior at once.
#' field <- data.frame(entry = c(0, 0, 0, 0, 20, 20, 20),
#'                     age = c(10, 20, 30, 45, 30, 40, 50),
#'                     failed = c(1, 1, 1, 0, 1, 1, 0),
#'                     n = c(4, 6, 5, 400, 3, 4, 250))
#' fit5 <- weibull_exact(survival::Surv(entry, age, failed) ~ 1, data = field,
#'                       weights = n, seed = 1)
#' @export
weibull_mcmc <- function(time, event = 1, removed = 0, terminal_time = NULL,
                         terminal_count = 0, iter = NULL, warmup = NULL,
                         chains = 4, seed = NULL, reparametrise = TRUE,
                         time_budget = 15, weights = NULL, entry = NULL,
                         prior = NULL, data = NULL) {
  call <- match.call()
  if (!missing(time) && inherits(time, "formula")) {
    return(fit_formula(weibull_mcmc, call, parent.frame()))
  }
  check_no_data(data, call)
  life <- fit_inputs(time, event, removed, terminal_time, terminal_count,
                     weights, entry, prior, call, event_given = !missing(event))
  if (!is.null(iter)) {
    iter <- check_iter(iter, call)
    if (is.null(warmup)) warmup <- floor(iter / 2)
    warmup <- check_whole(warmup, "warmup", 0, iter - 1, call)
  } else if (!is.null(warmup)) {
    wexlin_abort("`warmup` needs `iter`: a run sized by convergence sets its own.",
                 call)
  }
  chains <- check_whole(chains, "chains", 1, call = call)
  seed <- check_seed(seed, call)
  check_flag(reparametrise, "reparametrise", call)
  time_budget <- check_positive_number(time_budget, "time_budget", call)
  if (!is.null(iter)) {
    check_mcmc_memory(iter, warmup, chains, nrow(life$rows$data), call)
  }

  started <- proc.time()[["elapsed"]]
  marginal <- exact_marginal(life$rows$data, life$rows$terminal)
  run <- fit_chains(life$rows$data, life$rows$terminal, iter, warmup, chains,
                    seed, reparametrise, time_budget, marginal)
  fit <- new_wexlin_fit(
    run$runs, data = life$data, terminal = life$terminal,
    settings = run$settings, call = call,
    elapsed = proc.time()[["elapsed"]] - started
  )
  # The per-chain runs are copied into fit$draws: dropped before the
  # diagnostics, whose copies of the draws are the fit's peak memory.
  # A run sized by convergence has diagnosed its kept draws already, and
  # compared them when they could end it.
  status <- run$status
  agreement <- run$agreement
  rm(run)
  fit <- add_field_parts(fit, life)
  if (is.null(status)) status <- convergence_status(fit$draws)
  fit$agreement <- if (!is.null(agreement)) agreement else
    exact_agreement(fit$draws, life$rows$data, life$rows$terminal, marginal = marginal)
  fit$elapsed <- proc.time()[["elapsed"]] - started
  warn_unconverged(with_agreement(status, fit$agreement), fit$settings, call)
  fit
}

# Evaluates `expr` under `seed` (with set.seed()'s other arguments in `...`),
# leaving R's random state as it was, or, for NULL, under R's own random
# state.
with_seed <- function(seed, expr, ...) {
  if (!is.null(seed)) {
    restore <- save_random_state()
    on.exit(restore(), add = TRUE)
    set.seed(seed, ...)
  }
  expr
}

# Returns a function that puts R's random state back as it is now.
save_random_state <- function() {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  function() {
    if (!identical(RNGkind(), kind)) {
      without_kind_warnings(do.call(RNGkind, as.list(kind)))
    }
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }
}

# Evaluates `expr` without R's warnings about the user's own sample.kind =
# "Rounding", normal.kind = "Buggy Kinderman-Ramage" or kind =
# "Marsaglia-Multicarry", which the user has had already and which putting
# those kinds back repeats (as future does after each chain). R translates
# the last two, so they are matched in the session's language as well as in
# English. Other warnings pass.
without_kind_warnings <- function(expr) {
  translated <- c("RNGkind: Marsaglia-Multicarry has poor statistical properties",
                  paste("RNGkind: severe deviations from normality for",
                        "Kinderman-Ramage + Marsaglia-Multicarry"))
  known <- c("non-uniform 'Rounding' sampler used",
             "buggy version of Kinderman-Ramage generator used",
             translated, gettext(translated, domain = "R"))
  withCallingHandlers(expr, warning = function(w) {
    if (conditionMessage(w) %in% known) invokeRestart("muffleWarning")
  })
}

new_wexlin_fit <- function(runs, data, terminal, settings, call, elapsed) {
  draws <- runs_array(runs)
  acceptance <- t(vapply(runs, function(run) run$acceptance, numeric(2)))
  dimnames(acceptance) <- list(chain = as.character(seq_along(runs)),
                               variable = dimnames(draws)$variable)
  structure(
    list(draws = draws, acceptance = acceptance, data = data,
         terminal = terminal, settings = settings, call = call,
         elapsed = elapsed),
    class = "wexlin_fit"
  )
}
