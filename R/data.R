#' Breakdown times of insulating fluid, progressively censored
#'
#' Times to electrical breakdown of an insulating fluid at 34 kV, from
#' Nelson (1982), in the progressively Type-II censored form used by Viveros
#' and Balakrishnan (1994): of 19 units on test, 8 failures were observed,
#' and at some failures surviving units were withdrawn. The 8 failures and
#' the 11 withdrawn units make up the 19.
#'
#' @format A data frame with 8 rows:
#' \describe{
#'   \item{time}{failure time, minutes}
#'   \item{event}{1: every row is a failure}
#'   \item{removed}{number of surviving units withdrawn at that failure}
#' }
#' @source Nelson, W. (1982). *Applied Life Data Analysis*. Wiley, New York.
#'
#'   Viveros, R. and Balakrishnan, N. (1994). Interval estimation of
#'   parameters of life from progressively censored data. *Technometrics*,
#'   36(1), 84--91.
#' @examples
#' fit <- weibull_mcmc(insulating_fluid$time, removed = insulating_fluid$removed,
#'                     seed = 1)
#' fit
"insulating_fluid"

#' Failure times of deep-groove ball bearings
#'
#' Endurance of 23 deep-groove ball bearings, all run to failure, from the
#' fatigue tests analysed by Lieblein and Zelen (1956): complete data.
#'
#' @format A data frame with 23 rows:
#' \describe{
#'   \item{time}{millions of revolutions to failure}
#' }
#' @source Lieblein, J. and Zelen, M. (1956). Statistical investigation of
#'   the fatigue life of deep-groove ball bearings. *Journal of Research of
#'   the National Bureau of Standards*, 57(5), 273--316.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' life_quantile(fit, 0.1)
"ball_bearings"
