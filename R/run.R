# Running the routine: a fixed run of exactly the iterations asked for, or a
# run sized by convergence. The routine cannot resume (every call starts at
# its fixed start) and keeps every state after warm-up in memory, so a run
# sized by convergence is a sequence of fresh runs, each a pilot for the
# next, until one reaches the targets. A run that memory would bound gets
# more chains rather than longer ones; kept draws are thinned to a bounded
# number per chain.

# The convergence targets: rank-normalised split R-hat at most `rhat`, bulk
# and tail ESS at least `ess` for every parameter.
convergence_targets <- list(rhat = 1.01, ess = 400)

# The sizing constants. R-hat only falls to 1.01 once every chain has about a
# hundred effective draws of its own, whatever the number of chains, so
# fresh runs are sized for that (chains that meet R-hat with fewer get
# company instead: `pooled_chain_ess`). With
# the mode at alpha' = 1.5 (the start), chains on heavy-tailed posteriors
# (few failures) saw the rare, slow excursions into beta's tail only in runs
# well past the targets (250 effective draws per chain still left gaps of 13
# Monte Carlo standard errors); with the step sized by the reparametrisation
# (R/reparam.R) they mix four to five times faster per iteration and 125 per
# chain kept every gap on the benchmark below 5. So did 100, with fewer
# iterations: over 2,160 default fits with 2 failures (three data sets,
# seeds 1 to 360 and 721 to 1080), 156 rather than 186 ran over 9e6
# iterations (about 2 s), 2.6% fewer on average, none more than 5 standard
# errors from the exact posterior in either. On bench/convergence.R's 21
# data sets (seeds 1 to 8): no gap beyond 5 either; 2% to 10% fewer
# iterations on 12 of them, as many on 7, and 7% and 9% more on its two
# with 2 failures (8 fits each, against the 2,160 above).
run_constants <- list(
  chain_ess = 100,     # effective draws each chain should give
  # Chains that already meet R-hat with fewer effective draws each than
  # `chain_ess`, but at least these, get company of their length (see
  # plan_next()) rather than a fresh run of longer ones, which would run
  # again what they ran; only where the targets ask for no more than the
  # ESS target itself (the exact comparison stands in for twice as many, or
  # the run was sized from a mixed one): for twice as many, more chains of
  # 50 to 100 effective draws cost more than the fresh run (in review, up
  # to 3.6 times as many iterations). Over 2,700 default fits with 2
  # failures (four data sets: seeds 2001 to 2800 of three, 1 to 300 of 2
  # failures among 8), 333 runs of 4 chains met R-hat with 50 to 100
  # effective draws a chain and had chains added; 297 of those pooled sets
  # met every target at once, and the others took more chains again or a
  # longer run (mostly where R-hat had risen above 1.01). With
  # `pooled_growth` below: 5.3% fewer iterations in all, 29% fewer on the
  # 331 fits whose runs changed (36 of them ran more); 7 rather than 10
  # fits over 1.5e7 iterations, 1 rather than 3 over 2e7 (the longest
  # 2.6e7 rather than 2.9e7); no gap over 5 standard errors in either and
  # none warned. A mixed run has 200 effective draws in all, at least 50 a
  # chain for 4 chains, so this bound binds only on more than 5 chains (a
  # pooled set among them); with 5 to 8 chains (1,500 fits in review), the
  # 27 fits whose path changed all ran fewer iterations.
  pooled_chain_ess = 40,
  margin = 1.25,       # on the estimate of the iterations needed
  pilot_iter = 1000,   # first run's length per chain
  pilot_ess = 200,     # total effective draws below which a rate is unreliable
  mixed_rhat = 1.02,   # R-hat below which a run's rate is trusted
  min_growth = 1.5,    # from one run to the next, when its rate is trusted
  unsized_ess = 2,     # times the ESS target, for a run not sized from a mixed one to end
  unmixed_growth = c(4, 8), # bounds on the growth when it is not
  pooled_growth = 2,   # at least, after added chains missed R-hat or ESS, still mixed
  # After a run that met R-hat and ESS but not the exact posterior, its
  # chains had mixed and missed a tail together. As many chains of their
  # length are added to them, on the streams that follow (see
  # plan_next()); if the pooled chains disagree too, or miss R-hat or ESS,
  # the next run's chains are `disagreed_growth` times as long, on new
  # streams. A longer run on the same streams begins as the shorter one
  # did, and kept what it had missed (one seed: 6.6, 6.1 and 5.6 standard errors off with runs of
  # 4e5, 8e5 and 1.7e6 a chain); but more chains of one length do not mend
  # a length too short for the tail (another: 7.2, 9.6, 6.0 and 5.3 as the
  # chains of 4e5 grew to 24). The share of runs that meet every target
  # rises steeply with their length (bench/run-length.R: 2 failures among
  # 20, 72% of runs of 5e5 a chain, 95% of 8e5, 100% of 1.6e6), so twice as
  # long seldom falls short, and 4 times mostly overshoots. Over 1,080
  # default fits with 2 failures (three data sets, seeds 961 to 1320), 87
  # took this path; on those, 36% fewer iterations than a run twice as long
  # on the same streams each time (547 against 849 million), and over all
  # 1,080, 58 rather than 83 fits ran over 9e6 iterations (about 2 s), 5
  # rather than 11 over 1.5e7.
  disagreed_growth = 2,
  # The growth after a run that was not the first and gave fewer than
  # `pilot_ess` effective draws, whose next run takes new streams. Such a
  # run's chains, more than its length, are then the likelier fault: now and
  # then a chain sinks from the start to shapes near 0, where beta's spread
  # is many times its step, and stays there for millions of iterations.
  # With a seed, runs 4 to 8 times as long on the same streams kept it (2
  # failures, three data sets, seeds 1 to 120: three fits grew to 1e7
  # iterations a chain, and two of them ended at their budget of 15 s,
  # warned); without one, every run already drew new streams, but as long.
  # New chains are independent of it, so twice the length does. Over those
  # 360 seeded default fits:
  # - none warned;
  # - 1 rather than 8 ran over 1.5e7 iterations in all, and 20 rather than
  #   27 over 9e6 (about 2 s);
  # - 15% fewer iterations on average.
  # Over seeds 121 to 240: 4 rather than 22 over 1.5e7, 38 rather than 53
  # over 9e6, 21% fewer on average. Data sets with more failures, whose runs
  # after the first mix, are not affected. A run on new streams is judged
  # alone, as any other, and the fits whose path this changes now lean
  # away from the far tails (small alpha, large beta) as the others do,
  # where the stuck chain had offset that lean: over 1,680 fits of two of
  # those sets (seeds 361 to 1200), the 0.5% quantile of alpha lay on
  # average 1.31 and 1.40 standard errors above the exact one before, 1.39
  # and 1.49 after (the fits that changed: -0.08 and 0.07 before, 1.06 and
  # 1.36 after). The first run is not one of these: its length is what it
  # lacks. (A run that disagreed with the exact posterior had met the ESS
  # target; new streams after those took 5% more iterations.)
  new_streams_growth = 2,
  warmup_share = 0.05, # of each chain: the start is on the ridge
  start_warmup = c(2000, 50000), # bounds on it, when the start is below the mode
  warmup_per_shape = 200, # iterations per unit of alpha' at the mode
  # On the time an iteration took in the last run, for the time left: longer
  # chains cost more an iteration than the run that sized them (1.9e6
  # states, 2 failures among 2000: 254 against 195 ns for 5e5), and a fit
  # costs more than its runs. Without it a fit ran 27% past a budget of 2 s.
  time_margin = 1.3,
  # One chain of 1e6 to 1.1e7 states peaked at 53 to 42 bytes per state:
  # the routine's result (16), the differences by which its acceptance was
  # then counted (28; now some 2 MB at most, see moved_share(); its thinned
  # draws are few) and garbage R has yet to collect. A whole run takes more,
  # about 40 MB besides for its pilots, its diagnostics and R's own working
  # memory, and the garbage of the chain before: in bench/memory.R, 84 MB
  # for chains of 0.93e6 states (chain memory 50 MB), 136 MB for chains of
  # 1.85e6 (100 MB).
  bytes_per_state = 54
)

