# Shared by glmnet_fit.R and glasso_fit.R: times fit1() once (the first call) and `repeats`
# more times in this process, and writes the JSON the benchmark reads. Returns the first fit.
rss_mb <- function(key = "VmRSS") {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[grep(paste0("^", key), s)])) / 1024
}
time_fits <- function(fit1, repeats, times_file, base_rss, save = NULL) {
  t0 <- proc.time()[["elapsed"]]
  fit <- fit1()
  first <- proc.time()[["elapsed"]] - t0
  if (!is.null(save)) save(fit)
  times <- numeric(0)
  if (repeats > 0) for (k in seq_len(repeats)) {
    t0 <- proc.time()[["elapsed"]]
    invisible(fit1())
    times <- c(times, proc.time()[["elapsed"]] - t0)
  }
  cat(sprintf('{"first": %.6f, "times": [%s], "base_rss_mb": %.1f, "peak_rss_mb": %.1f}', first,
              paste(sprintf("%.6f", times), collapse = ", "), base_rss, rss_mb("VmHWM")),
      file = times_file)
  fit
}
