# Thin wrapper around the registered routine. It adds nothing: the routine's
# conversions and errors are its own, and its result list is returned as is.
# `n_iter` chain states are drawn (the initial one included) and the first
# `burn_in` of them dropped.
mcmc_kernel <- function(n_iter, burn_in, times, events, removals,
                        use_terminal, terminal_time, terminal_count) {
  .Call(`_wexlin_rcpp_mcmc_kernel_internal`, n_iter, burn_in, times, events,
        removals, use_terminal, terminal_time, terminal_count)
}