# Peak bytes per chain state allowed, and kept draws per chain.
chain_memory <- function() {
  getOption("wexlin.chain_memory", min(2^29, memory_budget() / run_workers()))
}
max_draws <- function() getOption("wexlin.max_draws", 1000)

# The iterations per chain that the memory budget allows.
max_chain_iter <- function() {
  floor(min(chain_memory() / run_constants$bytes_per_state, .Machine$integer.max))
}

# Runs the fit's chains: a fixed run when `iter` is given, otherwise a run
# sized by convergence. Returns the per-chain runs (draws on the original
# scale) and the settings that record what was run.
fit_chains <- function(data, terminal, iter, warmup, chains, seed,
                       reparametrise, time_budget,
                       marginal = exact_marginal(data, terminal)) {
  constants <- if (reparametrise) reparam_constants(data, terminal, marginal)
  target <- routine_data(data, terminal, constants)
  if (!is.null(seed)) {
    restore <- save_random_state()
    on.exit(restore(), add = TRUE)
  }
  recorded <- if (is.null(constants)) NULL else
    list(k = constants$k, c = exp(constants$log_c),
         start = reparam_back(cbind(alpha = start_shape, beta = start_scale),
                              constants)[1, ])
  if (!is.null(iter)) {
    runs <- run_chains(target, iter, warmup, chains, seed, 1L, constants, "chain")
    settings <- list(iter = iter, warmup = warmup, chains = chains, seed = seed,
                     streams = seq_len(chains), thin = 1L,
                     reparametrisation = recorded, pilot = NULL, runs = NULL,
                     time_budget = NULL, limited_by = NULL)
    return(list(runs = runs, settings = settings))
  }
  # The exact quantiles are found once, at the first comparison; kept in a
  # list, so that a reference that could not be had (NULL) is not sought
  # again.
  reference <- NULL
  agreement <- if (!is.null(marginal$grid)) {
    function(draws, with_mcse) {
      if (is.null(reference)) reference <<- list(exact_reference(marginal))
      exact_agreement(draws, data, terminal, marginal = marginal,
                      reference = reference[[1]], with_mcse = with_mcse)
    }
  }
  adaptive_run(target, chains, seed, constants, recorded, time_budget, agreement)
}

# A run sized by convergence: runs of growing length, each sized from the
# effective draws per iteration of the one before (its pilot), until one
# reaches the targets or a budget binds. Short runs overrate that rate (they
# have not yet seen the slow excursions into the tails), so while a run's
# R-hat shows it has not mixed, the next one grows by a bounded factor. A
# short run whose chains all missed the same tails can look converged, so a
# run that meets the targets ends the sequence only if its quantiles agree
# with the exact posterior's (`agreement()`, see exact_agreement()); one that
# does not gets as many chains again, and if those together still miss,
# the next run's chains are twice as long (plan_next()). Without that comparison
# (`agreement` NULL, or giving none), only a run sized from a mixed pilot
# may end the sequence, unless it has twice the effective draws asked for.
# (With the comparison, that rule mostly made fits longer: without it, on
# the 19 data sets of bench/convergence.R, seeds 1 to 8, no compared
# quantile came further than 3.8 standard errors (in its own units, as then
# measured) from the exact one, and the mean time of a fit fell on 16 of the
# sets, by up to 42%; over 600 paired fits of 12 hard data sets, as many
# fits as before, one, ended unwarned more than 5 standard errors off, at a
# quantile not compared.)
adaptive_run <- function(target, chains, seed, constants, recorded, time_budget,
                         agreement = NULL) {
  k <- run_constants
  # Whether a run that meets the targets may end without the exact
  # comparison, which otherwise stands in for twice the effective draws.
  ends_unchecked <- function(plan, diag) {
    plan$sized || min_ess(diag) >= k$unsized_ess * convergence_targets$ess
  }
  started <- elapsed_now()
  least <- least_warmup(constants)
  plan <- list(iter = as.integer(min(max(k$pilot_iter, 2 * least), max_chain_iter())),
               chains = as.integer(chains), least = least,
               limited_by = NULL, sized = FALSE, added = 0L, first = TRUE,
               new_streams = FALSE)
  # With a seed, chain i draws from stream i; a run on new streams begins
  # after every stream used so far (`used`), at `skipped`.
  skipped <- 0L
  used <- 0L
  kept <- list()
  rounds <- list()
  repeat {
    if (plan$added == 0L) {
      plan$warmup <- warmup_for(plan$iter, plan$least)
      plan$thin <- thin_for(plan$iter - plan$warmup)
      if (plan$new_streams) skipped <- used
    }
    label <- sprintf("run %d, chain", length(rounds) + 1L)
    run <- timed_run(target, plan$iter, plan$warmup, plan$chains, seed,
                     plan$thin, constants, label, skip = skipped + plan$added)
    used <- max(used, skipped + plan$added + plan$chains)
    kept <- c(if (plan$added > 0L) kept, run$runs)
    draws <- runs_array(kept)
    judging <- elapsed_now()
    diagnosed <- convergence_status(draws)
    status <- diagnosed
    # Compared with the exact posterior only when the run could end (the
    # comparison takes 20 to 100 ms).
    ready <- status$met &&
      (!is.null(agreement) || ends_unchecked(plan, status$diagnostics))
    gap <- NA_real_
    compared <- NULL
    if (ready && !is.null(agreement)) {
      compared <- agreement(draws, with_mcse = FALSE)
      # A comparison that gives nothing (the exact quantiles could not be
      # had) will not give more for longer chains.
      if (is.null(compared)) {
        agreement <- NULL
        ready <- ends_unchecked(plan, status$diagnostics)
      } else {
        status <- with_agreement(status, compared)
        gaps <- abs(compared$gap)
        if (any(!is.na(gaps))) gap <- max(gaps, na.rm = TRUE)
      }
    }
    rounds[[length(rounds) + 1L]] <- data.frame(
      iter = plan$iter, warmup = plan$warmup, chains = length(run$runs),
      thin = plan$thin, seconds = run$seconds,
      max_rhat = max(status$diagnostics$rhat), min_ess = min_ess(status$diagnostics),
      max_gap = gap, added = plan$added > 0L
    )
    done <- ready && status$met
    if (done || !is.null(plan$limited_by)) break
    # Judging the next run will take about as long as judging this one did
    # (its diagnostics and comparison, 50 to 100 ms on small data): left
    # out, fits with a budget of 0.5 s ran up to 16% past it.
    judged <- elapsed_now() - judging
    remaining <- time_budget - (elapsed_now() - started) - judged
    plan$chains <- length(kept)
    following <- plan_next(plan, status$diagnostics,
                           run$seconds / (length(run$runs) * plan$iter),
                           remaining, chains, disagrees = isTRUE(status$disagrees),
                           unsized_ess = if (is.null(agreement)) k$unsized_ess else 1)
    if (!following$worth) {
      plan$limited_by <- following$limited_by
      break
    }
    plan <- following
  }
  if (!is.null(compared)) compared$mcse <- agreement_mcse(draws, compared)
  rounds <- do.call(rbind, rounds)
  # The runs whose chains are the kept ones: the last, and those it added to.
  pooled <- seq_len(nrow(rounds)) >= max(which(!rounds$added))
  settings <- list(
    iter = plan$iter, warmup = plan$warmup, chains = length(kept), seed = seed,
    streams = skipped + seq_along(kept),
    thin = plan$thin, reparametrisation = recorded,
    pilot = rounds[!pooled, !names(rounds) %in% c("max_gap", "added"), drop = FALSE],
    runs = rounds,
    time_budget = time_budget, limited_by = plan$limited_by
  )
  # The kept chains' diagnostics and comparison (NULL where not made), so
  # that the fit need not compute them again.
  list(runs = kept, settings = settings, status = diagnosed, agreement = compared)
}

# The next run from the diagnostics of the chains so far (`last`; a chain
# iteration took `seconds_per_iter`), within the memory and the time
# budgets. Chains whose R-hat meets its target, with a few dozen effective
# draws each (run_constants$pooled_chain_ess), are long enough, and only
# their number is short: more chains of the same length are added to them;
# so are as many chains as it has to a run that met R-hat and ESS but
# disagreed with the exact posterior (`disagrees`). Otherwise a
# fresh run of longer chains, on new streams (`new_streams`) after pooled
# chains that disagreed or had been added after a disagreement, or when the
# last run was not the first, had no chains added and gave few effective
# draws. A run that a budget bounds is the last, and one that would add
# nothing (`worth` FALSE) is not made. `unsized_ess`: the
# effective draws, in targets, that a run not sized from a mixed one needs
# to end (see adaptive_run()).
plan_next <- function(last, diag, seconds_per_iter, remaining, chains,
                      disagrees = FALSE, unsized_ess = run_constants$unsized_ess) {
  k <- run_constants
  kept_last <- last$iter - last$warmup
  rate <- max(min_ess(diag), 1) / (last$chains * kept_last)
  mixed <- !disagrees && !anyNA(diag$rhat) && max(diag$rhat) <= k$mixed_rhat &&
    min_ess(diag) >= k$pilot_ess
  # Chains asked for twice the ESS target cost more in company than in a
  # fresh run unless each gives about `chain_ess` (see pooled_chain_ess).
  least_chain_ess <- if (added_ess(last, unsized_ess) <= convergence_targets$ess)
    k$pooled_chain_ess else k$chain_ess
  long_enough <- mixed && max(diag$rhat) <= convergence_targets$rhat &&
    min_ess(diag) / last$chains >= least_chain_ess && is.null(last$limited_by)
  affordable <- max(remaining, 0) / (seconds_per_iter * k$time_margin)
  pooled <- isTRUE(last$added > 0L)
  # Chains added after a disagreement are judged once: whatever they then
  # miss, their length is the likelier fault (see run_constants).
  retry <- disagrees || isTRUE(last$after_disagreement)
  if (long_enough && !retry) {
    return(plan_added_chains(last, diag, rate, affordable, unsized_ess))
  }
  if (disagrees && !pooled) {
    plan <- plan_added_chains(last, diag, rate, affordable, unsized_ess,
                              at_least = last$chains)
    plan$after_disagreement <- TRUE
    return(plan)
  }
  new_streams <- retry ||
    (!isTRUE(last$first) && !pooled && min_ess(diag) < k$pilot_ess)
  asked <- chains
  kept <- k$margin * max(k$chain_ess, convergence_targets$ess / chains) / rate
  wanted <- kept / (1 - k$warmup_share)
  growth <- wanted / last$iter
  growth <- if (mixed) max(growth, k$min_growth) else
    min(max(growth, k$unmixed_growth[1]), k$unmixed_growth[2])
  # Chains added to a run that looked mixed and then missing R-hat or ESS
  # with it: one of them met a tail the others had not, and the pooled
  # rate, which that chain sets, says little about longer chains (it
  # overshot them by 4 to 7 times, or, with R-hat just above its target,
  # sized a run smaller than the pooled set); they grow by at least a fixed
  # factor (as unmixed runs, when they no longer look mixed). In the fits of
  # run_constants$pooled_chain_ess, 31 such sets (most of 4e5 a chain, R-hat
  # between 1.010 and 1.02) were followed by runs at least twice as long,
  # and 28 of those met every target; growing 4 times, one fit ran 2e7
  # iterations rather than 1.3e7 (9.5e6 without chains added).
  # Pooled chains far from the exact posterior's quantiles (R/convergence.R),
  # however well they agree with one another, are too short for the tail
  # they missed together (run_constants$disagreed_growth), and so are chains
  # added after a disagreement that then miss R-hat or ESS.
  if (retry) {
    growth <- k$disagreed_growth
  } else if (pooled) {
    growth <- if (mixed) max(growth, k$pooled_growth) else k$unmixed_growth[1]
  } else if (new_streams) {
    growth <- k$new_streams_growth
  }
  iter <- ceiling(last$iter * growth)
  limited_by <- NULL
  if (iter > max_chain_iter()) {
    iter <- max_chain_iter()
    kept <- iter - warmup_for(iter, last$least)
    chains <- max(chains, ceiling(k$margin * convergence_targets$ess / (rate * kept)))
    limited_by <- "memory"
  }
  # Within the time left: fewer chains than memory asked for, or shorter
  # ones. A run no larger than the last is not worth making: the last is kept.
  if (iter * chains > affordable) {
    chains <- max(min(chains, floor(affordable / iter)), asked)
    iter <- min(iter, floor(affordable / chains))
    limited_by <- c(limited_by, "time")
  }
  list(iter = as.integer(iter), chains = as.integer(chains),
       limited_by = limited_by, sized = mixed, least = last$least, added = 0L,
       first = FALSE, new_streams = new_streams,
       worth = iter > last$iter || iter * chains > last$iter * last$chains)
}

# Chains to add to `last`, of its length, for the effective draws the
# targets ask (`unsized_ess` times as many when `last` was not sized from
# a mixed run), within the iterations affordable. The pooled chains count as
# sized: chains that met R-hat (with run_constants$pooled_chain_ess a
# chain) were joined by fresh ones of their length, and the pooled set
# meeting R-hat again is the evidence that twice the effective draws stood
# in for (the chains had not all missed the same tails); its quantiles are
# still compared with the exact posterior before it may end. Without it, a
# pooled set of 400 to 800 effective draws was followed by a fresh run 4
# times as long.
plan_added_chains <- function(last, diag, rate, affordable,
                              unsized_ess = run_constants$unsized_ess,
                              at_least = 1L) {
  k <- run_constants
  asked <- added_ess(last, unsized_ess)
  per_chain <- rate * (last$iter - last$warmup)
  added <- ceiling(k$margin * asked / per_chain) - last$chains
  added <- max(added, at_least)
  limited_by <- NULL
  if (added * last$iter > affordable) {
    added <- floor(affordable / last$iter)
    limited_by <- "time"
  }
  list(iter = last$iter, warmup = last$warmup, thin = last$thin,
       chains = as.integer(added), limited_by = limited_by, sized = TRUE,
       least = last$least, added = as.integer(last$chains), first = FALSE,
       new_streams = FALSE, worth = added >= 1)
}

# The effective draws that `last` with chains added to it must give in all.
added_ess <- function(last, unsized_ess) {
  convergence_targets$ess * if (isTRUE(last$sized)) 1 else unsized_ess
}

# A share of each chain, and at least `least` iterations (the way from a
# start below the mode to the bulk), but never more than half.
warmup_for <- function(iter, least = 0) {
  as.integer(min(max(ceiling(run_constants$warmup_share * iter), least),
                 iter %/% 2))
}

# The least warm-up a run needs: none extra when the start is the mode. A
# start below the mode climbs the ridge to the bulk in a time that grows with
# the mode's alpha' (90% of chains reached alpha's lower quartile within
# 2,700 iterations for a mode at 100, 10,000 for one at 800; the slowest of
# 20 in 21,000, for 3 failures among 300 and a mode at 150): 200 iterations
# per unit of alpha' at the mode, within bounds. Rarely a chain first sinks
# from the start to far smaller shapes, where beta's spread is many times
# the step: with 2 failures among 20, 1 chain in 240 had not reached
# alpha's 10% quantile after 200,000 iterations, and it spent its first
# 580,000 below the 0.5% quantile. No warm-up of this size covers that;
# the run grows until those states are a small share of its chains.
# Dropping them by the chains' own path also dropped excursions that
# belong to the posterior, at the end of a warm-up, and was not kept.
least_warmup <- function(constants) {
  if (is.null(constants) || !isTRUE(constants$below_mode)) return(0)
  k <- run_constants
  bounds <- k$start_warmup
  min(max(k$warmup_per_shape * constants$mode_shape, bounds[1]), bounds[2])
}

thin_for <- function(kept) {
  as.integer(max(1, ceiling(kept / max_draws())))
}

# The smallest bulk or tail ESS of any parameter; 0 when one is missing.
min_ess <- function(diag) {
  ess <- c(diag$ess_bulk, diag$ess_tail)
  if (anyNA(ess)) 0 else min(ess)
}

elapsed_now <- function() proc.time()[["elapsed"]]

timed_run <- function(target, iter, warmup, chains, seed, thin, constants, label,
                      skip = 0L) {
  started <- elapsed_now()
  runs <- run_chains(target, iter, warmup, chains, seed, thin, constants, label,
                     skip)
  list(runs = runs, seconds = elapsed_now() - started)
}

# Runs the chains, one routine call each, under the current future plan,
# and reports each finished chain to progressr. With a seed, chain i draws
# from stream i, and the runs of a fit use the same streams unless one takes
# new ones (plan_next()), so the main run's chains are those of a fixed run
# with the same settings, or chains `settings$streams` of one with more;
# chains after `skip` others take the streams that follow, so that chains
# added to a run are those of one run with them all.
run_chains <- function(target, iter, warmup, chains, seed, thin, constants,
                       label, skip = 0L) {
  progress <- progressr::progressor(steps = chains)
  # Everything the worker needs is passed to it, so future need not search
  # the function for globals: that search was most of the fixed cost of a
  # call on small data.
  runs <- without_kind_warnings(future.apply::future_lapply(
    seq_len(skip + chains), chain_worker, target = target, iter = iter,
    warmup = warmup, thin = thin, constants = constants, progress = progress,
    label = label, chains = chains, skip = skip,
    future.seed = if (is.null(seed)) TRUE else seed,
    # Chunks are contiguous, one a worker, so on parallel workers the
    # skipped chains would fill the first workers' and the run's chains
    # pile onto the last (with 2 workers, 2 added chains took 2.0 s against
    # 1.1 s); the run's chains are spread among them instead. One element a
    # chunk did that too, but each chunk is a future: with 2 workers, 4
    # chains after 40 skipped took 1.6 s against 0.1 s. The draws do not
    # depend on the chunks.
    future.scheduling = if (skip > 0L && run_workers() > 1) {
      structure(1, ordering = spread_order(skip, chains))
    } else 1,
    future.globals = FALSE, future.packages = "wexlin"
  ))
  runs[seq_len(chains) + skip]
}

# The order in which the elements of a run whose first `skip` are skipped
# are chunked: its `chains` evenly among the skipped ones.
spread_order <- function(skip, chains) {
  n <- skip + chains
  at <- ceiling(seq_len(chains) * n / chains)
  order <- integer(n)
  order[at] <- skip + seq_len(chains)
  order[-at] <- seq_len(skip)
  order
}

chain_worker <- function(chain, target, iter, warmup, thin, constants, progress,
                         label, chains, skip) {
  if (chain <= skip) return(NULL)
  restore <- save_random_state()
  on.exit(restore(), add = TRUE)
  use_chain_generator()
  run <- sample_chain(target, iter, warmup, thin, constants)
  release_result(iter, thin)
  progress(sprintf("%s %d of %d", label, chain - skip, chains))
  run
}

# Switches R to the chain's own generator: Mersenne-Twister, its whole state
# (624 words) drawn from the chain's L'Ecuyer-CMRG stream, with
# Kinderman-Ramage normals and R's sample kind as it is. The routine makes
# four draws an iteration, two of them normal. L'Ecuyer-CMRG's uniform
# draws cost about 2.4 times Mersenne-Twister's (an iteration on small data,
# with six uniform draws by inversion, took 195 against 123 ns). A normal
# by R's default inversion, two uniform draws and a quantile, costs more
# than by Kinderman-Ramage, mostly two draws and a few operations: a chain
# of 8e5 iterations, thinned as in a fit, took 16% to 21% less time (2
# failures among 20 or 50, ball bearings; medians of 12), and default fits
# 7% to 10% less (1,200 fits, 2 failures among 20, or 2 failed and 30
# running). Both give exact normal draws. The normal kind is set, not the
# user's, so that a seed gives the same chains whatever normal kind R is
# set to ("Buggy Kinderman-Ramage" among them). Each chain's draws still
# follow from its stream alone, whatever the plan; chains with different
# streams start from different states, whose draws, far fewer than the
# period of 2^19937 - 1, overlap with negligible probability.
use_chain_generator <- function() {
  # Whole 32-bit words, as signed integers, never NA (-2^31).
  words <- as.integer(floor(stats::runif(624L) * 4294967295) - 2147483647)
  RNGkind("Mersenne-Twister", "Kinderman-Ramage")
  seed <- get(".Random.seed", envir = globalenv())
  # The state's position at its end: the next draw regenerates from it.
  seed[2L] <- 624L
  seed[3:626] <- words
  assign(".Random.seed", seed, envir = globalenv())
}

# One chain. The routine is asked for one state before the first kept one,
# when there is one, so that every kept iteration's move can be seen. Every
# `thin`-th kept state is returned, mapped back to the original scale.
sample_chain <- function(target, iter, warmup, thin, constants) {
  terminal <- target$terminal
  use_terminal <- !is.null(terminal)
  res <- mcmc_kernel(
    iter, max(warmup - 1L, 0L), target$time, target$event, target$removed,
    use_terminal, if (use_terminal) terminal$time else 0,
    if (use_terminal) terminal$count else 0
  )
  # The n x 1 matrices are used as they are: dropping their dim would copy
  # them (the result list still refers to them).
  alpha <- res$alpha
  beta <- res$beta
  rm(res)
  acceptance <- c(alpha = moved_share(alpha), beta = moved_share(beta))
  first <- if (warmup > 0) 2L else 1L
  keep <- seq.int(first + thin - 1L, length(alpha), by = thin)
  draws <- cbind(alpha = alpha[keep], beta = beta[keep])
  list(draws = reparam_back(draws, constants), acceptance = acceptance)
}

# A long chain's result (16 bytes a state) is garbage once sample_chain()
# has thinned its draws, and still young: a minor collection now returns it
# in a few ms. Left to itself, R collects only when the next chain's result
# does not fit, and then often fully, which with posterior and the future
# framework loaded takes some 40 ms: five fits with chains of 1e6 to 2.9e6
# spent 0.04 to 0.25 s of 1.2 to 2 s collecting (the most as a session's
# first large fit), and 0.02 to 0.07 s with this. Shorter chains' results,
# collected cheaply anyway, are left: a collection per chain made small
# fits slower. So are unthinned runs (a fixed `iter`), which keep every
# state after warm-up: the collection carried those draws into R's older
# generations, where minor collections cannot free the copies made of them
# later (16 fixed chains of 5e5 peaked at 603 rather than 554 MB).
release_result <- function(iter, thin) {
  if (iter >= release_iter && thin > 1L) invisible(gc(verbose = FALSE, full = FALSE))
}
release_iter <- 5e5

# The share of a chain's iterations in which the state moved: counted over
# every iteration of a chain of up to 2^16 states, and over 2^16 iterations
# evenly spread over a longer one. Counting every iteration makes 40 bytes
# of garbage a state, and R's collections of it and the comparisons took a
# sixth of a sparse fit's time (2 failures among 20, chains of 1.6e6
# states: 2.2 against 1.8 s; 2.0 s with 2^18 iterations spread). So spread,
# the share is one of 65,536 moves: its standard error is at most 0.002
# (0.001 to 0.0016 root mean square against the count over every iteration
# on chains of 6.6e4 to 1e7 states, at most 0.0055 in 1,008 of them).
moved_share <- function(x, counted = 65536L) {
  n <- length(x)
  if (n < 2) return(NA_real_)
  if (n <= counted) return(sum(x[-1L] != x[-n]) / (n - 1L))
  # seq.int(): the same positions as seq() in a quarter of its time.
  from <- as.integer(seq.int(1, n - 1, length.out = counted))
  sum(x[from + 1L] != x[from]) / counted
}

# The per-chain runs as a draws array [iteration, chain, variable].
runs_array <- function(runs) {
  n <- nrow(runs[[1]]$draws)
  draws <- array(NA_real_, dim = c(n, length(runs), 2),
                 dimnames = list(iteration = as.character(seq_len(n)),
                                 chain = as.character(seq_along(runs)),
                                 variable = c("alpha", "beta")))
  for (k in seq_along(runs)) draws[, k, ] <- runs[[k]]$draws
  draws
}
